// The compiled half of the Python package msgkit (msgkit._msgkit): the
// platform's calls for clients and servers.  Every call that may wait runs
// without the GIL, and nothing in that stretch can throw: errors are kept
// as an errno and raised once the GIL is back.  The package's Python half
// (msgkit/__init__.py, msgkit/server.py) builds Server and the asyncio
// calls on these.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <msgkit/interface/interface.h>
#include <msgkit/ipc.h>
#include <msgkit/server/protocol.h>

#include "generic_interface.h"

namespace py = pybind11;
namespace iface = msgkit::iface;

namespace {

// Raises the OSError subclass for `err` (FileNotFoundError, TimeoutError...)
// with errno set, the call in its text and `name` (else the call) as its
// filename.  Needs the GIL.
[[noreturn]] void Raise(int err, const char* call, const std::string& name = "") {
    // With a name, ENOENT reads "No such file or directory (name_open)" and the name is the
    // filename; without one, the text stays bare and the call stands in as the filename.
    std::string text = strerror(err);
    if (!name.empty()) text += std::string(" (") + call + ")";
    // Calling OSError with an errno makes Python choose the subclass, so the object may be, say, a
    // FileNotFoundError. The type passed on below is therefore read from the object itself and not
    // assumed to be OSError.
    const py::object error =
        py::handle(PyExc_OSError)(err, text, name.empty() ? std::string(call) : name);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Gives up the GIL for its scope.  Not pybind11's guard: taking the GIL
// back in a thread that the interpreter's end stops (a daemon thread)
// ends the thread by unwinding it, which a noexcept destructor turns into
// std::terminate.
class Unlocked {
public:
    // The thread must hold the GIL here, and until the scope ends it may not touch a Python
    // object. That is why callers copy their arguments before the scope and build results or raise
    // after it.
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() noexcept(false) { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    // What PyEval_SaveThread returned; the destructor needs it to make this thread current again.
    PyThreadState* state_;
};

// Runs `f` without the GIL when this thread holds it; for destructors,
// where pybind11's guard (which may throw) is no choice.
template <class F>
void Quietly(F f) noexcept {
    // A destructor may run on a thread with or without the GIL, and PyEval_SaveThread is a fatal
    // error without it, hence the check. An exception from `f` would end the process, since this
    // function is noexcept.
    if (PyGILState_Check() != 0) {
        PyThreadState* state = PyEval_SaveThread();
        f();
        PyEval_RestoreThread(state);
    } else {
        f();
    }
}

// The bytes of a bytes-like object, or of a message type alone (its
// 16-bit header).  Copied, so that the GIL may be given up afterwards.
std::string Bytes(const py::handle& data) {
    // A type such as 0x300 becomes its two bytes in the machine's own order, which is how
    // Message::Type reads them back. A number outside 0 to 65535 fails the cast.
    if (py::isinstance<py::int_>(data)) {
        const uint16_t type = data.cast<uint16_t>();
        return std::string(reinterpret_cast<const char*>(&type), sizeof type);
    }
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes. An object that cannot give it, such as a
    // str, leaves a Python error set, which is passed on as it is.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::string bytes(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return bytes;
}

// A timeout in seconds (None: the default) as the platform's milliseconds,
// rounded up so that a short one never becomes "forever" (0).
int TimeoutMs(const py::object& timeout, int fallback) {
    if (timeout.is_none()) return fallback;
    const double seconds = timeout.cast<double>();
    if (!(seconds > 0) || seconds > 2e6)
        throw py::value_error("timeout must be positive seconds, or None");
    return std::max(1, static_cast<int>(std::ceil(seconds * 1000)));
}

constexpr size_t kDefaultReplySize = 65536;
static_assert(iface::kMaxLayoutSize == ipc::kMaxMessageSize,
              "a described layout is bounded by the message limit");

// A client connection to a name.  One exchange at a time: threads that
// share it take turns (waiting without the GIL).
class Connection {
public:
    Connection(std::string name, const py::object& timeout) : name_(std::move(name)) {
        timeout_ms_ = TimeoutMs(timeout, 0);
        int coid;
        int err = 0;
        {
            const Unlocked unlocked;
            // The timeout is a setting of the platform and not an argument of name_open, so it is
            // set just before the call and the earlier value is put back just after. Otherwise
            // this connection's limit would stay in force for later calls that have nothing to do
            // with it.
            const int previous = ipc::SetSendTimeout(timeout_ms_);
            coid = ipc::name_open(name_.c_str(), 0);
            // Copied at once, because restoring the timeout and taking the GIL back may both
            // change errno. The other calls that run without the GIL save it in the same way.
            err = errno;
            ipc::SetSendTimeout(previous);
        }
        if (coid == -1) Raise(err, "name_open", name_);
        coid_ = coid;
    }
    // The close message may wait for a busy server: never with the GIL,
    // which a server thread of this interpreter may need to take it.
    ~Connection() {
        // The exchange leaves -1 behind, so a connection that was closed or dropped earlier is not
        // closed a second time.
        const int coid = coid_.exchange(-1);
        if (coid != -1) Quietly([coid] { ipc::name_close(coid); });
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    py::tuple Send(const py::object& message, size_t reply_size, const py::object& timeout) {
        const std::string msg = Bytes(message);
        const int timeout_ms = TimeoutMs(timeout, timeout_ms_);
        std::unique_ptr<char[]> reply(new char[reply_size > 0 ? reply_size : 1]);
        ipc::iov_t siov;
        ipc::iov_t riov;
        ipc::SETIOV(&siov, msg.data(), msg.size());
        ipc::SETIOV(&riov, reply.get(), reply_size);
        size_t got = 0;
        int err = 0;
        const int status = InTurn(false, EBUSY, &err, [&](int coid) {
            const int previous = ipc::SetSendTimeout(timeout_ms);
            const int rc = ipc::MsgSendvl(coid, &siov, 1, &riov, reply_size > 0 ? 1 : 0, &got);
            err = errno;
            ipc::SetSendTimeout(previous);
            // The platform closed the connection: the server may still
            // answer the abandoned message.
            if (rc == -1 && err == ETIMEDOUT) Drop();
            return rc;
        });
        if (status == -1) Raise(err, "MsgSend", name_);
        return py::make_tuple(status, py::bytes(reply.get(), std::min(got, reply_size)));
    }

    void Pulse(int code, int value, int priority) {
        const int coid = coid_.load();
        if (coid == -1) Raise(EBADF, "MsgSendPulse", name_);
        if (ipc::MsgSendPulse(coid, priority, code, value) == -1)
            Raise(errno, "MsgSendPulse", name_);
    }

    void Close() {
        const Unlocked unlocked;
        std::unique_lock<std::mutex> turn(mutex_, std::try_to_lock);
        if (!turn.owns_lock()) {
            // Another thread's exchange holds the turn, perhaps for ever
            // (a send without a timeout to a server that does not answer):
            // name_close wakes it with ESRCH, as it does a send in C.
            const int coid = coid_.exchange(-1);
            if (coid != -1) ipc::name_close(coid);
            return;
        }
        const int coid = coid_.exchange(-1);
        if (coid != -1 && !pending_)
            ipc::name_close(coid);
        else if (coid != -1)
            ipc::ConnectDetach(coid);
        pending_ = false;
    }

    int Coid() const {
        // A snapshot: another thread may close the connection right after this returns, so holding
        // the number does not keep the connection open.
        const int coid = coid_.load();
        if (coid == -1) Raise(EBADF, "coid", name_);
        return coid;
    }
    bool Closed() const { return coid_.load() == -1; }
    const std::string& Name() const { return name_; }

    // The halves of an exchange that an event loop waits between: the
    // message leaves now; ReplyFd becomes readable when the reply is in.
    void SendStart(const py::object& message) {
        std::string msg = Bytes(message);
        ipc::iov_t siov;
        ipc::SETIOV(&siov, msg.data(), msg.size());
        int err = 0;
        const int rc = InTurn(false, EBUSY, &err, [&](int coid) {
            const int started = ipc::MsgSendStart(coid, &siov, 1);
            err = errno;
            if (started != -1) pending_ = true;
            return started;
        });
        if (rc == -1) Raise(err, "MsgSendStart", name_);
        started_ = std::move(msg);
    }
    int ReplyFd() const {
        const int fd = ipc::ConnectFd(Coid());
        if (fd == -1) Raise(errno, "ConnectFd", name_);
        return fd;
    }
    // None while unanswered, else (status, reply) as send.
    py::object SendFinish(size_t reply_size) {
        std::unique_ptr<char[]> reply(new char[reply_size > 0 ? reply_size : 1]);
        ipc::iov_t riov;
        ipc::SETIOV(&riov, reply.get(), reply_size);
        size_t got = 0;
        int err = 0;
        const int status = InTurn(true, EINVAL, &err, [&](int coid) {
            const int rc = ipc::MsgSendFinish(coid, &riov, reply_size > 0 ? 1 : 0, &got);
            err = errno;
            if (rc != -1 || err != EAGAIN) pending_ = false;
            if (rc == -1 && err == ETIMEDOUT) Drop();
            return rc;
        });
        if (status == -1 && err == EAGAIN) return py::none();
        started_.clear();
        if (status == -1) Raise(err, "MsgSendFinish", name_);
        return py::make_tuple(status, py::bytes(reply.get(), std::min(got, reply_size)));
    }
    // Gives up an exchange whose reply will never be taken (a cancelled
    // or timed-out await): the connection goes, without a close message.
    void Abandon() {
        const Unlocked unlocked;
        const std::lock_guard<std::mutex> turn(mutex_);
        Drop();
        pending_ = false;
    }

private:
    // The caller holds mutex_. Unlike Close this sends no close message, which could wait behind
    // the exchange being given up.
    void Drop() {
        const int coid = coid_.exchange(-1);
        if (coid != -1) ipc::ConnectDetach(coid);
    }

    // One step of an exchange, in this thread's turn and without the GIL (a
    // thread's send may hold the turn a while): `step(coid)` on the open
    // connection when an exchange is under way (`started`) or not, as the
    // step needs; else -1 with `*err` EBADF (closed) or `refused`.
    template <class Step>
    int InTurn(bool started, int refused, int* err, Step step) {
        const Unlocked unlocked;
        const std::lock_guard<std::mutex> turn(mutex_);
        const int coid = coid_.load();
        if (coid == -1 || pending_ != started) {
            *err = coid == -1 ? EBADF : refused;
            return -1;
        }
        return step(coid);
    }

    std::string name_;
    // -1 once closed or dropped. Atomic because Pulse, Coid and Closed read it without the mutex;
    // whoever swaps in -1 and gets another value back has to release that id, so it is released
    // once.
    std::atomic<int> coid_{-1};
    int timeout_ms_ = 0;
    // Held for a whole exchange and guards pending_. It is locked only after the GIL has been
    // given up; a thread that waited for it with the GIL would stop the very threads it waits for.
    std::mutex mutex_;
    bool pending_ = false;  // a started exchange awaits its finish
    std::string started_;   // its message, kept until then
};

// A received message: its data (what fitted the receive buffer) and what
// the platform says of its sender.
struct Message {
    int rcvid = 0;
    py::bytes data;
    ipc::_msg_info info{};
    // Set by the message's own reply and error methods. The module functions of the same names
    // know only the rcvid and leave this unchanged.
    bool replied = false;

    uint16_t Type() const {
        const std::string_view bytes(data);
        uint16_t type = 0;
        // A message shorter than two bytes leaves the missing bytes zero, so an empty one has type
        // 0.
        memcpy(&type, bytes.data(), std::min(bytes.size(), sizeof type));
        return type;
    }
};

struct Pulse {
    int code = 0, value = 0, scoid = 0;
    ipc::_msg_info info{};
};

// The data goes through Bytes, so an int is accepted too and is sent as its two bytes, while the
// default is an empty reply.
void Reply(int rcvid, int status, const py::object& data) {
    const std::string bytes = Bytes(data);
    int rc;
    int err = 0;
    {
        // A large reply may wait for a slow reader.
        const Unlocked unlocked;
        rc = ipc::MsgReply(rcvid, status, bytes.data(), bytes.size());
        err = errno;
    }
    if (rc == -1) Raise(err, "MsgReply");
}

void Error(int rcvid, int err) {
    // Kept under the GIL, unlike Reply: an errno carries no data that could wait for a slow
    // reader. That also means errno can be read directly afterwards.
    if (ipc::MsgError(rcvid, err) == -1) Raise(errno, "MsgError");
}

py::bytes Read(int rcvid, size_t size, size_t offset) {
    std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
    ssize_t got;
    int err = 0;
    {
        const Unlocked unlocked;
        got = ipc::MsgRead(rcvid, buffer.get(), size, offset);
        err = errno;
    }
    // Only the bytes actually read are returned, so the result may be shorter than `size`, for
    // instance when the offset is near the end of the message.
    if (got == -1) Raise(err, "MsgRead");
    return py::bytes(buffer.get(), static_cast<size_t>(got));
}

ssize_t Write(int rcvid, const py::object& data, size_t offset) {
    const std::string bytes = Bytes(data);
    ssize_t wrote;
    int err = 0;
    {
        const Unlocked unlocked;
        wrote = ipc::MsgWrite(rcvid, bytes.data(), bytes.size(), offset);
        err = errno;
    }
    if (wrote == -1) Raise(err, "MsgWrite");
    return wrote;
}

ipc::sigevent EventOf(const py::object& event) {
    const std::string bytes = Bytes(event);
    if (bytes.size() != sizeof(ipc::sigevent))
        throw py::value_error("an event is 16 bytes (pulse_event, signal_event)");
    ipc::sigevent e;
    memcpy(&e, bytes.data(), sizeof e);
    return e;
}

void DeliverEvent(int rcvid, const py::object& event, const py::object& value) {
    ipc::sigevent e = EventOf(event);
    // Changes the local copy only, so a server can keep one event object and deliver it many
    // times, with a different value each time.
    if (!value.is_none()) e.sigev_value.sival_int = value.cast<int>();
    if (ipc::MsgDeliverEvent(rcvid, &e) == -1) Raise(errno, "MsgDeliverEvent");
}

// What one receive returned: a Message, a Pulse, or (try_receive) None.
py::object Received(int rcvid, const char* buffer, const ipc::_msg_info& info) {
    // A receive id of 0 marks a pulse. Reading a whole _pulse from the buffer relies on the
    // callers, which make the buffer at least that large whatever size was asked for.
    if (rcvid == 0) {
        ipc::_pulse pulse;
        memcpy(&pulse, buffer, sizeof pulse);
        Pulse p;
        p.code = pulse.code;
        p.value = pulse.value.sival_int;
        p.scoid = pulse.scoid;
        p.info = info;
        return py::cast(p);
    }
    Message m;
    m.rcvid = rcvid;
    // msglen counts the bytes that are in the buffer, whereas srcmsglen may be larger when the
    // message did not fit. A negative length would turn into a huge size_t, hence the floor of 0.
    m.data = py::bytes(buffer, static_cast<size_t>(std::max(0, info.msglen)));
    m.info = info;
    return py::cast(std::move(m));
}

// A channel of this process: the server side of an attached name, or an
// unnamed channel on which events and pulses to oneself arrive.  Closing
// it from another thread wakes that thread's receive (with an error):
// nothing here holds a lock across the wait.
// name_interface is the process's one setting for the names it attaches
// next: attaches take turns, so each publishes the description it was
// given and no other.
std::mutex attaching;

class Channel {
public:
    Channel(const py::object& name, bool system, const py::object& interface) {
        if (name.is_none()) {
            const int chid = ipc::ChannelCreate(ipc::_NTO_CHF_DISCONNECT | ipc::_NTO_CHF_UNBLOCK);
            if (chid == -1) Raise(errno, "ChannelCreate");
            chid_ = chid;
            return;
        }
        name_ = name.cast<std::string>();
        const std::string text =
            interface.is_none() ? std::string() : interface.cast<std::string>();
        if (!text.empty()) {
            iface::Interface parsed;
            std::string error;
            if (!iface::Parse(text, &parsed, &error))
                throw py::value_error("the interface description does not parse: " + error);
        }
        ipc::name_attach_t* attach;
        int err = 0;
        {
            const Unlocked unlocked;
            const std::lock_guard<std::mutex> turn(attaching);
            if (!text.empty() && ipc::name_interface(text.data(), text.size()) == -1) {
                err = errno;
                attach = nullptr;
            } else {
                attach =
                    ipc::name_attach(nullptr, name_.c_str(), system ? ipc::NAME_FLAG_SYSTEM : 0);
                err = errno;
                if (!text.empty()) ipc::name_interface(nullptr, 0);
            }
        }
        if (attach == nullptr) Raise(err, "name_attach", name_);
        attach_ = attach;
        chid_ = attach->chid;
        system_ = system;
    }
    ~Channel() {
        Quietly([this] { Release(); });
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    py::object Receive(size_t size) {
        // A pulse can arrive whatever size the caller asks for, so the buffer is never smaller
        // than a _pulse.
        std::unique_ptr<char[]> buffer(new char[std::max(size, sizeof(ipc::_pulse))]);
        const size_t bytes = std::max(size, sizeof(ipc::_pulse));
        ipc::_msg_info info{};
        for (;;) {
            int rcvid;
            int err = 0;
            {
                const Unlocked unlocked;
                // Read again in each round: the channel may have been closed while a signal was
                // handled, and the next round must then end with EBADF instead of waiting on an
                // old id.
                const int chid = chid_.load();
                rcvid = chid == -1 ? -1 : ipc::MsgReceive(chid, buffer.get(), bytes, &info);
                err = chid == -1 ? EBADF : errno;
            }
            if (rcvid != -1) return Received(rcvid, buffer.get(), info);
            // A signal: its Python handler runs, and may raise; else wait on.
            if (err == EINTR) {
                // Needs the GIL, which is why the unlocked scope ends before this. If the handler
                // raises, as Ctrl-C does with KeyboardInterrupt, its exception leaves the receive.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                continue;
            }
            Raise(err, "MsgReceive", name_);
        }
    }

    py::object TryReceive(size_t size) {
        const size_t bytes = std::max(size, sizeof(ipc::_pulse));
        std::unique_ptr<char[]> buffer(new char[bytes]);
        ipc::_msg_info info{};
        const int chid = chid_.load();
        if (chid == -1) Raise(EBADF, "MsgTryReceive", name_);
        // Does not wait, so the GIL is kept and errno is still intact on the next line.
        const int rcvid = ipc::MsgTryReceive(chid, buffer.get(), bytes, &info);
        // An interrupted call counts as nothing received; the caller's event loop simply asks
        // again.
        if (rcvid == -1 && (errno == EAGAIN || errno == EINTR)) return py::none();
        if (rcvid == -1) Raise(errno, "MsgTryReceive", name_);
        return Received(rcvid, buffer.get(), info);
    }
    int Fd() const {
        const int fd = ipc::ChannelFd(Chid());
        if (fd == -1) Raise(errno, "ChannelFd", name_);
        return fd;
    }

    // A connection to this channel, for events and pulses to oneself.
    int Connect() const {
        // Node 0 and process 0 stand for this process. The Channel does not remember the id, and
        // closing the channel does not detach it: whoever called this releases it with the
        // module's detach.
        const int coid = ipc::ConnectAttach(0, 0, Chid(), ipc::_NTO_SIDE_CHANNEL, 0);
        if (coid == -1) Raise(errno, "ConnectAttach", name_);
        return coid;
    }
    void Close() {
        const Unlocked unlocked;
        Release();
    }
    int Chid() const {
        const int chid = chid_.load();
        if (chid == -1) Raise(EBADF, "chid", name_);
        return chid;
    }
    bool Closed() const { return chid_.load() == -1; }
    // An empty name_ stands for an unnamed channel, which Python sees as None.
    py::object Name() const { return name_.empty() ? py::object(py::none()) : py::str(name_); }

private:
    void Release() {
        // The exchange picks one winner among a Close, a second Close in another thread and the
        // destructor; the others see -1 and leave. Storing -1 before the channel is torn down also
        // means that a receive starting from now on fails with EBADF, while one already waiting is
        // woken by the teardown below.
        const int chid = chid_.exchange(-1);
        if (chid == -1) return;
        ipc::name_attach_t* attach = attach_.exchange(nullptr);
        if (attach != nullptr) {
            // Detached in the same scope it was attached in, which is why the constructor keeps
            // system_.
            ipc::name_detach(attach, system_ ? ipc::NAME_FLAG_SYSTEM : 0);
        } else {
            ipc::ChannelDestroy(chid);
        }
    }

    std::string name_;
    std::atomic<ipc::name_attach_t*> attach_{nullptr};
    // Atomic because Close swaps it without the GIL while another thread may be reading it in
    // Receive. attach_ is atomic for the same reason.
    std::atomic<int> chid_{-1};
    bool system_ = false;
};

struct NameEntry {
    std::string name;
    int pid, live, scope, activatable;
};

NameEntry EntryOf(const ipc::name_entry& e) {
    return NameEntry{std::string(e.name, strnlen(e.name, sizeof e.name)), e.pid, e.live, e.scope,
                     e.activatable};
}

std::vector<NameEntry> NameList() {
    std::vector<ipc::name_entry> entries(64);
    for (;;) {
        int count;
        int err = 0;
        {
            const Unlocked unlocked;
            count = ipc::name_list(entries.data(), static_cast<int>(entries.size()));
            err = errno;
        }
        if (count == -1) Raise(err, "name_list");
        if (static_cast<size_t>(count) <= entries.size()) {
            std::vector<NameEntry> names;
            for (int i = 0; i < count; ++i)
                names.push_back(EntryOf(entries[static_cast<size_t>(i)]));
            return names;
        }
        entries.resize(static_cast<size_t>(count) + 16);  // more came meanwhile
    }
}

NameEntry NameQuery(const std::string& name) {
    ipc::name_entry entry{};
    int rc;
    int err = 0;
    {
        const Unlocked unlocked;
        rc = ipc::name_query(name.c_str(), &entry);
        err = errno;
    }
    if (rc == -1) Raise(err, "name_query", name);
    return EntryOf(entry);
}

// The description the live server of `name` published, as it wrote it.
std::string Describe(const std::string& name) {
    std::string text(4096, '\0');
    ssize_t n;
    int err = 0;
    {
        const Unlocked unlocked;
        // The description may be larger than a first guess: ask again with room.
        while ((n = ipc::name_describe(name.c_str(), &text[0], text.size())) >=
               static_cast<ssize_t>(text.size()))
            text.resize(static_cast<size_t>(n) + 1);
        err = errno;
    }
    if (n == -1) Raise(err, "name_describe", name);
    text.resize(static_cast<size_t>(n));
    // Checked before it becomes a str, whose decoding would fail with an
    // error that does not say what is wrong.
    std::string error;
    if (!iface::IsText(text, &error))
        throw py::value_error("the interface description of '" + name +
                              "' does not parse: " + error);
    return text;
}

// A parsed description, and the encoding and decoding of its messages by
// field name (interface/interface.h), for Connection.call.
class Interface {
public:
    explicit Interface(const std::string& text) {
        std::string error;
        if (!iface::Parse(text, &iface_, &error))
            throw py::value_error("the interface description does not parse: " + error);
    }

    std::string Text() const { return iface::FormatText(iface_); }
    std::string Json() const { return iface::FormatJson(iface_); }

    // (number, request bytes, reply size) of `message` (a name or a
    // number) with `fields` (name: value) in its request.
    py::tuple Encode(const std::string& message, const py::dict& fields) const {
        const iface::Message& m = Find(message);
        std::vector<iface::Argument> args;
        for (const auto& item : fields) {
            const std::string name = py::str(item.first);
            args.push_back({name, ArgumentText(m, name, item.second)});
        }
        std::vector<uint8_t> request;
        size_t reply_size = 0;
        std::string error;
        if (!iface::Encode(m, args, &request, &reply_size, &error)) throw py::value_error(error);
        return py::make_tuple(
            m.number, py::bytes(reinterpret_cast<const char*>(request.data()), request.size()),
            reply_size);
    }

    // (message name, status name, [(field, value)...], bytes beyond) of
    // the reply `bytes` to message `number` with `status`.
    py::tuple Decode(uint16_t number, int64_t status, const py::bytes& bytes) const {
        const iface::Message* m = iface_.FindMessage(number);
        if (m == nullptr)
            throw py::value_error("no message " + std::to_string(number) + " in the description");
        const std::string_view view(bytes);
        const std::vector<uint8_t> reply(view.begin(), view.end());
        size_t used = 0;
        const std::vector<iface::Value> values = iface::Decode(m->reply, reply, &used);
        py::list decoded;
        for (const iface::Value& v : values) {
            const iface::Field* f = m->reply.Find(v.name);
            decoded.append(
                py::make_tuple(v.name, f == nullptr ? py::object(py::none()) : PythonValue(*f, v)));
        }
        used = std::min(used, reply.size());
        return py::make_tuple(m->name, iface_.StatusName(*m, status), decoded,
                              py::bytes(view.data() + used, view.size() - used));
    }

private:
    const iface::Message& Find(const std::string& message) const {
        const iface::Message* m = iface_.FindMessage(message);
        if (m != nullptr) return *m;
        std::string names;
        for (const iface::Section& s : iface_.sections)
            for (const iface::Message& one : s.messages)
                names += (names.empty() ? "" : ", ") + one.name;
        throw py::value_error("no message '" + message +
                              "' in the description (its messages: " + names + ")");
    }

    // A Python value as the text Encode parses for the field it is given
    // to: an int; a str (a number, or a char array's text); bytes for
    // char and u8 arrays; a sequence of ints for integer arrays.
    static std::string ArgumentText(const iface::Message& m, const std::string& name,
                                    const py::handle& value) {
        const iface::Field* f = m.request.Find(name);
        if (f == nullptr) return "";  // Encode names the field and the message's fields
        const bool u8_array = f->array && f->type == iface::Type::kU8;
        if (py::isinstance<py::str>(value)) return value.cast<std::string>();
        if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value) ||
            py::isinstance<py::memoryview>(value)) {
            const std::string bytes = Bytes(value);
            if (f->array && f->type == iface::Type::kChar) return bytes;
            if (u8_array) return py::bytes(bytes).attr("hex")().cast<std::string>();
        } else if (py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value)) {
            if (!f->array) return py::str(value).cast<std::string>();
        } else if (f->array && f->type != iface::Type::kChar &&
                   (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))) {
            if (u8_array)
                return py::bytes(py::module_::import("builtins").attr("bytes")(value))
                    .attr("hex")()
                    .cast<std::string>();
            std::string text;
            for (const auto& item : value) {
                if (!py::isinstance<py::int_>(item))
                    throw py::type_error("field '" + name + "' of " + m.name + " takes ints");
                text += (text.empty() ? "" : ",") + py::str(item).cast<std::string>();
            }
            return text;
        }
        throw py::type_error("field '" + name + "' of " + m.name + " (" + iface::TypeName(f->type) +
                             (f->array ? " array" : "") + ") does not take " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    }

    // A decoded field as Python: an int, a list of ints, str for char
    // arrays (undecodable bytes replaced), bytes for u8 arrays, None when
    // the reply is too short for it.
    static py::object PythonValue(const iface::Field& f, const iface::Value& v) {
        if (v.missing) return py::none();
        if (!f.array) return py::int_(py::module_::import("builtins").attr("int")(v.text));
        if (f.type == iface::Type::kChar) {
            PyObject* text = PyUnicode_DecodeUTF8(
                v.text.data(), static_cast<Py_ssize_t>(v.text.size()), "replace");
            if (text == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(text);
        }
        if (f.type == iface::Type::kU8)
            return py::module_::import("builtins").attr("bytes").attr("fromhex")(v.text);
        py::list items;
        std::istringstream in(v.text);
        for (std::string item; std::getline(in, item, ',');)
            items.append(py::module_::import("builtins").attr("int")(item));
        return std::move(items);
    }

    iface::Interface iface_;
};

// The fields of _msg_info that Message and Pulse share.
template <class T>
void SenderFields(py::class_<T>& c) {
    c.def_property_readonly(
         "pid", [](const T& t) { return t.info.pid; },
         "The sender's process id (0: not visible from here)")
        .def_property_readonly(
            "tid", [](const T& t) { return t.info.tid; }, "The sender's thread id")
        .def_property_readonly(
            "uid", [](const T& t) { return t.info.uid; }, "The sender's user id, from the kernel")
        .def_property_readonly(
            "gid", [](const T& t) { return t.info.gid; }, "The sender's group id, from the kernel")
        .def_property_readonly(
            "node", [](const T& t) { return t.info.nd; },
            "The sender's node: 0 this machine (see node_name)")
        .def_property_readonly(
            "chid", [](const T& t) { return t.info.chid; }, "The channel it arrived on")
        .def_property_readonly(
            "coid", [](const T& t) { return t.info.coid; },
            "The sender's connection id, in its own process")
        .def_property_readonly(
            "priority", [](const T& t) { return t.info.priority; },
            "Its priority: the sending thread's SCHED_FIFO/SCHED_RR priority, 0 for other "
            "policies; a pulse's as sent")
        .def_property_readonly(
            "flags", [](const T& t) { return t.info.flags; }, "MSG_INFO_ADMIN or 0")
        .def_property_readonly(
            "admin", [](const T& t) { return (t.info.flags & ipc::MSG_INFO_ADMIN) != 0; },
            "Whether the sender administers this server");
}

// Message and Pulse: what Channel.receive returns.
void DefineReceived(py::module_& m) {
    py::class_<Message> message(m, "Message", "A message received by Channel.receive");
    message.def_readonly("rcvid", &Message::rcvid, "The receive id to answer")
        .def_readonly("data", &Message::data, "What fitted the receive buffer")
        .def_readonly("replied", &Message::replied, "Whether reply or error answered it")
        .def_property_readonly("type", &Message::Type, "The message's 16-bit type")
        .def_property_readonly(
            "scoid", [](const Message& t) { return t.info.scoid; },
            "The sender's server-side connection")
        .def_property_readonly(
            "msglen", [](const Message& t) { return t.info.msglen; }, "Bytes in data")
        .def_property_readonly(
            "srcmsglen", [](const Message& t) { return t.info.srcmsglen; },
            "The whole message's length (read the rest with read)")
        .def_property_readonly(
            "dstmsglen", [](const Message& t) { return t.info.dstmsglen; },
            "The sender's reply capacity")
        .def(
            "reply",
            [](Message& msg, int status, const py::object& data) {
                Reply(msg.rcvid, status, data);
                msg.replied = true;
            },
            py::arg("status") = 0, py::arg("data") = py::bytes(), "Answers with a status and data")
        .def(
            "error",
            [](Message& msg, int err) {
                Error(msg.rcvid, err);
                msg.replied = true;
            },
            py::arg("errno"), "Answers with an errno: the sender's send raises it")
        .def(
            "read",
            [](const Message& msg, size_t size, size_t offset) {
                return Read(msg.rcvid, size, offset);
            },
            py::arg("size"), py::arg("offset") = 0,
            "Reads up to size bytes of the whole message from offset")
        .def(
            "write",
            [](const Message& msg, const py::object& data, size_t offset) {
                return Write(msg.rcvid, data, offset);
            },
            py::arg("data"), py::arg("offset") = 0,
            "Writes into the sender's reply buffer at offset; reply still needed")
        .def(
            "deliver_event",
            [](const Message& msg, const py::object& event, const py::object& value) {
                DeliverEvent(msg.rcvid, event, value);
            },
            py::arg("event"), py::arg("value") = py::none(),
            "Delivers an event to the sender, also after the reply")
        .def("__repr__", [](const Message& msg) {
            return "<msgkit.Message rcvid=" + std::to_string(msg.rcvid) +
                   " type=" + std::to_string(msg.Type()) +
                   " msglen=" + std::to_string(msg.info.msglen) +
                   " pid=" + std::to_string(msg.info.pid) + ">";
        });
    SenderFields(message);

    py::class_<Pulse> pulse(m, "Pulse", "A pulse received by Channel.receive");
    pulse
        .def_readonly("code", &Pulse::code,
                      "The pulse code: 0..127 users', negative the platform's")
        .def_readonly("value", &Pulse::value, "Its 32-bit value")
        .def_readonly("scoid", &Pulse::scoid, "The sender's server-side connection")
        .def("__repr__", [](const Pulse& p) {
            return "<msgkit.Pulse code=" + std::to_string(p.code) +
                   " value=" + std::to_string(p.value) + " scoid=" + std::to_string(p.scoid) + ">";
        });
    SenderFields(pulse);
}

// The name directory: NameEntry and the lookups.
void DefineNames(py::module_& m) {
    py::class_<NameEntry>(m, "NameEntry", "One attached name, as name_list and name_query tell it")
        .def_readonly("name", &NameEntry::name)
        .def_readonly("pid", &NameEntry::pid, "The process that attached it (0 when unknown)")
        .def_property_readonly(
            "live", [](const NameEntry& e) { return e.live == 1; },
            "Whether a server answers there (else it was left behind)")
        .def_readonly("scope", &NameEntry::scope,
                      "NAME_SCOPE_USER or NAME_SCOPE_SYSTEM (or _REMOTE)")
        .def_property_readonly(
            "activatable", [](const NameEntry& e) { return e.activatable == 1; },
            "Not live, but a service manager's socket starts its server at the first connection")
        .def("__repr__", [](const NameEntry& e) {
            return "<msgkit.NameEntry " + e.name + " pid=" + std::to_string(e.pid) +
                   (e.live == 1 ? " live" : " stale") + ">";
        });
    m.def(
        "attached",
        [](const std::string& name) {
            ipc::name_entry entry;
            int rc;
            {
                const Unlocked unlocked;
                rc = ipc::name_query(name.c_str(), &entry);
            }
            return rc == 0 && entry.live == 1;
        },
        py::arg("name"), "True while a server answers at `name`");
    m.def("name_list", &NameList, "The attached names of the scopes this process looks in");
    m.def("name_query", &NameQuery, py::arg("name"),
          "One name's entry; FileNotFoundError when not attached");
    m.def(
        "node_name",
        [](uint32_t nd) {
            char name[256];
            const int len = ipc::node_name(nd, name, sizeof name);
            if (len == -1) Raise(errno, "node_name");
            return std::string(name, static_cast<size_t>(len));
        },
        py::arg("node"), "The name of a node (Message.node); 0 is this machine");
}

// The client's side: Connection.
void DefineConnection(py::module_& m) {
    py::class_<Connection> connection(m, "Connection", "A client connection to a name");
    connection
        .def(py::init<std::string, const py::object&>(), py::arg("name"),
             py::arg("timeout") = py::none(),
             "Opens `name`; `timeout` (seconds) bounds the open and is every send's default")
        .def("send", &Connection::Send, py::arg("message"),
             py::arg("reply_size") = kDefaultReplySize, py::arg("timeout") = py::none(),
             "Sends a message (a type alone, or bytes) and waits for the reply; returns (status, "
             "reply), "
             "the reply exactly as long as the server made it (at most reply_size bytes)")
        .def("pulse", &Connection::Pulse, py::arg("code"), py::arg("value") = 0,
             py::arg("priority") = -1, "Sends a pulse; never waits")
        .def("close", &Connection::Close,
             "Sends the close message and lets the connection go; again: nothing")
        .def("_abandon", &Connection::Abandon)
        .def_property_readonly("coid", &Connection::Coid, "The connection id")
        .def_property_readonly("closed", &Connection::Closed)
        .def_property_readonly("name", &Connection::Name)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Connection& c, const py::args&) { c.Close(); });
    connection.def("_send_start", &Connection::SendStart)
        .def("_reply_fd", &Connection::ReplyFd)
        .def("_send_finish", &Connection::SendFinish);
}

// Interface descriptions, and the one a server published.
void DefineInterface(py::module_& m) {
    py::class_<Interface>(m, "_Interface", "A parsed interface description (docs/interfaces.md)")
        .def(py::init<const std::string&>(), py::arg("text"),
             "Parses a description; ValueError when it does not")
        .def("text", &Interface::Text,
             "The description in its canonical form, offsets and sizes written out")
        .def("json", &Interface::Json, "The description as JSON text")
        .def("encode", &Interface::Encode, py::arg("message"), py::arg("fields"),
             "(number, request, reply_size) of a message with fields by name")
        .def("decode", &Interface::Decode, py::arg("number"), py::arg("status"), py::arg("reply"),
             "(message, status_name, [(field, value)], rest) of a reply");
    m.def("describe", &Describe, py::arg("name"),
          "The interface description the server of `name` published; OSError(ENODATA) when none");
}

// The server's side: Channel.
void DefineChannel(py::module_& m) {
    py::class_<Channel> channel(m, "Channel",
                                "A channel of this process: an attached name, or unnamed");
    channel
        .def(
            py::init<const py::object&, bool, const py::object&>(), py::arg("name") = py::none(),
            py::kw_only(), py::arg("system") = false, py::arg("interface") = py::none(),
            "Attaches `name` (in the system scope with system=True), or creates an unnamed "
            "channel; "
            "the name publishes `interface`, a description (docs/interfaces.md), when one is given")
        .def("receive", &Channel::Receive, py::arg("size") = 256,
             "Waits for the next Message (at most size bytes of it) or Pulse")
        .def("connect", &Channel::Connect, "A connection id to this channel, for events to oneself")
        .def("close", &Channel::Close,
             "Detaches the name; a receive waiting in another thread fails")
        .def_property_readonly("chid", &Channel::Chid)
        .def_property_readonly("closed", &Channel::Closed)
        .def_property_readonly("name", &Channel::Name)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Channel& c, const py::args&) { c.Close(); });
    channel
        .def("try_receive", &Channel::TryReceive, py::arg("size") = 256,
             "The next Message or Pulse if one waits, else None; never waits")
        .def_property_readonly("fd", &Channel::Fd,
                               "A descriptor readable when receive would not wait");
}

// Answering a sender, and pulses and events.
void DefineAnswers(py::module_& m) {
    m.def("reply", &Reply, py::arg("rcvid"), py::arg("status") = 0, py::arg("data") = py::bytes(),
          "Answers message `rcvid` with a status and data");
    m.def("error", &Error, py::arg("rcvid"), py::arg("errno"),
          "Answers message `rcvid` with an errno");
    m.def("read", &Read, py::arg("rcvid"), py::arg("size"), py::arg("offset") = 0,
          "Reads more of a waiting sender's message");
    m.def("write", &Write, py::arg("rcvid"), py::arg("data"), py::arg("offset") = 0,
          "Writes into a waiting sender's reply buffer; returns the bytes written");
    m.def("deliver_event", &DeliverEvent, py::arg("rcvid"), py::arg("event"),
          py::arg("value") = py::none(),
          "Delivers `event` (pulse_event, signal_event) to the client of `rcvid`");
    m.def(
        "detach",
        [](int id) {
            if (ipc::ConnectDetach(id) == -1) Raise(errno, "ConnectDetach");
        },
        py::arg("id"), "Releases a scoid after its disconnect pulse, or a coid of Channel.connect");
    m.def(
        "send_pulse",
        [](int coid, int code, int value, int priority) {
            if (ipc::MsgSendPulse(coid, priority, code, value) == -1) Raise(errno, "MsgSendPulse");
        },
        py::arg("coid"), py::arg("code"), py::arg("value") = 0, py::arg("priority") = -1,
        "Sends a pulse on a connection id (Channel.connect); never waits");
    m.def(
        "pulse_event",
        [](int coid, int code, int value, int priority) {
            ipc::sigevent event;
            ipc::SIGEV_PULSE_INIT(&event, coid, priority, code, value);
            return py::bytes(reinterpret_cast<const char*>(&event), sizeof event);
        },
        py::arg("coid"), py::arg("code"), py::arg("value") = 0, py::arg("priority") = -1,
        "The bytes of an event that delivers a pulse on `coid`");
    m.def(
        "signal_event",
        [](int signo) {
            ipc::sigevent event;
            ipc::SIGEV_SIGNAL_INIT(&event, signo);
            return py::bytes(reinterpret_cast<const char*>(&event), sizeof event);
        },
        py::arg("signo"), "The bytes of an event that sends signal `signo` to the client");
}

// The platform's and the kit's numbers, from their headers.
void DefineConstants(py::module_& m) {
    m.attr("DEFAULT_REPLY_SIZE") = kDefaultReplySize;
    m.attr("GENERIC_INTERFACE") = std::string(kGenericInterface);

    m.attr("IO_CONNECT") = MSG_IO_CONNECT;
    m.attr("IO_CLOSE") = MSG_IO_CLOSE;
    m.attr("MSG_COMPLETE") = MSG_COMPLETE;
    m.attr("MSG_EVENT_FOR_DELIVERING") = MSG_EVENT_FOR_DELIVERING;
    m.attr("MSG_SERVICE_FIRST") = MSG_SERVICE_FIRST;
    m.attr("PULSE_COMPLETE") = PULSE_COMPLETE;
    m.attr("STATUS_OK") = STATUS_OK;
    m.attr("STATUS_NOT_SUPPORTED") = STATUS_NOT_SUPPORTED;
    m.attr("STATUS_NO_REPLY") = STATUS_NO_REPLY;
    m.attr("STATUS_NOT_REGISTERED") = STATUS_NOT_REGISTERED;
    m.attr("GENERIC_RECEIVE_SIZE") = GENERIC_RECEIVE_SIZE;
    m.attr("PULSE_CODE_UNBLOCK") = ipc::_PULSE_CODE_UNBLOCK;
    m.attr("PULSE_CODE_DISCONNECT") = ipc::_PULSE_CODE_DISCONNECT;
    m.attr("PULSE_CODE_THREADDEATH") = ipc::_PULSE_CODE_THREADDEATH;
    m.attr("PULSE_CODE_COIDDEATH") = ipc::_PULSE_CODE_COIDDEATH;
    m.attr("PULSE_CODE_NET_ACK") = ipc::_PULSE_CODE_NET_ACK;
    m.attr("PULSE_CODE_NET_UNBLOCK") = ipc::_PULSE_CODE_NET_UNBLOCK;
    m.attr("PULSE_CODE_NET_DETACH") = ipc::_PULSE_CODE_NET_DETACH;
    m.attr("PULSE_CODE_MINAVAIL") = ipc::_PULSE_CODE_MINAVAIL;
    m.attr("PULSE_CODE_MAXAVAIL") = ipc::_PULSE_CODE_MAXAVAIL;
    m.attr("SIGEV_NONE") = ipc::SIGEV_NONE;
    m.attr("SIGEV_SIGNAL") = ipc::SIGEV_SIGNAL;
    m.attr("SIGEV_PULSE") = ipc::SIGEV_PULSE;
    m.attr("MSG_INFO_ADMIN") = ipc::MSG_INFO_ADMIN;
    m.attr("NAME_SCOPE_ANY") = ipc::NAME_SCOPE_ANY;
    m.attr("NAME_SCOPE_USER") = ipc::NAME_SCOPE_USER;
    m.attr("NAME_SCOPE_SYSTEM") = ipc::NAME_SCOPE_SYSTEM;
    m.attr("NAME_SCOPE_REMOTE") = ipc::NAME_SCOPE_REMOTE;
}

}  // namespace

PYBIND11_MODULE(_msgkit, m) {
    m.doc() = "The compiled calls of msgkit; use the package msgkit";
    DefineReceived(m);
    DefineNames(m);
    DefineConnection(m);
    DefineInterface(m);
    DefineChannel(m);
    DefineAnswers(m);
    DefineConstants(m);
}

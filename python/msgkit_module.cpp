// The Python module msgkit: the platform's client and server calls, for
// scripts and for test doubles of services.  Errors raise OSError (or its
// subclass for the errno) with the errno the platform set.
#include <errno.h>
#include <string.h>

#include <string>

#include <pybind11/pybind11.h>

#include <msgkit/ipc.h>

namespace py = pybind11;

namespace {

[[noreturn]] void Raise(const char* what) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, what);
    throw py::error_already_set();
}

// A message type alone is sent as its 16-bit header.
std::string Payload(const py::object& type_or_bytes) {
    if (py::isinstance<py::int_>(type_or_bytes)) {
        const uint16_t type = type_or_bytes.cast<uint16_t>();
        return std::string(reinterpret_cast<const char*>(&type), sizeof type);
    }
    return type_or_bytes.cast<std::string>();
}

// A client connection to a name.
class Connection {
public:
    explicit Connection(const std::string& name) : name_(name) {
        py::gil_scoped_release unlocked;
        coid_ = ipc::name_open(name.c_str(), 0);
        if (coid_ == -1) {
            py::gil_scoped_acquire locked;
            Raise(name.c_str());
        }
    }
    // Without giving up the GIL, which may throw: close() is the way not
    // to hold it while the server takes the close message.
    ~Connection() {
        if (coid_ != -1) ipc::name_close(coid_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Returns (status, reply): the server's status and the first
    // `reply_size` bytes of the reply buffer, which starts zeroed.
    py::tuple Send(const py::object& type_or_bytes, size_t reply_size) {
        const std::string msg = Payload(type_or_bytes);
        std::string reply(reply_size, '\0');
        int status;
        {
            py::gil_scoped_release unlocked;
            status = ipc::MsgSend(Coid(), msg.data(), msg.size(), &reply[0], reply.size());
        }
        if (status == -1) Raise(name_.c_str());
        return py::make_tuple(status, py::bytes(reply));
    }
    void Pulse(int code, int value, int priority) {
        if (ipc::MsgSendPulse(Coid(), priority, code, value) == -1) Raise(name_.c_str());
    }
    void Close() {
        if (coid_ != -1) {
            py::gil_scoped_release unlocked;
            ipc::name_close(coid_);
            coid_ = -1;
        }
    }
    int Coid() const {
        if (coid_ == -1) {
            errno = EBADF;
            Raise(name_.c_str());
        }
        return coid_;
    }

private:
    std::string name_;
    int coid_ = -1;
};

// What a receive returns.
struct Message {
    int rcvid;
    py::bytes data;
    int pid, msglen, srcmsglen, dstmsglen;
};
struct Pulse {
    int code, value, scoid;
};

py::object Receive(int chid, size_t size) {
    std::string buffer(size < sizeof(ipc::_pulse) ? sizeof(ipc::_pulse) : size, '\0');
    ipc::_msg_info info{};
    int rcvid;
    {
        py::gil_scoped_release unlocked;
        rcvid = ipc::MsgReceive(chid, &buffer[0], buffer.size(), &info);
    }
    if (rcvid == -1) Raise("MsgReceive");
    if (rcvid == 0) {
        ipc::_pulse pulse;
        memcpy(&pulse, buffer.data(), sizeof pulse);
        return py::cast(Pulse{pulse.code, pulse.value.sival_int, pulse.scoid});
    }
    const size_t got = static_cast<size_t>(info.msglen) < buffer.size() ? info.msglen : buffer.size();
    return py::cast(Message{rcvid, py::bytes(buffer.data(), got), info.pid, info.msglen,
                            info.srcmsglen, info.dstmsglen});
}

// A channel of this process: the server side of an attached name, or a
// client's own channel on which its events arrive.
class Channel {
public:
    // With a name, attaches it; without, an unnamed channel.
    explicit Channel(const py::object& name) {
        if (name.is_none()) {
            chid_ = ipc::ChannelCreate(0);
            if (chid_ == -1) Raise("ChannelCreate");
        } else {
            const std::string n = name.cast<std::string>();
            attach_ = ipc::name_attach(nullptr, n.c_str(), 0);
            if (attach_ == nullptr) Raise(n.c_str());
            chid_ = attach_->chid;
        }
    }
    ~Channel() { Close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Chid() const { return chid_; }
    py::object ReceiveNext(size_t size) { return Receive(chid_, size); }
    // A connection to this channel, for events and pulses to oneself.
    int Connect() {
        const int coid = ipc::ConnectAttach(0, 0, chid_, ipc::_NTO_SIDE_CHANNEL, 0);
        if (coid == -1) Raise("ConnectAttach");
        return coid;
    }
    void Close() {
        if (attach_ != nullptr) {
            ipc::name_detach(attach_, 0);
        } else if (chid_ != -1) {
            ipc::ChannelDestroy(chid_);
        }
        attach_ = nullptr;
        chid_ = -1;
    }

private:
    ipc::name_attach_t* attach_ = nullptr;
    int chid_ = -1;
};

}  // namespace

PYBIND11_MODULE(msgkit, m) {
    m.doc() = "msgkit message passing: clients, events and small servers";

    py::class_<Message>(m, "Message")
        .def_readonly("rcvid", &Message::rcvid)
        .def_readonly("data", &Message::data)
        .def_readonly("pid", &Message::pid)
        .def_readonly("msglen", &Message::msglen)
        .def_readonly("srcmsglen", &Message::srcmsglen)
        .def_readonly("dstmsglen", &Message::dstmsglen)
        .def_property_readonly("type", [](const Message& msg) {
            const std::string data = msg.data;
            uint16_t type = 0;
            memcpy(&type, data.data(), data.size() < sizeof type ? data.size() : sizeof type);
            return type;
        });
    py::class_<Pulse>(m, "Pulse")
        .def_readonly("code", &Pulse::code)
        .def_readonly("value", &Pulse::value)
        .def_readonly("scoid", &Pulse::scoid);

    py::class_<Connection>(m, "Connection")
        .def(py::init<const std::string&>(), py::arg("name"))
        .def("send", &Connection::Send, py::arg("type_or_bytes"), py::arg("reply_size") = 0,
             "Sends a message (a type alone, or bytes); returns (status, reply bytes)")
        .def("pulse", &Connection::Pulse, py::arg("code"), py::arg("value"),
             py::arg("priority") = -1)
        .def("close", &Connection::Close)
        .def_property_readonly("coid", &Connection::Coid)
        .def("__enter__", [](Connection& c) -> Connection& { return c; })
        .def("__exit__", [](Connection& c, const py::args&) { c.Close(); });

    py::class_<Channel>(m, "Channel")
        .def(py::init<const py::object&>(), py::arg("name") = py::none(),
             "Attaches `name`, or creates an unnamed channel")
        .def("receive", &Channel::ReceiveNext, py::arg("size") = 256,
             "Waits for the next Message or Pulse")
        .def("connect", &Channel::Connect)
        .def("close", &Channel::Close)
        .def_property_readonly("chid", &Channel::Chid)
        .def("__enter__", [](Channel& c) -> Channel& { return c; })
        .def("__exit__", [](Channel& c, const py::args&) { c.Close(); });

    m.def("reply", [](int rcvid, int status, const py::bytes& data) {
        const std::string bytes = data;
        if (ipc::MsgReply(rcvid, status, bytes.data(), bytes.size()) == -1) Raise("MsgReply");
    }, py::arg("rcvid"), py::arg("status"), py::arg("data") = py::bytes());
    m.def("error", [](int rcvid, int err) {
        if (ipc::MsgError(rcvid, err) == -1) Raise("MsgError");
    }, py::arg("rcvid"), py::arg("errno"));
    m.def("read", [](int rcvid, size_t size, size_t offset) {
        std::string buffer(size, '\0');
        const ssize_t got = ipc::MsgRead(rcvid, &buffer[0], size, offset);
        if (got == -1) Raise("MsgRead");
        return py::bytes(buffer.data(), got);
    }, py::arg("rcvid"), py::arg("size"), py::arg("offset") = 0,
       "Reads more of a blocked sender's message");
    m.def("detach", [](int scoid) { ipc::ConnectDetach(scoid); }, py::arg("scoid"),
          "Releases a server-side connection after its disconnect pulse");
    m.def("pulse_event", [](int coid, int code, int value, int priority) {
        ipc::sigevent event;
        ipc::SIGEV_PULSE_INIT(&event, coid, priority, code, value);
        return py::bytes(reinterpret_cast<const char*>(&event), sizeof event);
    }, py::arg("coid"), py::arg("code"), py::arg("value"), py::arg("priority") = -1,
       "The bytes of an event that delivers a pulse on `coid`");
    m.def("attached", [](const std::string& name) {
        ipc::name_entry entry;
        return ipc::name_query(name.c_str(), &entry) == 0 && entry.live == 1;
    }, py::arg("name"), "True while a server answers at `name`");

    m.attr("PULSE_CODE_DISCONNECT") = ipc::_PULSE_CODE_DISCONNECT;
    m.attr("PULSE_CODE_UNBLOCK") = ipc::_PULSE_CODE_UNBLOCK;
}

# The client calls: timeouts, errors, the reply's length, large messages,
# events, names and what a server learns of its sender.
import errno
import os
import signal
import struct
import threading
import time

import pytest

import msgkit
from conftest import wait_for

MSG_OUT, MSG_IN_OUT = 0x302, 0x303


@pytest.fixture
def served():
    """A msgkit.Server at "py" on a thread of this interpreter."""
    server = msgkit.Server("py")
    thread = threading.Thread(target=server.serve, daemon=True)
    thread.start()
    yield server
    server.stop()
    thread.join(10)
    assert not thread.is_alive()
    server.close()


def test_reply_is_as_long_as_the_server_made_it(served):
    served.handler(0x300, lambda msg: b"four")
    served.handler(0x301, lambda msg: (7, b""))
    with msgkit.Connection("py") as conn:
        assert conn.send(0x300) == (0, b"four")
        assert conn.send(0x300, 2) == (0, b"fo")
        assert conn.send(0x301) == (7, b"")


def test_reply_length_from_a_cpp_server(spawn):
    sample = spawn("sample", "-p", "7")
    wait_for("sample", sample)
    with msgkit.Connection("sample") as conn:
        # The whole default capacity offered; the 4 bytes replied come back.
        assert conn.send(struct.pack("=HHi", MSG_IN_OUT, 0, 5)) == (0, struct.pack("=i", 12))
        assert conn.send(0x200) == (0, b"")
    assert sample.wait(timeout=10) == 0


def test_send_timeout_per_call_closes_the_connection(served):
    release = threading.Event()

    def slow(msg):
        release.wait(20)
        return 0

    served.handler(0x300, slow)
    conn = msgkit.Connection("py", timeout=10)
    try:
        with pytest.raises(TimeoutError) as failure:
            conn.send(0x300, timeout=0.1)
        assert failure.value.errno == errno.ETIMEDOUT
        assert failure.value.filename == "py"
        assert "MsgSend" in failure.value.strerror
        assert conn.closed
        with pytest.raises(OSError) as later:
            conn.send(0x301)
        assert later.value.errno == errno.EBADF
    finally:
        release.set()
        conn.close()
    # A new connection is served as before.
    served.handler(0x300, lambda msg: b"ok")
    with msgkit.Connection("py") as again:
        assert again.send(0x300, timeout=5) == (0, b"ok")


def test_errors_carry_errno_and_name(served):
    with pytest.raises(FileNotFoundError) as missing:
        msgkit.Connection("nobody")
    assert (missing.value.errno, missing.value.filename) == (errno.ENOENT, "nobody")

    served.handler(0x300, lambda msg: msg.error(errno.EACCES))
    with msgkit.Connection("py") as conn:
        with pytest.raises(PermissionError) as refused:
            conn.send(0x300)
    assert (refused.value.errno, refused.value.filename) == (errno.EACCES, "py")

    with pytest.raises(ProcessLookupError) as stale:
        msgkit.reply(999999, 0)
    assert stale.value.filename == "MsgReply"

    with pytest.raises(FileNotFoundError) as query:
        msgkit.name_query("nobody")
    assert query.value.filename == "nobody"


def test_message_tells_its_sender(served):
    seen = []
    served.handler(0x300, lambda msg: seen.append(msg) or 0)
    with msgkit.Connection("py") as conn:
        conn.send(0x300)
    msg = seen[0]
    assert (msg.pid, msg.uid, msg.gid, msg.node) == (os.getpid(), os.getuid(), os.getgid(), 0)
    assert msg.scoid > 0 and msg.rcvid > 0 and msg.admin
    assert (msg.type, msg.msglen, msg.srcmsglen) == (0x300, 2, 2)
    assert msg.dstmsglen == msgkit.DEFAULT_REPLY_SIZE


def test_message_from_a_cpp_client_tells_its_process(served):
    import subprocess
    seen = []
    served.handler(0x300, lambda msg: seen.append(msg) or b"\x01\x02")
    client = subprocess.Popen(["msgkit", "send", "py", "0x300", "i32:5"], stdout=subprocess.PIPE, text=True)
    out, _ = client.communicate(timeout=30)
    assert client.returncode == 0, out
    assert seen[0].pid == client.pid
    assert (seen[0].uid, seen[0].gid, seen[0].data) == (os.getuid(), os.getgid(), struct.pack("@Hi", 0x300, 5))


def test_large_messages_with_read_and_write(served):
    size = 3 << 20
    payload = bytes(range(256)) * (size // 256)

    def mirror(msg):
        # The receive buffer holds the start; the rest is read in pieces
        # and written back reversed into the reply buffer.
        assert msg.srcmsglen == 2 + size and len(msg.data) < size
        offset = 2
        while offset < 2 + size:
            piece = msg.read(1 << 20, offset)
            msg.write(piece[::-1], 2 + size - offset - len(piece))
            offset += len(piece)
        return msgkit.STATUS_OK

    served.handler(0x300, mirror)
    with msgkit.Connection("py") as conn:
        status, reply = conn.send(struct.pack("=H", 0x300) + payload, reply_size=size)
    assert status == 0
    assert reply == payload[::-1]


def test_pulse_and_signal_events(served):
    with msgkit.Channel() as own:
        coid = own.connect()
        with msgkit.Connection("py") as conn:
            event = msgkit.pulse_event(coid, 5, 0)
            assert conn.send(struct.pack("=HH", msgkit.MSG_EVENT_FOR_DELIVERING, 0) + event) == (0, b"")
            assert served.registered
            assert served.deliver_event(41) == msgkit.STATUS_OK
            got = own.receive()
            assert (type(got), got.code, got.value) == (msgkit.Pulse, 5, 41)

            caught = threading.Event()
            previous = signal.signal(signal.SIGUSR1, lambda *_: caught.set())
            try:
                event = msgkit.signal_event(signal.SIGUSR1)
                assert conn.send(struct.pack("=HH", msgkit.MSG_EVENT_FOR_DELIVERING, 0) + event) == (0, b"")
                served.deliver_event()
                end = time.monotonic() + 10
                while not caught.is_set() and time.monotonic() < end:
                    time.sleep(0.01)  # the handler runs in the main thread, between its bytecodes
                assert caught.is_set()
            finally:
                signal.signal(signal.SIGUSR1, previous)
        msgkit.detach(coid)


def test_name_list_and_query():
    with msgkit.Channel("alpha"), msgkit.Channel("beta"):
        names = {entry.name: entry for entry in msgkit.name_list()}
        assert {"alpha", "beta"} <= names.keys()
        assert names["alpha"].pid == os.getpid() and names["alpha"].live
        assert names["alpha"].scope == msgkit.NAME_SCOPE_USER
        entry = msgkit.name_query("beta")
        assert (entry.name, entry.pid, entry.live) == ("beta", os.getpid(), True)
    assert "alpha" not in {entry.name for entry in msgkit.name_list()}


def test_threads_share_a_connection_and_the_server(served):
    served.handler(0x300, lambda msg: msg.data[2:])
    failures = []
    with msgkit.Connection("py") as conn:
        def client(n):
            for i in range(100):
                data = struct.pack("=ii", n, i)
                if conn.send(struct.pack("=H", 0x300) + data) != (0, data):
                    failures.append((n, i))
        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert not failures

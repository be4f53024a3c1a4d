# A test double of the sample service in Python, called by the C++ proxy
# ISample through sample-client.
import struct
import subprocess
import threading

import msgkit
from conftest import wait_for

IO_CONNECT, IO_CLOSE = 0x100, 0x116
MSG_COMPLETE = 0x200
MSG_CMD, MSG_IN, MSG_OUT, MSG_IN_OUT, MSG_DELAYED, MSG_VECTORS = range(0x300, 0x306)


class SampleDouble:
    """Serves "sample" on a thread and records what it was asked."""

    def __init__(self):
        self.channel = msgkit.Channel("sample")
        self.value = 0
        self.seen = []
        self.stopped = False
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while True:
            got = self.channel.receive(64)
            if isinstance(got, msgkit.Pulse):
                self.seen.append(("pulse", got.code, got.value))
                if got.code == msgkit.PULSE_CODE_DISCONNECT:
                    msgkit.detach(got.scoid)
                    # Stopped, and the client that stopped it has gone.
                    if self.stopped:
                        return
                continue
            type = got.type
            if type in (IO_CONNECT, IO_CLOSE):
                msgkit.reply(got.rcvid, 0)
                continue
            self.seen.append(hex(type))
            if type == MSG_CMD:
                msgkit.reply(got.rcvid, 0)
            elif type == MSG_IN:
                self.value = struct.unpack_from("=i", got.data, 4)[0]
                msgkit.reply(got.rcvid, 0)
            elif type == MSG_OUT:
                msgkit.reply(got.rcvid, 0, struct.pack("=i", self.value))
            elif type == MSG_IN_OUT:
                value = struct.unpack_from("=i", got.data, 4)[0]
                msgkit.reply(got.rcvid, 0, struct.pack("=i", value * 10))
            elif type == MSG_VECTORS:
                length, capacity = struct.unpack_from("=ii", got.data, 4)
                data = msgkit.read(got.rcvid, length, 12)
                msgkit.reply(got.rcvid, 0, struct.pack("=i", length) + data.upper()[:capacity])
            elif type == MSG_COMPLETE:
                msgkit.reply(got.rcvid, 0)
                self.stopped = True
            else:
                msgkit.reply(got.rcvid, 89)


def test_isample_calls_a_python_server():
    double = SampleDouble()
    try:
        wait_for("sample")
        client = subprocess.run(
            ["sample-client", "cmd", "in", "3", "out", "inout", "4", "vectors", "abc",
             "pulse", "6", "stop"],
            capture_output=True, text=True, timeout=30)
        double.thread.join(timeout=10)
    finally:
        double.channel.close()
    assert client.returncode == 0, client.stderr
    assert not double.thread.is_alive()
    assert double.seen[:6] == ["0x300", "0x301", "0x302", "0x303", "0x305", ("pulse", 17, 6)]
    assert double.seen[6] == "0x200"
    assert double.seen[7][:2] == ("pulse", msgkit.PULSE_CODE_DISCONNECT)
    for line in ["out: status 0, value 3", "inout 4: status 0, value 40",
                 'vectors "abc" capacity 3: status 0, size 3, data "ABC"']:
        assert line in client.stdout.splitlines(), client.stdout

# The C++ sample server driven from Python through every exchange.
import errno
import struct

import pytest

import msgkit
from conftest import wait_for

MSG_CMD, MSG_IN, MSG_OUT, MSG_IN_OUT, MSG_DELAYED, MSG_VECTORS = range(0x300, 0x306)
MSG_COMPLETE, MSG_EVENT_FOR_DELIVERING = 0x200, 0x201
PULSE_PULSE = 17
STATUS_NOT_SUPPORTED = 89


def value_msg(type, value):
    return struct.pack("=HHi", type, 0, value)


def value_of(reply):
    return struct.unpack("=i", reply)[0]


@pytest.fixture
def sample(spawn):
    server = spawn("sample", "-p", "7")
    wait_for("sample", server)
    with msgkit.Connection("sample") as connection:
        yield connection
    connection.close()
    if server.poll() is None:
        with msgkit.Connection("sample") as stopper:
            assert stopper.send(MSG_COMPLETE) == (0, b"")
    assert server.wait(timeout=10) == 0


@pytest.mark.parametrize("message, reply_size, status, reply", [
    (MSG_CMD, 0, 0, b""),
    (value_msg(MSG_IN_OUT, 5), 4, 0, struct.pack("=i", 12)),
    (value_msg(MSG_DELAYED, 1), 4, 0, struct.pack("=i", 8)),
    (0x3FF, 0, STATUS_NOT_SUPPORTED, b""),
])
def test_exchange(sample, message, reply_size, status, reply):
    assert sample.send(message, reply_size) == (status, reply)


def test_in_stores_what_out_returns(sample):
    assert sample.send(value_msg(MSG_IN, 42)) == (0, b"")
    status, reply = sample.send(MSG_OUT, 4)
    assert (status, value_of(reply)) == (0, 42)


def test_pulse_stores_its_value(sample):
    sample.pulse(PULSE_PULSE, 9)
    # Pulses and messages on one connection arrive in order.
    status, reply = sample.send(MSG_OUT, 4)
    assert (status, value_of(reply)) == (0, 9)


@pytest.mark.parametrize("data, capacity, size, back", [
    (b"hello", 5, 5, b"olleh"),
    (b"hello", 3, 5, b"oll"),
    (b"", 4, 0, b""),
])
def test_vectors_reply_the_data_reversed(sample, data, capacity, size, back):
    message = struct.pack("=HHii", MSG_VECTORS, 0, len(data), capacity) + data
    status, reply = sample.send(message, 4 + capacity)
    assert status == 0
    assert value_of(reply[:4]) == size
    assert reply[4:4 + min(size, capacity)] == back


def test_bad_vectors_fail_with_einval(sample):
    with pytest.raises(OSError) as failure:
        sample.send(struct.pack("=HHii", MSG_VECTORS, 0, 10, -1), 8)
    assert failure.value.errno == errno.EINVAL


def test_registered_event_arrives_at_each_tick(sample):
    with msgkit.Channel() as own:
        coid = own.connect()
        event = msgkit.pulse_event(coid, 5, 0)
        assert sample.send(struct.pack("=HH", MSG_EVENT_FOR_DELIVERING, 0) + event) == (0, b"")
        ticks = [own.receive() for _ in range(2)]
    assert all(isinstance(t, msgkit.Pulse) and t.code == 5 for t in ticks)
    assert ticks[1].value == ticks[0].value + 1  # the tick count


def test_stop_message_ends_the_server(spawn):
    server = spawn("sample")
    wait_for("sample", server)
    with msgkit.Connection("sample") as connection:
        assert connection.send(MSG_COMPLETE) == (0, b"")
    assert server.wait(timeout=10) == 0


def test_no_server_raises_enoent():
    with pytest.raises(FileNotFoundError) as failure:
        msgkit.Connection("sample")
    assert failure.value.errno == errno.ENOENT

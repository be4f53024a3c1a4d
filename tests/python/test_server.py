# msgkit.Server answers the kit's generic protocol as the C++ servers do,
# driven here by the kit's C++ clients: msgkit (send, stop, watch) and
# sample-client against a Python server of the sample protocol.
import os
import struct
import sys
import subprocess
import threading

import pytest

import msgkit
from conftest import wait_for

from pysample import MSG_CMD, sample_server


@pytest.fixture
def threaded():
    started = []

    def start(server):
        thread = threading.Thread(target=server.serve, daemon=True)
        thread.start()
        started.append((server, thread))
        wait_for(server.channel.name)
        return thread

    yield start
    for server, thread in started:
        server.stop()
        thread.join(10)
        assert not thread.is_alive()
        server.close()


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def test_sample_client_drives_a_python_server(threaded):
    server = sample_server()
    thread = threaded(server)
    client = run("sample-client", "cmd", "in", "3", "out", "inout", "4", "vectors", "abc",
                 "pulse", "6", "out", "stop")
    assert client.returncode == 0, client.stdout + client.stderr
    lines = client.stdout.splitlines()
    for line in ["cmd: status 0", "out: status 0, value 3", "inout 4: status 0, value 40",
                 'vectors "abc" capacity 3: status 0, size 3, data "ABC"', "out: status 0, value 6",
                 "stop: status 0"]:
        assert line in lines, client.stdout
    # The stop message ended the serve loop.
    thread.join(10)
    assert not thread.is_alive() and not server.running
    assert server.state["pulses"] == [6]


def test_msgkit_send_gets_generic_answers(threaded):
    server = sample_server()
    threaded(server)
    connect = run("msgkit", "--json", "send", "sample", "0x100")
    assert connect.returncode == 0, connect.stderr
    assert '"status":0' in connect.stdout
    unknown = run("msgkit", "send", "sample", "0x3ff")
    assert unknown.returncode == 3, unknown.stdout + unknown.stderr
    assert "89" in unknown.stdout + unknown.stderr
    reply = run("msgkit", "send", "--reply-size", "4", "sample", "0x303", "0000", "i32:5")
    assert reply.returncode == 0, reply.stderr
    assert "32 00 00 00" in reply.stdout.lower() or "32000000" in reply.stdout.lower(), reply.stdout
    # The whole default buffer offered, the reply's own length told.
    told = run("msgkit", "--json", "send", "sample", "0x303", "0000", "i32:5")
    assert told.returncode == 0, told.stderr
    assert '"reply":"32000000"' in told.stdout and '"reply_length":4' in told.stdout, told.stdout


@pytest.mark.parametrize("how", [[], ["--pulse"]])
@pytest.mark.parametrize("mode", [[], ["--async"]])
def test_msgkit_stop_stops_a_python_server(spawn, how, mode):
    # msgkit stop waits for the server's process to end: one of its own.
    server = spawn(sys.executable, os.path.join(os.path.dirname(__file__), "pysample.py"), *mode)
    wait_for("sample", server)
    stop = run("msgkit", "stop", *how, "sample")
    assert stop.returncode == 0, stop.stdout + stop.stderr
    assert "stopped 'sample'" in stop.stdout
    assert server.wait(timeout=30) == 0


def test_msgkit_watch_gets_the_registered_event(threaded):
    server = sample_server()
    threaded(server)
    watch = subprocess.Popen(["msgkit", "watch", "--count", "2", "sample"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        # Delivered until watch has taken two: it registers when it starts.
        # Once it has them it ends, maybe before poll() sees it: the next
        # delivery then finds it gone (ESRCH).
        deliveries = 0
        while watch.poll() is None and deliveries < 1000:
            if server.registered:
                try:
                    server.deliver_event(deliveries)
                except ProcessLookupError:
                    break
                deliveries += 1
            threading.Event().wait(0.01)
        out, err = watch.communicate(timeout=30)
    finally:
        if watch.poll() is None:
            watch.kill()
    assert watch.returncode == 0, out + err
    values = [line for line in out.splitlines() if line.startswith("code=")]
    assert len(values) == 2, out
    assert int(values[1].split("value=")[1]) == int(values[0].split("value=")[1]) + 1


def test_disconnect_pulse_reaches_its_handler(threaded):
    server = sample_server()
    threaded(server)
    assert run("sample-client", "cmd").returncode == 0
    end = threading.Event()
    for _ in range(1000):
        if server.state["gone"]:
            break
        end.wait(0.01)
    assert server.state["gone"] and server.state["gone"][0] > 0


def test_handler_failures_answer_the_client(threaded):
    server = sample_server()

    def broken(msg):
        raise RuntimeError("broken handler")

    def refused(msg):
        raise PermissionError(13, "no")

    server.handler(0x310, broken)
    server.handler(0x311, refused)
    threaded(server)
    with msgkit.Connection("sample") as conn:
        with pytest.raises(OSError) as failure:
            conn.send(0x310, timeout=10)
        assert failure.value.errno == 5  # EIO
        with pytest.raises(PermissionError):
            conn.send(0x311, timeout=10)
        assert conn.send(MSG_CMD, timeout=10) == (0, b"")


@pytest.mark.parametrize("result", [1.5, (1, 2, 3), (None, b""), "text", object(), 2**40, (0, object())],
                         ids=["float", "triple", "none-status", "str", "object", "wide-status", "object-data"])
def test_a_bad_return_value_answers_eio_and_the_server_serves_on(threaded, caplog, result):
    server = sample_server()
    server.handler(0x312, lambda msg: result)
    thread = threaded(server)
    with msgkit.Connection("sample") as conn:
        with pytest.raises(OSError) as failure:
            conn.send(0x312, timeout=10)
        assert failure.value.errno == 5  # EIO
        assert conn.send(MSG_CMD, timeout=10) == (0, b"")
    assert thread.is_alive()
    assert any(r.levelname == "ERROR" and "handler of type 0x312 returned" in r.getMessage()
               for r in caplog.records), caplog.text


def test_a_pulse_handler_that_raises_is_logged_and_the_server_serves_on(threaded, caplog):
    server = sample_server()

    def broken(pulse):
        raise RuntimeError("broken pulse handler")

    server.pulse_handler(21, broken)
    thread = threaded(server)
    with msgkit.Connection("sample") as conn:
        conn.pulse(21, 7)
        # Served after the pulse, which comes first on the connection.
        assert conn.send(MSG_CMD, timeout=10) == (0, b"")
        conn.pulse(21, 8)
        assert conn.send(MSG_CMD, timeout=10) == (0, b"")
    assert thread.is_alive()
    failed = [r for r in caplog.records if "pulse handler of code 21 failed" in r.getMessage()]
    assert len(failed) == 2, caplog.text
    assert "broken pulse handler" in caplog.text


def test_stop_message_from_a_python_client(threaded):
    server = sample_server()
    thread = threaded(server)
    with msgkit.Connection("sample") as conn:
        assert conn.send(msgkit.MSG_COMPLETE) == (0, b"")
    thread.join(10)
    assert not thread.is_alive()

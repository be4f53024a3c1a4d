# Misuse never crashes nor hangs the interpreter.  Each case runs in an
# interpreter of its own, so that a crash or a hang is seen from here.
import signal

from conftest import run_python


def test_send_after_close_raises_ebadf(server_process):
    done = run_python("""
import errno, msgkit
conn = msgkit.Connection("server")
conn.close()
conn.close()  # again: nothing
for call in (lambda: conn.send(0x100), lambda: conn.pulse(1, 2), lambda: conn.coid):
    try:
        call()
    except OSError as e:
        assert e.errno == errno.EBADF and e.filename == "server", e
    else:
        raise AssertionError("no error")
assert conn.closed
print("ok")
""")
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "ok\n"


def test_collected_connection_lets_its_server_thread_take_the_close():
    # The server is a thread of the same interpreter: it needs the GIL to
    # take the close message, which the collected connection waits for.
    done = run_python("""
import gc, threading, msgkit
channel = msgkit.Channel("here")
closes = []
def serve():
    while True:
        got = channel.receive(64)
        if isinstance(got, msgkit.Message):
            try:
                msgkit.reply(got.rcvid, 0)
                answered = True
            except OSError:  # the client gave up waiting
                answered = False
            if got.type == 0x116:
                closes.append(answered)
        elif got.code == msgkit.PULSE_CODE_DISCONNECT:
            return
thread = threading.Thread(target=serve, daemon=True)
thread.start()
conn = msgkit.Connection("here")
del conn
gc.collect()
thread.join(10)
assert not thread.is_alive()
# Answered while the close waited, not after it gave up.
assert closes == [True], closes
print("ok")
""")
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "ok\n"


def test_collected_connection_of_a_stopped_server_lets_other_threads_run(server_process):
    # While the close message waits for the stopped server, a timer thread
    # of the interpreter runs: it lets the server go on.  What each thread
    # did is printed by one of them at the end: two threads' prints may
    # interleave.
    done = run_python(f"""
import gc, os, signal, threading, msgkit
conn = msgkit.Connection("server")
os.kill({server_process.pid}, signal.SIGSTOP)
done = []
timer = threading.Timer(0.2, lambda: (done.append("timer"), os.kill({server_process.pid}, signal.SIGCONT)))
timer.start()
del conn
gc.collect()
done.append("closed")
timer.join(10)
print(" ".join(sorted(done)))
""")
    server_process.send_signal(signal.SIGCONT)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "closed timer\n", done.stdout


def test_channel_closed_while_another_thread_receives():
    done = run_python("""
import threading, msgkit
channel = msgkit.Channel("gone")
outcome = []
def receive():
    try:
        channel.receive()
    except OSError as e:
        outcome.append(e.errno)
thread = threading.Thread(target=receive, daemon=True)
thread.start()
thread.join(0.2)
channel.close()
thread.join(10)
assert not thread.is_alive(), "the receive still waits"
assert outcome and outcome[0] != 0, outcome
try:
    channel.receive()
except OSError as e:
    print("ok", e.errno)
""", timeout=30)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout.startswith("ok ")


def test_server_closed_while_serving_in_a_thread():
    done = run_python("""
import threading, msgkit
server = msgkit.Server("gone")
thread = threading.Thread(target=server.serve, daemon=True)
thread.start()
thread.join(0.2)
server.stop()
thread.join(10)
assert not thread.is_alive()
server.close()
server.close()
print("ok")
""")
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "ok\n"


def test_connection_closed_while_another_thread_sends():
    # The send has no timeout and the server holds the message: close()
    # from another thread wakes it (ESRCH), as name_close does in C.
    done = run_python("""
import errno, threading, msgkit
server = msgkit.Server("held")
held = threading.Event()
def hold(msg):
    held.set()
    return msgkit.STATUS_NO_REPLY
server.handler(0x300, hold)
threading.Thread(target=server.serve, daemon=True).start()
conn = msgkit.Connection("held")
outcome = []
def send():
    try:
        conn.send(0x300)
    except OSError as e:
        outcome.append(e.errno)
sender = threading.Thread(target=send, daemon=True)
sender.start()
assert held.wait(10), "the message did not arrive"
closer = threading.Thread(target=conn.close, daemon=True)
closer.start()
closer.join(10)
assert not closer.is_alive(), "close() hangs while the send waits"
sender.join(10)
assert not sender.is_alive(), "the send still waits"
assert outcome == [errno.ESRCH], outcome
assert conn.closed
conn.close()  # again: nothing
print("ok")
""")
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "ok\n"


def test_bad_arguments_raise_and_leave_the_interpreter_whole(server_process):
    done = run_python("""
import msgkit
conn = msgkit.Connection("server")
for call, error in [(lambda: conn.send(0x100, timeout=0), ValueError),
                    (lambda: conn.send(0x100, timeout=-1), ValueError),
                    (lambda: conn.send(object()), TypeError),
                    (lambda: conn.send(70000), (TypeError, RuntimeError)),
                    (lambda: msgkit.deliver_event(1, b"short"), ValueError),
                    (lambda: msgkit.reply(12345, 0), OSError),
                    (lambda: msgkit.Channel("bad/name"), OSError)]:
    try:
        call()
    except error:
        pass
    else:
        raise AssertionError(call)
assert conn.send(0x100) == (0, b"")
print("ok")
""")
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "ok\n"


def test_interpreter_ends_while_a_daemon_thread_receives():
    # The interpreter's end destroys the channel, which wakes the receive;
    # the thread, taking the GIL back, is ended by the interpreter.
    done = run_python("""
import threading, msgkit
server = msgkit.Server("left")
threading.Thread(target=server.serve, daemon=True).start()
channel = msgkit.Channel()
threading.Thread(target=channel.receive, daemon=True).start()
conn = msgkit.Connection("left")
print("ok")
""")
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == "ok\n"

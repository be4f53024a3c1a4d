# asyncio: a server in the loop serving many C++ client processes at once
# (fast path included) with nothing lost, and sends awaited in the loop.
import asyncio
import errno
import random
import struct
import subprocess
import sys
import threading

import pytest

import msgkit
from conftest import wait_for
from pysample import MSG_DELAYED, MSG_IN_OUT, later, sample_server


def value_msg(type, value):
    return struct.pack("=HHi", type, 0, value)


@pytest.fixture
def loop_server():
    """The sample protocol served by serve_async on a loop of its own
    thread; the loop also runs a task that keeps going back to it."""
    server = sample_server(later)
    ticks = []

    async def main():
        async def ticker():
            while True:
                ticks.append(1)
                await asyncio.sleep(random.random() / 1000)

        other = asyncio.get_running_loop().create_task(ticker())
        try:
            await server.serve_async()
        finally:
            other.cancel()

    thread = threading.Thread(target=asyncio.run, args=(main(),), daemon=True)
    thread.start()
    wait_for("sample")
    server.ticks = ticks
    yield server
    server.stop()
    thread.join(10)
    assert not thread.is_alive()


RANDOM_CLIENT = """
import random, struct, time, msgkit
with msgkit.Connection("sample") as conn:
    for i in range(150):
        time.sleep(random.random() / 500)  # sometimes the server sleeps first, sometimes not
        status, reply = conn.send(struct.pack("=HHi", 0x303, 0, i), timeout=30)
        assert (status, struct.unpack("=i", reply)[0]) == (0, 10 * i), (i, status, reply)
print("done")
"""


def test_asyncio_server_serves_16_client_processes(loop_server):
    clients = []
    for n in range(6):
        steps = []
        for i in range(40):
            steps += ["inout", str(n * 100 + i)] if i % 4 else ["delayed", str(i)]
        clients.append(("sample", n, steps, subprocess.Popen(
            ["sample-client", *steps], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
    for n in range(6):
        clients.append(("ping", n, None, subprocess.Popen(
            ["msgkit", "ping", "-n", "400", "--type", "0x300", "sample"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
    for n in range(4):
        clients.append(("random", n, None, subprocess.Popen(
            [sys.executable, "-c", RANDOM_CLIENT], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
    assert len(clients) == 16
    for kind, n, steps, process in clients:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, (kind, n, out, err)
        if kind == "sample":
            lines = out.splitlines()
            assert len(lines) == 40, out
            for i, line in enumerate(lines):
                if i % 4:
                    assert line == f"inout {n * 100 + i}: status 0, value {10 * (n * 100 + i)}", line
                else:
                    assert line == f"delayed {i}: status 0, value {i + 7}", line
        elif kind == "random":
            assert out == "done\n"
    assert loop_server.ticks  # the loop went on with its other work


def test_send_async_many_coroutines_to_a_cpp_server(spawn):
    sample = spawn("sample", "-p", "7")
    wait_for("sample", sample)

    async def client(n):
        with msgkit.Connection("sample") as conn:
            for i in range(50):
                status, reply = await conn.send_async(value_msg(MSG_IN_OUT, n * 1000 + i), timeout=30)
                assert (status, struct.unpack("=i", reply)[0]) == (0, n * 1000 + i + 7)

    async def shared():
        # Coroutines sharing one connection take turns.
        with msgkit.Connection("sample") as conn:
            async def one(i):
                return await conn.send_async(value_msg(MSG_IN_OUT, i), timeout=30)
            results = await asyncio.gather(*(one(i) for i in range(8)))
        assert [struct.unpack("=i", r)[0] for _, r in results] == [i + 7 for i in range(8)]

    async def main():
        await asyncio.wait_for(asyncio.gather(*(client(n) for n in range(16)), shared()), 120)

    asyncio.run(main())
    subprocess.run(["msgkit", "stop", "sample"], capture_output=True, timeout=30)
    assert sample.wait(timeout=10) == 0


@pytest.fixture
def threaded_server():
    server = msgkit.Server("py")
    thread = threading.Thread(target=server.serve, daemon=True)
    thread.start()
    yield server
    server.stop()
    thread.join(10)
    assert not thread.is_alive()


def test_send_async_leaves_the_loop_free(threaded_server):
    release = threading.Event()
    # The server answers only once another task of the loop has run.
    threaded_server.handler(0x300, lambda msg: b"late" if release.wait(30) else b"never")

    async def main():
        async def other():
            await asyncio.sleep(0)
            release.set()

        with msgkit.Connection("py") as conn:
            task = asyncio.get_running_loop().create_task(other())
            reply = await conn.send_async(0x300, timeout=30)
            await task
            return reply

    assert asyncio.run(main()) == (0, b"late")


def test_send_async_timeout_and_cancel_give_the_connection_up(threaded_server):
    release = threading.Event()
    threaded_server.handler(0x300, lambda msg: release.wait(30) and 0)
    threaded_server.handler(0x301, lambda msg: b"fine")

    async def main():
        # Both open before the server is kept busy: an open waits for it too.
        conn = msgkit.Connection("py")
        other = msgkit.Connection("py")
        with pytest.raises(TimeoutError) as failure:
            await conn.send_async(0x300, timeout=0.05)
        assert failure.value.errno == errno.ETIMEDOUT and failure.value.filename == "py"
        assert conn.closed
        with pytest.raises(OSError) as closed:
            await conn.send_async(0x301)
        assert closed.value.errno == errno.EBADF

        task = asyncio.get_running_loop().create_task(other.send_async(0x300))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert other.closed
        release.set()
        with msgkit.Connection("py") as again:
            return await again.send_async(0x301, timeout=30)

    assert asyncio.run(main()) == (0, b"fine")

"""The asyncio side of msgkit: sends awaited in a loop and a loop's server.

Both wait on descriptors in the loop (loop.add_reader): a connection's
reply descriptor and a channel's descriptor.  Where the platform has no
such descriptors (msgkit._msgkit.HAVE_SEND_START / HAVE_CHANNEL_FD), the
waits go to a thread instead.
"""
import asyncio
import errno
import functools
import os
import threading

from . import _msgkit


def _locks(conn, loop):
    # One exchange at a time per connection; the lock belongs to the loop.
    lock = getattr(conn, "_msgkit_lock", None)
    if lock is None or lock[0] is not loop:
        lock = (loop, asyncio.Lock())
        conn._msgkit_lock = lock
    return lock[1]


async def _readable(loop, fd, timeout):
    """Waits until `fd` is readable, at most `timeout` seconds (None: ever)."""
    ready = loop.create_future()

    def wake():
        if not ready.done():
            ready.set_result(None)

    loop.add_reader(fd, wake)
    try:
        await asyncio.wait_for(ready, timeout)
    finally:
        loop.remove_reader(fd)


async def send_async(conn, message, reply_size, timeout):
    loop = asyncio.get_running_loop()
    if not _msgkit.HAVE_SEND_START:
        # The platform offers no reply descriptor: the send waits in a thread.
        return await loop.run_in_executor(
            None, functools.partial(conn.send, message, reply_size, timeout))
    if timeout is not None and not timeout > 0:
        raise ValueError("timeout must be positive seconds, or None")
    deadline = None if timeout is None else loop.time() + timeout
    async with _locks(conn, loop):
        conn._send_start(message)
        try:
            fd = conn._reply_fd()
            while True:
                got = conn._send_finish(reply_size)
                if got is not None:
                    return got
                left = None if deadline is None else deadline - loop.time()
                if left is not None and left <= 0:
                    raise TimeoutError(errno.ETIMEDOUT,
                                       os.strerror(errno.ETIMEDOUT) + " (send_async)", conn.name)
                try:
                    await _readable(loop, fd, left)
                except asyncio.TimeoutError:
                    pass  # looked at once more above, then raised
        except BaseException:
            # Cancelled or timed out: the reply would come to nobody, and
            # the connection cannot carry another exchange before it.
            if not conn.closed:
                conn._abandon()
            raise


async def serve(server):
    """Serves `server` from the running loop until it is stopped."""
    loop = asyncio.get_running_loop()
    channel = server.channel
    if not _msgkit.HAVE_CHANNEL_FD:
        return await _serve_by_thread(server, loop)
    fd = channel.fd
    ready = asyncio.Event()
    loop.add_reader(fd, ready.set)
    try:
        while server.running:
            # Everything that waits is taken before the loop goes back to
            # its other work; nothing is left for a wake-up that is past.
            for _ in range(64):
                got = channel.try_receive(server.receive_size)
                if got is None:
                    break
                server.dispatch(got, loop)
                if not server.running:
                    return
            else:
                await asyncio.sleep(0)  # others' turn; more is waiting
                continue
            ready.clear()
            await ready.wait()
    finally:
        loop.remove_reader(fd)


async def _serve_by_thread(server, loop):
    # A thread receives, the loop dispatches: handlers run in the loop as
    # with the descriptor.
    done = loop.create_future()

    def receive():
        try:
            while server.running:
                got = server.channel.receive(server.receive_size)
                handled = asyncio.run_coroutine_threadsafe(_dispatch(server, got, loop), loop)
                handled.result()
        except BaseException as failure:  # the channel closed, or the loop went
            if server.running:
                loop.call_soon_threadsafe(_settle, done, failure)
        loop.call_soon_threadsafe(_settle, done, None)

    threading.Thread(target=receive, daemon=True, name="msgkit-receive").start()
    failure = await done
    if failure is not None:
        raise failure


async def _dispatch(server, got, loop):
    server.dispatch(got, loop)


def _settle(future, failure):
    if not future.done():
        future.set_result(failure)

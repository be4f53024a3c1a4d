"""The asyncio side of msgkit: sends awaited in a loop and a loop's server.

Both wait on descriptors in the loop (loop.add_reader): a connection's
reply descriptor (ConnectFd) and a channel's (ChannelFd); neither blocks
the loop.
"""
import asyncio
import errno
import os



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
    if timeout is not None and not timeout > 0:
        raise ValueError("timeout must be positive seconds, or None")
    deadline = None if timeout is None else loop.time() + timeout
    async with _locks(conn, loop):
        pause = 0.0005
        while True:
            try:
                conn._send_start(message)
                break
            except BlockingIOError:  # the connection's socket is full for now
                await asyncio.sleep(pause)
                pause = min(pause * 2, 0.05)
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
    fd = channel.fd
    ready = asyncio.Event()
    loop.add_reader(fd, ready.set)
    server._wake = lambda: loop.call_soon_threadsafe(ready.set)
    try:
        while server.running and not channel.closed:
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
        server._wake = None
        loop.remove_reader(fd)


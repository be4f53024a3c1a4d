"""msgkit message passing for Python: clients, servers and events.

A client opens a name and sends messages that wait for the server's reply::

    with msgkit.Connection("sample") as conn:
        status, reply = conn.send(struct.pack("=HHi", 0x303, 0, 5), timeout=2)

A server answers the kit's generic protocol and dispatches the rest::

    server = msgkit.Server("twice")

    @server.handler(0x300)
    def twice(msg):
        return struct.pack("=i", 2 * struct.unpack_from("=i", msg.data, 4)[0])

    server.serve()

Errors raise OSError subclasses (FileNotFoundError, TimeoutError, ...) with
errno set and the name (or the call) as filename.  See docs/python.md.
"""
from . import _msgkit
from ._msgkit import (  # noqa: F401  (the package's API)
    Channel, Message, NameEntry, Pulse,
    attached, deliver_event, detach, error, name_list, name_query, node_name, pulse_event,
    read, reply, send_pulse, signal_event, write,
    DEFAULT_REPLY_SIZE, GENERIC_RECEIVE_SIZE, IO_CLOSE, IO_CONNECT, MSG_COMPLETE,
    MSG_EVENT_FOR_DELIVERING, MSG_INFO_ADMIN, MSG_SERVICE_FIRST, NAME_SCOPE_ANY,
    NAME_SCOPE_REMOTE, NAME_SCOPE_SYSTEM, NAME_SCOPE_USER, PULSE_CODE_COIDDEATH,
    PULSE_CODE_DISCONNECT, PULSE_CODE_MAXAVAIL, PULSE_CODE_MINAVAIL, PULSE_CODE_NET_ACK,
    PULSE_CODE_NET_DETACH, PULSE_CODE_NET_UNBLOCK, PULSE_CODE_THREADDEATH, PULSE_CODE_UNBLOCK,
    PULSE_COMPLETE, SIGEV_NONE, SIGEV_PULSE, SIGEV_SIGNAL, STATUS_NOT_REGISTERED,
    STATUS_NOT_SUPPORTED, STATUS_NO_REPLY, STATUS_OK,
)
from . import aio as _aio


class Connection(_msgkit.Connection):
    """A client connection to a name.

    Connection(name, timeout=None) opens `name`; `timeout` (seconds) bounds
    the open and is the default of every send.  Closing (close(), the end of
    a with block, or garbage collection) sends the close message without
    holding the GIL.
    """

    async def send_async(self, message, reply_size=DEFAULT_REPLY_SIZE, timeout=None):
        """As send, awaited in an asyncio loop without blocking it."""
        return await _aio.send_async(self, message, reply_size, timeout)


from .server import Server  # noqa: E402  (it uses the names above)

__all__ = [name for name, value in list(globals().items())
           if not name.startswith("_") and not isinstance(value, type(_msgkit))]

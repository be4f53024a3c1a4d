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
import json as _json
from collections.abc import Mapping as _Mapping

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


class CallReply(_Mapping):
    """The decoded reply of Connection.call: a read-only mapping of the
    reply's fields by name (reply["value"], dict(reply)), each also an
    attribute (reply.value) unless it clashes with one of these:

    message      the message's name ("InOut")
    status       the server's status (0: OK)
    status_name  its name in the description ("OK"), or ""
    rest         bytes the server replied beyond the reply's layout

    Fields are ints; integer arrays lists of ints; char arrays str (bytes
    that are not UTF-8 replaced); u8 arrays bytes; a field the reply is too
    short for None.
    """

    __slots__ = ("message", "status", "status_name", "rest", "_fields")

    def __init__(self, message, status, status_name, fields, rest=b""):
        self.message = message
        self.status = status
        self.status_name = status_name
        self.rest = rest
        self._fields = dict(fields)

    def __getitem__(self, name):
        return self._fields[name]

    def __iter__(self):
        return iter(self._fields)

    def __len__(self):
        return len(self._fields)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            return self._fields[name]
        except KeyError:
            raise AttributeError(f"the reply of {self.message} has no field '{name}'") from None

    def __repr__(self):
        status = f"{self.status} ({self.status_name})" if self.status_name else str(self.status)
        fields = "".join(f", {name}={value!r}" for name, value in self._fields.items())
        return f"<msgkit.CallReply {self.message} status={status}{fields}>"


class StatusError(Exception):
    """A server replied a non-zero status to Connection.call (check=True).

    `status` and `status_name` tell it; `reply` is the whole CallReply,
    its fields decoded as the server sent them.
    """

    def __init__(self, name, reply):
        named = f" ({reply.status_name})" if reply.status_name else ""
        super().__init__(f"'{name}' replied status {reply.status}{named} to {reply.message}")
        self.status = reply.status
        self.status_name = reply.status_name
        self.reply = reply


class Connection(_msgkit.Connection):
    """A client connection to a name.

    Connection(name, timeout=None) opens `name`; `timeout` (seconds) bounds
    the open and is the default of every send.  Closing (close(), the end of
    a with block, or garbage collection) sends the close message without
    holding the GIL.  call and describe use the interface description the
    server published, read once per connection.
    """

    async def send_async(self, message, reply_size=DEFAULT_REPLY_SIZE, timeout=None):
        """As send, awaited in an asyncio loop without blocking it."""
        return await _aio.send_async(self, message, reply_size, timeout)

    def _interface(self):
        described = getattr(self, "_msgkit_interface", None)
        if described is None:
            described = _msgkit._Interface(_msgkit.describe(self.name))
            self._msgkit_interface = described
        return described

    def describe(self, json=False):
        """The interface description the server published, in its canonical
        form (offsets and sizes written out); json=True: parsed, as a dict
        ({"interfaces": [...]}).  OSError(ENODATA) when the server publishes
        none; ValueError when it does not parse."""
        described = self._interface()
        return _json.loads(described.json()) if json else described.text()

    def _encode(self, message, fields, more):
        given = dict(fields or {})
        given.update(more)
        return self._interface().encode(str(message), given)

    def _decode(self, number, status, reply, check):
        message, status_name, fields, rest = self._interface().decode(number, status, reply)
        got = CallReply(message, status, status_name, fields, rest)
        if check and status != STATUS_OK:
            raise StatusError(self.name, got)
        return got

    def call(self, message, fields=None, /, *, timeout=None, reply_size=None, check=True, **more):
        """Sends `message` (its name, or its number as text) encoded from the
        server's description, with request fields by keyword (value=5) or in
        the mapping `fields` (for dotted names, or names like the options),
        and returns the decoded CallReply.

        Fields are laid out as `msgkit call` does: natural alignment, host
        order, 0 where none is given, the type filled in, variable data
        (data=b"..." or str) after the fixed part with its length set.  Ints
        for integer fields; str or bytes for char arrays; bytes or a list of
        ints for u8 arrays; a list of ints for other arrays.

        reply_size overrides the reply buffer the description asks for.  A
        non-zero status raises StatusError (check=False: returned).
        ValueError for an unknown message or field or a value out of range,
        TypeError for a value of the wrong kind, OSError(ENODATA) when the
        server publishes no description; send's errors otherwise.
        """
        number, request, size = self._encode(message, fields, more)
        status, reply = self.send(request, size if reply_size is None else reply_size, timeout)
        return self._decode(number, status, reply, check)

    async def call_async(self, message, fields=None, /, *, timeout=None, reply_size=None, check=True,
                         **more):
        """As call, awaited in an asyncio loop without blocking it."""
        number, request, size = self._encode(message, fields, more)
        status, reply = await _aio.send_async(self, request, size if reply_size is None else reply_size,
                                              timeout)
        return self._decode(number, status, reply, check)


from .server import Server  # noqa: E402  (it uses the names above)

__all__ = [name for name, value in list(globals().items())
           if not name.startswith("_") and not isinstance(value, type(_msgkit))]

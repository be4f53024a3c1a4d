# Types of the package msgkit (its compiled half included).
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, Awaitable, Callable, Optional, Union

Buffer = Union[bytes, bytearray, memoryview]
MessageData = Union[int, Buffer]  # a type alone is sent as its 16-bit header
Reply = Union[None, int, Buffer, tuple[int, Buffer]]
FieldValue = Union[int, str, Buffer, Sequence[int]]  # a request field of Connection.call

DEFAULT_REPLY_SIZE: int
GENERIC_RECEIVE_SIZE: int
IO_CONNECT: int
IO_CLOSE: int
MSG_COMPLETE: int
MSG_EVENT_FOR_DELIVERING: int
MSG_SERVICE_FIRST: int
MSG_INFO_ADMIN: int
PULSE_COMPLETE: int
PULSE_CODE_UNBLOCK: int
PULSE_CODE_DISCONNECT: int
PULSE_CODE_THREADDEATH: int
PULSE_CODE_COIDDEATH: int
PULSE_CODE_NET_ACK: int
PULSE_CODE_NET_UNBLOCK: int
PULSE_CODE_NET_DETACH: int
PULSE_CODE_MINAVAIL: int
PULSE_CODE_MAXAVAIL: int
SIGEV_NONE: int
SIGEV_SIGNAL: int
SIGEV_PULSE: int
STATUS_OK: int
STATUS_NOT_SUPPORTED: int
STATUS_NO_REPLY: int
STATUS_NOT_REGISTERED: int
NAME_SCOPE_ANY: int
NAME_SCOPE_USER: int
NAME_SCOPE_SYSTEM: int
NAME_SCOPE_REMOTE: int


class Message:
    """A message received by Channel.receive."""
    rcvid: int
    data: bytes
    replied: bool
    type: int
    pid: int
    tid: int
    uid: int
    gid: int
    node: int
    chid: int
    scoid: int
    coid: int
    flags: int
    admin: bool
    priority: int
    msglen: int
    srcmsglen: int
    dstmsglen: int
    def reply(self, status: int = 0, data: MessageData = b"") -> None: ...
    def error(self, errno: int) -> None: ...
    def read(self, size: int, offset: int = 0) -> bytes: ...
    def write(self, data: MessageData, offset: int = 0) -> int: ...
    def deliver_event(self, event: bytes, value: Optional[int] = None) -> None: ...


class Pulse:
    """A pulse received by Channel.receive."""
    code: int
    value: int
    scoid: int
    pid: int
    tid: int
    uid: int
    gid: int
    node: int
    chid: int
    coid: int
    flags: int
    admin: bool
    priority: int


class NameEntry:
    """One attached name."""
    name: str
    pid: int
    live: bool
    activatable: bool
    scope: int


class Connection:
    """A client connection to a name."""
    coid: int
    closed: bool
    name: str
    def __init__(self, name: str, timeout: Optional[float] = None) -> None: ...
    def send(self, message: MessageData, reply_size: int = ..., timeout: Optional[float] = None) -> tuple[int, bytes]: ...
    async def send_async(self, message: MessageData, reply_size: int = ..., timeout: Optional[float] = None) -> tuple[int, bytes]: ...
    def call(self, message: Union[str, int], fields: Optional[Mapping[str, FieldValue]] = None, /, *,
             timeout: Optional[float] = None, reply_size: Optional[int] = None, check: bool = True,
             **more: FieldValue) -> "CallReply": ...
    async def call_async(self, message: Union[str, int], fields: Optional[Mapping[str, FieldValue]] = None, /, *,
                         timeout: Optional[float] = None, reply_size: Optional[int] = None, check: bool = True,
                         **more: FieldValue) -> "CallReply": ...
    def describe(self, json: bool = False) -> Any: ...  # str, or with json=True a dict
    def pulse(self, code: int, value: int = 0, priority: int = -1) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Connection": ...
    def __exit__(self, *exc: object) -> None: ...


class CallReply(Mapping[str, Any]):
    """The decoded reply of Connection.call: its fields by name."""
    message: str
    status: int
    status_name: str
    rest: bytes
    def __init__(self, message: str, status: int, status_name: str,
                 fields: Sequence[tuple[str, Any]], rest: bytes = b"") -> None: ...
    def __getitem__(self, name: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __getattr__(self, name: str) -> Any: ...


class StatusError(Exception):
    """A server replied a non-zero status to Connection.call."""
    status: int
    status_name: str
    reply: CallReply
    def __init__(self, name: str, reply: CallReply) -> None: ...


class Channel:
    """A channel of this process: an attached name, or unnamed."""
    chid: int
    fd: int
    closed: bool
    name: Optional[str]
    def __init__(self, name: Optional[str] = None, *, system: bool = False,
                 interface: Optional[str] = None) -> None: ...
    def receive(self, size: int = 256) -> Union[Message, Pulse]: ...
    def try_receive(self, size: int = 256) -> Union[Message, Pulse, None]: ...
    def connect(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Channel": ...
    def __exit__(self, *exc: object) -> None: ...


Handler = Callable[[Message], Union[Reply, Awaitable[Reply]]]


class Server:
    """Serves a name with the kit's generic protocol; handlers per type."""
    channel: Channel
    receive_size: int
    running: bool
    registered: bool
    def __init__(self, name: Optional[str] = None, *, channel: Optional[Channel] = None,
                 receive_size: int = 4096, system: bool = False,
                 interface: Optional[str] = None) -> None: ...
    def handler(self, type: int, function: Optional[Handler] = None) -> Callable[[Handler], Handler]: ...
    def pulse_handler(self, code: int, function: Optional[Callable[[Pulse], None]] = None) -> Callable[..., object]: ...
    def serve(self) -> None: ...
    async def serve_async(self) -> None: ...
    def serve_one(self) -> None: ...
    def dispatch(self, got: Union[Message, Pulse], loop: object = None) -> None: ...
    def stop(self) -> None: ...
    def close(self) -> None: ...
    def deliver_event(self, value: int = 0) -> int: ...
    def __enter__(self) -> "Server": ...
    def __exit__(self, *exc: object) -> None: ...


def reply(rcvid: int, status: int = 0, data: MessageData = b"") -> None: ...
def error(rcvid: int, errno: int) -> None: ...
def read(rcvid: int, size: int, offset: int = 0) -> bytes: ...
def write(rcvid: int, data: MessageData, offset: int = 0) -> int: ...
def deliver_event(rcvid: int, event: bytes, value: Optional[int] = None) -> None: ...
def detach(id: int) -> None: ...
def send_pulse(coid: int, code: int, value: int = 0, priority: int = -1) -> None: ...
def pulse_event(coid: int, code: int, value: int = 0, priority: int = -1) -> bytes: ...
def signal_event(signo: int) -> bytes: ...
def attached(name: str) -> bool: ...
def name_list() -> list[NameEntry]: ...
def name_query(name: str) -> NameEntry: ...
def node_name(node: int) -> str: ...

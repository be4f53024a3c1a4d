# The package's numbers are the kit's, as its C++ headers define them.
import os
import re

import msgkit

SOURCE = os.environ.get("MSGKIT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def header_values(path, pattern):
    with open(os.path.join(SOURCE, path)) as header:
        text = header.read()
    return {name: int(value, 0) for name, value in re.findall(pattern, text)}


def test_generic_protocol_constants_match_the_header():
    values = header_values("server/protocol.h", r"constexpr \w+ (\w+) = (-?(?:0x)?[0-9a-fA-F]+);")
    names = {"MSG_COMPLETE": "MSG_COMPLETE", "MSG_EVENT_FOR_DELIVERING": "MSG_EVENT_FOR_DELIVERING",
             "MSG_SERVICE_FIRST": "MSG_SERVICE_FIRST", "PULSE_COMPLETE": "PULSE_COMPLETE",
             "STATUS_OK": "STATUS_OK", "STATUS_NOT_SUPPORTED": "STATUS_NOT_SUPPORTED",
             "STATUS_NO_REPLY": "STATUS_NO_REPLY", "STATUS_NOT_REGISTERED": "STATUS_NOT_REGISTERED",
             "GENERIC_RECEIVE_SIZE": "GENERIC_RECEIVE_SIZE"}
    for python, cpp in names.items():
        assert getattr(msgkit, python) == values[cpp], python


def test_platform_constants_match_the_header():
    values = header_values("platform/include/msgkit/ipc.h",
                           r"constexpr \w+ (\w+) = (-?(?:0x)?[0-9a-fA-F]+)u?;")
    for python, cpp in {"IO_CONNECT": "_IO_CONNECT", "IO_CLOSE": "_IO_CLOSE",
                        "PULSE_CODE_UNBLOCK": "_PULSE_CODE_UNBLOCK",
                        "PULSE_CODE_DISCONNECT": "_PULSE_CODE_DISCONNECT",
                        "PULSE_CODE_THREADDEATH": "_PULSE_CODE_THREADDEATH",
                        "PULSE_CODE_COIDDEATH": "_PULSE_CODE_COIDDEATH",
                        "PULSE_CODE_NET_ACK": "_PULSE_CODE_NET_ACK",
                        "PULSE_CODE_NET_UNBLOCK": "_PULSE_CODE_NET_UNBLOCK",
                        "PULSE_CODE_NET_DETACH": "_PULSE_CODE_NET_DETACH",
                        "PULSE_CODE_MINAVAIL": "_PULSE_CODE_MINAVAIL",
                        "PULSE_CODE_MAXAVAIL": "_PULSE_CODE_MAXAVAIL",
                        "SIGEV_NONE": "SIGEV_NONE", "SIGEV_SIGNAL": "SIGEV_SIGNAL",
                        "SIGEV_PULSE": "SIGEV_PULSE", "MSG_INFO_ADMIN": "MSG_INFO_ADMIN",
                        "NAME_SCOPE_ANY": "NAME_SCOPE_ANY", "NAME_SCOPE_USER": "NAME_SCOPE_USER",
                        "NAME_SCOPE_SYSTEM": "NAME_SCOPE_SYSTEM",
                        "NAME_SCOPE_REMOTE": "NAME_SCOPE_REMOTE"}.items():
        assert getattr(msgkit, python) == values[cpp], python
    assert (msgkit.IO_CONNECT, msgkit.IO_CLOSE) == (0x100, 0x116)


def test_every_public_name_has_a_docstring_and_a_stub():
    with open(os.path.join(os.path.dirname(msgkit.__file__), "__init__.pyi")) as stub:
        stubs = stub.read()
    for name in msgkit.__all__:
        thing = getattr(msgkit, name)
        if callable(thing):
            assert thing.__doc__, name
        assert re.search(rf"\b{name}\b", stubs), name

# Calls by name from the server's interface description, against the
# real sample and program servers, as `msgkit call` makes them.
import asyncio
import errno
import json
import subprocess
import threading

import pytest

import msgkit
from conftest import wait_for


def msgkit_call(*args):
    """`msgkit call --json ...`: its reply as a dict."""
    done = subprocess.run(["msgkit", "call", "--json", *args], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def sample(spawn):
    process = spawn("sample")
    wait_for("sample", process)
    return process


def test_in_out_is_what_msgkit_call_gives(sample):
    tool = msgkit_call("sample", "InOut", "value=5")
    with msgkit.Connection("sample", timeout=10) as conn:
        got = conn.call("InOut", value=5)
        assert (got.message, got.status, got.status_name) == ("InOut", tool["status"], tool["status_name"])
        assert dict(got) == tool["reply"]
        assert got.value == got["value"] == tool["reply"]["value"]
        # The same request as bytes: the type, padding, then the i32.
        status, reply = conn.send(bytes.fromhex("0303 0000") + (5).to_bytes(4, "little"), 4)
        assert (status, int.from_bytes(reply, "little", signed=True)) == (0, got.value)
        # By number, and with the fields as a mapping.
        assert dict(conn.call("0x303", {"value": -5})) == msgkit_call("sample", "InOut", "value=-5")["reply"]


def test_variable_data_each_way(sample):
    tool = msgkit_call("sample", "Vectors", "data=hello", "capacity=3")
    with msgkit.Connection("sample", timeout=10) as conn:
        got = conn.call("Vectors", data="hello", capacity=3)
        assert dict(got) == tool["reply"] == {"size": 5, "data": "oll"}
        assert got.rest == b""
        # bytes as data; the whole of it back with room for it.
        assert dict(conn.call("Vectors", data=b"abc\x00d", capacity=64)) == {"size": 5, "data": "d\x00cba"}
        # A length the data does not have: the server's errno, as send raises it.
        with pytest.raises(OSError) as failed:
            conn.call("Vectors", length=10, data="ab")
        assert failed.value.errno == errno.EINVAL

        async def both():
            return await asyncio.wait_for(conn.call_async("Vectors", data="xyz", capacity=2), 10)

        assert dict(asyncio.run(both())) == {"size": 3, "data": "zy"}


def test_bad_messages_fields_and_values_name_them(sample):
    with msgkit.Connection("sample", timeout=10) as conn:
        with pytest.raises(ValueError, match=r"no message 'Nope'.*InOut"):
            conn.call("Nope")
        with pytest.raises(ValueError, match=r"no field 'valu' in the request of InOut \(its fields: value\)"):
            conn.call("InOut", valu=5)
        with pytest.raises(ValueError, match=r"'2147483648' for i32 value of InOut"):
            conn.call("InOut", value=2**31)
        with pytest.raises(TypeError, match=r"'value' of InOut"):
            conn.call("InOut", value=b"5")
        # Nothing was sent: the connection serves on.
        assert conn.call("InOut", value=1).value == msgkit_call("sample", "InOut", "value=1")["reply"]["value"]


def test_describe_text_and_parsed(spawn):
    program = spawn("program")
    wait_for("program", program)
    with msgkit.Connection("program", timeout=10) as conn:
        tool = subprocess.run(["msgkit", "describe", "program"], capture_output=True, text=True, timeout=30)
        assert tool.returncode == 0, tool.stderr
        assert conn.describe() == tool.stdout
        parsed = conn.describe(json=True)
        assert [i["name"] for i in parsed["interfaces"]] == ["program", "server"]
        assert "Func" in [m["name"] for m in parsed["interfaces"][0]["messages"]]
        got = conn.call("Func")
        assert (got.status, got.status_name, dict(got)) == (0, "OK", {})


def test_a_server_without_description():
    server = msgkit.Server("py")
    server.handler(0x300, lambda msg: b"")
    thread = threading.Thread(target=server.serve, daemon=True)
    thread.start()
    try:
        with msgkit.Connection("py", timeout=10) as conn:
            for attempt in (lambda: conn.call("Cmd"), conn.describe):
                with pytest.raises(OSError) as missing:
                    attempt()
                assert missing.value.errno == errno.ENODATA
                assert missing.value.filename == "py"
            assert conn.send(0x300) == (0, b"")
    finally:
        server.stop()
        thread.join(10)
        server.close()
    assert not thread.is_alive()


@pytest.mark.parametrize("text, error", [
    (b"\x7fELF\x02\x01\x01\0\0\0", "line 1: byte 0x00: the description is binary, not text"),
    (b"interface py -- \xff\xfe\n", "line 1: byte 0xff is not UTF-8: the description is binary, not text"),
    (b"interface py\nmessage 0x300 M\n  request\n" + b"".join(b"    u64 a%d[65536]\n" % i for i in range(4097)),
     "line 4100: more than 4096 fields in a layout"),
])
def test_a_description_put_in_the_place_of_the_servers(name_dir, text, error):
    # Written beside the live name by someone else: refused as what it is.
    server = msgkit.Server("py")
    thread = threading.Thread(target=server.serve, daemon=True)
    thread.start()
    try:
        (name_dir / ".py.interface").write_bytes(text)
        with msgkit.Connection("py", timeout=10) as conn:
            for attempt in (conn.describe, lambda: conn.call("M")):
                with pytest.raises(ValueError) as refused:
                    attempt()
                assert type(refused.value) is ValueError, repr(refused.value)
                assert error in str(refused.value)
            assert conn.send(0x100) == (0, b"")
    finally:
        server.stop()
        thread.join(10)
        server.close()
    assert not thread.is_alive()


def test_control_characters_of_a_description_are_shown_escaped(name_dir):
    server = msgkit.Server("py")
    thread = threading.Thread(target=server.serve, daemon=True)
    thread.start()
    try:
        (name_dir / ".py.interface").write_bytes(b"interface py -- \x1b[2J\x07\rgone \xc2\x9b\n")
        with msgkit.Connection("py", timeout=10) as conn:
            assert conn.describe() == "interface py -- \\x1b[2J\\x07\\x0dgone \\xc2\\x9b\n"
            assert conn.describe(json=True)["interfaces"][0]["doc"] == "\x1b[2J\x07\rgone \x9b"
    finally:
        server.stop()
        thread.join(10)
        server.close()

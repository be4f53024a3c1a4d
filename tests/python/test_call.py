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

# A Python service that publishes its description (examples/python/twice.py),
# run as its own process: described and called by field name by the
# operator's tool and by Connection.call, as a C++ service is.
import os
import subprocess
import sys

import pytest

import msgkit
from conftest import wait_for

EXAMPLE = os.path.join(os.environ["MSGKIT_SOURCE_DIR"], "examples", "python", "twice.py")


def msgkit_tool(*args):
    return subprocess.run(["msgkit", *args], capture_output=True, text=True, timeout=30)


@pytest.fixture
def twice(spawn):
    process = spawn(sys.executable, EXAMPLE)
    wait_for("twice", process)
    yield process
    if process.poll() is None:
        msgkit_tool("stop", "twice")


def test_described_and_called_by_the_tool(twice):
    described = msgkit_tool("describe", "twice")
    assert described.returncode == 0, described.stderr
    # Its own interface first, then the generic protocol it extends.
    assert described.stdout.startswith("interface twice -- doubles a number\n")
    assert "message 0x300 Twice -- an int in, twice it out" in described.stdout
    assert "\ninterface server" in described.stdout
    called = msgkit_tool("call", "twice", "Twice", "value=21")
    assert (called.returncode, called.stdout) == (0, "value: 42\n"), called.stderr
    # The generic messages come from the generic description: Complete stops it.
    assert msgkit_tool("call", "twice", "Complete").returncode == 0
    assert twice.wait(timeout=30) == 0


def test_called_by_field_name_from_python(twice):
    with msgkit.Connection("twice", timeout=10) as conn:
        got = conn.call("Twice", value=-7)
        assert (got.message, got.status, dict(got)) == ("Twice", 0, {"value": -14})
        assert conn.describe(json=True)["interfaces"][0]["name"] == "twice"
        with pytest.raises(ValueError):
            conn.call("Twice", value=2**31)


def test_a_description_that_does_not_parse_attaches_nothing():
    with pytest.raises(ValueError, match="does not parse"):
        msgkit.Server("twice", interface="interface twice\nmessage 0x300\n")
    assert not msgkit.attached("twice")


def test_without_a_description_none_is_published():
    with msgkit.Server("plain"):
        described = msgkit_tool("describe", "plain")
        assert described.returncode != 0
        assert "publishes no interface description" in described.stderr

# Each test gets a private name directory, as the C++ end-to-end tests do,
# and the build's executables (MSGKIT_BIN) on PATH.
import os
import subprocess
import time

import pytest

import msgkit


@pytest.fixture(autouse=True)
def name_dir(tmp_path, monkeypatch):
    directory = tmp_path / "names"
    directory.mkdir(mode=0o700)
    monkeypatch.setenv("MSGKIT_NAME_DIR", str(directory))
    monkeypatch.setenv("PATH", os.environ["MSGKIT_BIN"] + os.pathsep + os.environ["PATH"])
    return directory


def wait_for(name, process=None, timeout=10.0):
    """Waits until a server answers at `name`."""
    end = time.monotonic() + timeout
    while not msgkit.attached(name):
        if process is not None and process.poll() is not None:
            raise AssertionError(f"the server of {name} ended with {process.returncode}")
        if time.monotonic() > end:
            raise AssertionError(f"no server at {name}")
        time.sleep(0.01)


@pytest.fixture
def spawn():
    """Starts an executable of the build; kills what is left at the end."""
    started = []

    def start(*args):
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        process.communicate()


def run_python(code, timeout=30):
    """Runs `code` in a fresh interpreter of this one (the same name
    directory and package); a crash or a hang there fails the test here."""
    import sys
    try:
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"the interpreter hung: {expired.stdout} {expired.stderr}")


@pytest.fixture
def server_process(spawn):
    """The kit's generic C++ server, at "server"."""
    process = spawn("server")
    wait_for("server", process)
    yield process
    if process.poll() is None:
        subprocess.run(["msgkit", "stop", "server"], capture_output=True, timeout=30)

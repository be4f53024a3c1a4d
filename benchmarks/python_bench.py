"""Round trips of the Python package beside a raw socket's, in one run.

    PYTHONPATH=out/release/python /usr/bin/python3 benchmarks/python_bench.py --bin out/release/bin

Rows, measured in interleaved repetitions (one of each in turn, so that a
busy moment of the machine falls on every row alike):
  python -> C++      a Python client's send to the kit's generic C++ server
  C++ -> python      `msgkit ping` (C++) to a msgkit.Server in Python
  python -> python   a Python client to a msgkit.Server in Python
  C++ -> C++         `msgkit ping` to the C++ server: the platform alone
  raw socket         a Python client's send/recv over a Unix SOCK_SEQPACKET
                     socket to a Python echo process: no msgkit at all
Each repetition gives the median of its round trips; the table shows the
median of those, and half the range between the fastest and slowest
repetition as the spread.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import msgkit

PY_SERVER = """
import msgkit
server = msgkit.Server("pyserver")
server.handler(0x300, lambda msg: msgkit.STATUS_OK)
server.serve()
"""

ECHO = """
import os, socket, sys
sock = socket.socket(fileno=int(sys.argv[1]))
while True:
    data = sock.recv(256)
    if not data:
        break
    sock.send(data[:4])
"""


def wait_for(name, process):
    end = time.monotonic() + 10
    while not msgkit.attached(name):
        if process.poll() is not None or time.monotonic() > end:
            raise SystemExit(f"no server at {name}")
        time.sleep(0.01)


def timed(count, trip):
    """The median of `count` round trips of `trip`, in microseconds."""
    clock = time.perf_counter_ns
    samples = []
    for _ in range(count):
        start = clock()
        trip()
        samples.append(clock() - start)
    return statistics.median(samples) / 1000


def ping(bin_dir, name, count, type):
    out = subprocess.run([os.path.join(bin_dir, "msgkit"), "--json", "ping", "-n", str(count),
                          "--type", type, name], capture_output=True, text=True, check=True).stdout
    return json.loads(out)["median_us"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="out/release/bin", help="the build's executables")
    parser.add_argument("--count", type=int, default=20000, help="round trips per repetition")
    parser.add_argument("--repeat", type=int, default=7, help="repetitions of every row")
    args = parser.parse_args()
    os.environ["MSGKIT_NAME_DIR"] = tempfile.mkdtemp(prefix="msgkit-bench-")
    cpp = subprocess.Popen([os.path.join(args.bin, "server")])
    py = subprocess.Popen([sys.executable, "-c", PY_SERVER])
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    echo = subprocess.Popen([sys.executable, "-c", ECHO, str(theirs.fileno())], pass_fds=[theirs.fileno()])
    theirs.close()
    try:
        wait_for("server", cpp)
        wait_for("pyserver", py)
        to_cpp = msgkit.Connection("server")
        to_py = msgkit.Connection("pyserver")
        header = (0x100).to_bytes(2, sys.byteorder)
        rows = {
            "python -> C++": lambda: timed(args.count, lambda: to_cpp.send(header, 64)),
            "C++ -> python": lambda: ping(args.bin, "pyserver", args.count, "0x300"),
            "python -> python": lambda: timed(args.count, lambda: to_py.send(0x300, 64)),
            "C++ -> C++": lambda: ping(args.bin, "server", args.count, "0x100"),
            "raw socket": lambda: timed(args.count, lambda: (mine.send(header), mine.recv(64))),
        }
        for measure in rows.values():
            measure()  # warm up: caches, the fast path's first exchanges
        results = {row: [] for row in rows}
        for _ in range(args.repeat):
            for row, measure in rows.items():
                results[row].append(measure())
        print(f"round trip, median of {args.repeat} repetitions of {args.count} (us)")
        for row, values in results.items():
            spread = (max(values) - min(values)) / 2
            print(f"  {row:<17} {statistics.median(values):7.2f} ± {spread:.2f}")
        to_cpp.close()
        to_py.close()
    finally:
        mine.close()
        for process in (cpp, py, echo):
            process.kill()
            process.wait()


if __name__ == "__main__":
    main()

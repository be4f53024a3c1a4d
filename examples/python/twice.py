#!/usr/bin/env python3
"""twice in Python: answers a number with twice that number, and publishes
the description that `msgkit describe twice` prints, so that
`msgkit call twice Twice value=21` and Connection.call work by field name.

    python3 twice.py &                 # serves "twice" until stopped
    msgkit call twice Twice value=21   # value: 42
    msgkit stop twice
"""
import struct
import sys

import msgkit

MSG_TWICE = msgkit.MSG_SERVICE_FIRST

# The same description as the C++ service's (examples/twice/twice.interface),
# without the header: there is no C++ struct to check it against.
INTERFACE = """\
interface twice -- doubles a number
extends server

message 0x300 Twice -- an int in, twice it out
  request
    i32 value -- the number to double
  reply
    i32 value -- twice the number
  status 0 OK
"""


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "twice"
    server = msgkit.Server(name, interface=INTERFACE)

    @server.handler(MSG_TWICE)
    def twice(msg):
        # The type, two bytes of padding, then the i32.
        (value,) = struct.unpack_from("=i", msg.data.ljust(8, b"\0"), 4)
        return struct.pack("=i", 2 * value)

    server.serve()


if __name__ == "__main__":
    main()

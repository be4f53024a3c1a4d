"""The sample protocol served in Python with msgkit.Server.

Run as a program it serves "sample" until stopped: with --async from an
asyncio loop (MSG_DELAYED then answered by a coroutine, the loop serving
others meanwhile)."""
import asyncio
import struct
import sys

import msgkit

MSG_CMD, MSG_IN, MSG_OUT, MSG_IN_OUT, MSG_DELAYED, MSG_VECTORS = range(0x300, 0x306)
PULSE_PULSE = 17


def sample_server(delayed=None, name="sample"):
    server = msgkit.Server(name)
    state = {"value": 0, "pulses": [], "gone": []}
    server.state = state
    server.handler(MSG_CMD, lambda msg: msgkit.STATUS_OK)

    @server.handler(MSG_IN)
    def store(msg):
        state["value"] = struct.unpack_from("=i", msg.data, 4)[0]

    server.handler(MSG_OUT, lambda msg: struct.pack("=i", state["value"]))
    server.handler(MSG_IN_OUT, lambda msg: struct.pack("=i", 10 * struct.unpack_from("=i", msg.data, 4)[0]))
    if delayed is not None:
        server.handler(MSG_DELAYED, delayed)

    @server.handler(MSG_VECTORS)
    def vectors(msg):
        length, capacity = struct.unpack_from("=ii", msg.data, 4)
        data = msg.read(length, 12)
        return struct.pack("=i", length) + data.upper()[:capacity]

    @server.pulse_handler(PULSE_PULSE)
    def pulse(p):
        state["value"] = p.value
        state["pulses"].append(p.value)

    server.pulse_handler(msgkit.PULSE_CODE_DISCONNECT, lambda p: state["gone"].append(p.scoid))
    return server


async def later(msg):
    # The reply after the loop went round: other clients are served meanwhile.
    await asyncio.sleep(0.001)
    return struct.pack("=i", struct.unpack_from("=i", msg.data, 4)[0] + 7)


if __name__ == "__main__":
    if "--async" in sys.argv:
        asyncio.run(sample_server(later).serve_async())
    else:
        sample_server(lambda msg: struct.pack("=i", struct.unpack_from("=i", msg.data, 4)[0] + 7)).serve()

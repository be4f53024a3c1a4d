"""msgkit.Server: a server of the kit's generic protocol in Python.

It answers what every kit server answers, as the kit's C++ servers do:

- the platform's connect (IO_CONNECT) and close (IO_CLOSE): status 0;
- the stop message (MSG_COMPLETE): status 0, and the server stops; from a
  sender that is no administrator (Message.admin) it fails with EPERM;
- the stop pulse (PULSE_COMPLETE): the server stops (dropped from one
  that is no administrator);
- an event registration (MSG_EVENT_FOR_DELIVERING): kept for
  deliver_event, status 0; one of another user while that user's client
  holds the registration and lives fails with EBUSY, unless an
  administrator sent it;
- the disconnect pulse: the client's scoid is released; the unblock pulse
  and the platform's other codes: nothing;
- any other type: STATUS_NOT_SUPPORTED, with a warning.

Handlers registered per message type or pulse code come first.
"""
import errno
import logging
import os
import struct
import sys
import threading

from . import _msgkit, aio

log = logging.getLogger("msgkit.server")

_NONE_EVENT = struct.pack("=iiihh", _msgkit.SIGEV_NONE, 0, 0, 0, 0)
_PLATFORM_CODES = {
    _msgkit.PULSE_CODE_UNBLOCK, _msgkit.PULSE_CODE_THREADDEATH, _msgkit.PULSE_CODE_COIDDEATH,
    _msgkit.PULSE_CODE_NET_ACK, _msgkit.PULSE_CODE_NET_UNBLOCK, _msgkit.PULSE_CODE_NET_DETACH,
}


def _shown(value):
    """A handler's result for the log, short whatever it is."""
    try:
        text = repr(value)
    except Exception:
        text = object.__repr__(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _with_generic(interface):
    """The description a Server publishes: the service's own, then the
    generic protocol's when it extends it and does not bring it along."""
    if interface is None:
        return None
    words = [line.split() for line in interface.splitlines()]
    extends = any(w[:1] == ["extends"] and "server" in w[1:] for w in words)
    has_server = any(w[:2] == ["interface", "server"] for w in words)
    if not extends or has_server:
        return interface
    return interface.rstrip("\n") + "\n\n" + _msgkit.GENERIC_INTERFACE


class Server:
    """Serves a name (or a given Channel) with the kit's generic protocol.

    A message handler takes the Message and returns what the reply is:
    None or an int (the status, no data), bytes (status 0 and the data), a
    (status, bytes) pair, or STATUS_NO_REPLY when it answers the message
    itself later (Message.reply, .error).  One that answered already
    returns anything.  An OSError it raises answers with its errno; any
    other exception answers EIO and is logged, as does a return value no
    reply can be made of.  Under serve_async a handler may be a coroutine
    function: the loop goes on meanwhile and the message is answered when
    it returns.  A pulse handler takes the Pulse; its exception is logged.

    `interface` is the service's description (docs/interfaces.md), which
    the name publishes for `msgkit describe` and `call` and for
    Connection.call; one that `extends server` gets the generic protocol's
    description appended, as the kit's C++ servers publish it.
    """

    def __init__(self, name=None, *, channel=None, receive_size=4096, system=False, interface=None):
        if channel is None:
            channel = _msgkit.Channel(name, system=system, interface=_with_generic(interface))
        self.channel = channel
        self.receive_size = max(int(receive_size), _msgkit.GENERIC_RECEIVE_SIZE)
        self.running = False
        self._handlers = {}
        self._pulse_handlers = {}
        self._self_coid = channel.connect()  # for stop() to wake the receive
        self._registered = 0                 # receive id of the registration; 0: none
        self._registered_uid = 0
        self._event = None
        self._told = []
        self._tasks = set()
        self._wake = None  # set while serve_async waits

    # -- registering ------------------------------------------------------

    def handler(self, type, function=None):
        """Registers `function` for messages of `type`; a decorator without it."""
        def register(function):
            self._handlers[int(type)] = function
            return function
        return register if function is None else register(function)

    def pulse_handler(self, code, function=None):
        """Registers `function` for pulses of `code` (after the generic
        handling of the platform's codes); a decorator without it."""
        def register(function):
            self._pulse_handlers[int(code)] = function
            return function
        return register if function is None else register(function)

    # -- serving ----------------------------------------------------------

    def serve(self):
        """Receives and dispatches until the server is stopped (the stop
        message or pulse, or stop()); then detaches the name, as the kit's
        C++ servers do, so that clients still connected see it go."""
        self.running = True
        try:
            while self.running:
                try:
                    got = self.channel.receive(self.receive_size)
                except OSError:
                    if self.channel.closed:
                        return  # close() from another thread
                    raise
                self.dispatch(got)
        finally:
            self.close()

    async def serve_async(self):
        """As serve, from the running asyncio loop."""
        self.running = True
        try:
            await aio.serve(self)
        finally:
            self.close()

    def serve_one(self):
        """Receives and dispatches one message or pulse."""
        self.dispatch(self.channel.receive(self.receive_size))

    def stop(self):
        """Stops serve or serve_async, from any thread (or a signal handler)."""
        self.running = False
        try:
            # The stop pulse to oneself wakes the receive, which then sees
            # running off; one's own connection sends as an administrator.
            _msgkit.send_pulse(self._self_coid, _msgkit.PULSE_COMPLETE, 0)
        except OSError:
            pass  # closed already: nothing waits

    def close(self):
        """Stops and detaches the name."""
        self.running = False
        wake, self._wake = self._wake, None
        if wake is not None:
            wake()  # serve_async waits on the descriptor that goes now
        if self._self_coid != -1:
            try:
                _msgkit.detach(self._self_coid)
            except OSError:
                pass
            self._self_coid = -1
        self.channel.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- events -----------------------------------------------------------

    @property
    def registered(self):
        """Whether a client's event registration stands."""
        return self._registered != 0

    def deliver_event(self, value=0):
        """Delivers the registered event with `value`: STATUS_OK, or
        STATUS_NOT_REGISTERED when no client registered one.  OSError when
        the delivery fails (ESRCH: the client is gone)."""
        if self._registered == 0:
            return _msgkit.STATUS_NOT_REGISTERED
        _msgkit.deliver_event(self._registered, self._event, value)
        return _msgkit.STATUS_OK

    # -- dispatch ---------------------------------------------------------

    def dispatch(self, got, loop=None):
        """Handles one received Message or Pulse (a coroutine handler's
        answer is left to `loop`)."""
        if isinstance(got, _msgkit.Pulse):
            self._pulse(got)
            return
        function = self._handlers.get(got.type)
        if function is None:
            self._generic(got)
            return
        try:
            result = function(got)
            if hasattr(result, "__await__"):
                if loop is None:
                    result.close()
                    raise TypeError(f"the handler of type {got.type:#x} is a coroutine: serve it with serve_async")
                task = loop.create_task(self._finish(got, result))
                self._tasks.add(task)
                task.add_done_callback(self._tasks.discard)
                return
        except BaseException as failure:
            self._failed(got, failure)
            return
        self._answer(got, result)

    async def _finish(self, msg, coroutine):
        try:
            result = await coroutine
        except BaseException as failure:
            self._failed(msg, failure)
            return
        self._answer(msg, result)

    def _answer(self, msg, result):
        if msg.replied or (isinstance(result, int) and result == _msgkit.STATUS_NO_REPLY):
            return
        try:
            if result is None:
                status, data = _msgkit.STATUS_OK, b""
            elif isinstance(result, int):
                status, data = result, b""
            elif isinstance(result, tuple):
                status, data = result
            else:
                status, data = _msgkit.STATUS_OK, result
            msg.reply(status, data)
        except OSError as failure:
            log.warning("MsgReply error: %s", failure)  # the sender is gone
        except (TypeError, ValueError, OverflowError) as failure:
            # A value the reply cannot be made of: the handler's fault,
            # not the server's, which answers EIO and serves on.
            log.error("handler of type %#x returned %s, which is no reply: %s",
                      msg.type, _shown(result), failure)
            if not msg.replied:
                try:
                    msg.error(errno.EIO)
                except OSError:
                    pass

    def _failed(self, msg, failure):
        if isinstance(failure, OSError) and failure.errno:
            code = failure.errno
        else:
            code = errno.EIO
            log.error("handler of type %#x failed", msg.type, exc_info=failure)
        if not msg.replied:
            try:
                msg.error(code)
            except OSError:
                pass
        if not isinstance(failure, Exception):
            raise failure  # KeyboardInterrupt, SystemExit

    def _generic(self, msg):
        type = msg.type
        if type in (_msgkit.IO_CONNECT, _msgkit.IO_CLOSE):
            self._answer(msg, _msgkit.STATUS_OK)
        elif type == _msgkit.MSG_COMPLETE:
            if not msg.admin:
                self._refused("stop message", msg)
                msg.error(errno.EPERM)
                return
            self.running = False
            self._answer(msg, _msgkit.STATUS_OK)
        elif type == _msgkit.MSG_EVENT_FOR_DELIVERING:
            if not self._may_register(msg):
                self._refused("registration", msg)
                msg.error(errno.EBUSY)
                return
            # A short registration reads zeros past its end, as in C++.
            self._event = msg.data[4:20].ljust(16, b"\0")
            self._registered = msg.rcvid
            self._registered_uid = msg.uid
            self._answer(msg, _msgkit.STATUS_OK)
        else:
            log.warning("unsupported command type=%d", type)
            self._answer(msg, _msgkit.STATUS_NOT_SUPPORTED)

    def _may_register(self, msg):
        if self._registered == 0 or msg.admin or msg.uid == self._registered_uid:
            return True
        try:
            _msgkit.deliver_event(self._registered, _NONE_EVENT)
        except OSError:
            return True  # that client is gone
        return False

    def _refused(self, what, sender):
        who = (what, sender.pid, sender.uid)
        if who in self._told:
            return
        if len(self._told) >= 256:
            del self._told[0]
        self._told.append(who)
        if what == "registration":
            log.warning("refused an event registration from pid %d (uid %d, gid %d): the client of "
                        "uid %d holds it", sender.pid, sender.uid, sender.gid, self._registered_uid)
        else:
            log.warning("%s from pid %d (uid %d, gid %d): not an administrator of this server",
                        "refused a stop message" if what == "stop message" else "dropped a stop pulse",
                        sender.pid, sender.uid, sender.gid)

    def _pulse(self, pulse):
        code = pulse.code
        if code == _msgkit.PULSE_CODE_DISCONNECT:
            try:
                _msgkit.detach(pulse.scoid)
            except OSError:
                pass
        function = self._pulse_handlers.get(code)
        if function is not None:
            try:
                function(pulse)
            except Exception:  # nobody to answer: logged, and the server serves on
                log.error("pulse handler of code %d failed", code, exc_info=True)
        elif code == _msgkit.PULSE_COMPLETE:
            if pulse.admin:
                self.running = False
            else:
                self._refused("stop pulse", pulse)
        elif code not in _PLATFORM_CODES and code != _msgkit.PULSE_CODE_DISCONNECT:
            log.warning("unsupported pulse code=%d", code)


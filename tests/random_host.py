"""A randomized hostile host for the push-notification manager.

One seed drives managers through the bindings with a scripted host (task
executor, HTTP client, network and metrics delegates) and a scripted push
service, in one process and without network. The service answers requests in
random legal orders, some of them inside `Execute`, and refuses, resets,
drains, times out and fails with 401 and 500. From inside random calls kobal
makes into the host, the host drops the manager or calls `Restart`,
`PurgeAuthData`, `Start` or `SubscribeToMyVessa`, nested up to two deep. In
some runs any call kobal makes into the host (a delegate method, a callback
of `Start`, a purge or a subscription, `RecordAssertionId`, `ScheduleWork`)
raises now and then, once the host has done its part of the call. Some
runs give the manager temporaries as delegates, and a few of those then empty
the manager's instance attributes and collect. The host's executor moves
kobal's steady clock, so backoff delays, token-bucket windows and connection
ages pass without sleeping. Every run ends with a calm phase in which the
service behaves well.

After every step the run checks:

- nothing reaches the host from a manager after the host dropped it
  ("after-drop"). A drop made inside the host's own call on the manager
  takes effect when that call returns; until then the manager may still call
  the host. What the host still holds of a dropped manager (closures, request
  delegates, the network-status callable) is called now and then: it does
  nothing;
- at most one downstream request is live and not asked to cancel, and none
  once the host purged ("downstream");
- at most one retry is pending. The executor cannot withdraw a task, so only
  tasks that send requests count: two tasks of one run pending at the same
  time never both send requests of the connection path, or both an
  unregistration ("retry-overlap"); a task posted before the host started a
  new run sends none of the connection path ("retry-stale"); after the
  failure callback, nothing of that run sends one ("after-failure");
- no callback is called twice, and the failure callback at most once per run
  ("callback-twice"); a connection result of an earlier run never reaches the
  host ("stale-status");
- a host's exception comes back out of its innermost call into kobal, and
  nothing else does ("raised");
- a started run whose failure callback has not come always has something
  under way: a request of the connection path, a pending task, or a retry
  waiting for the network ("silent-stop");
- a purge superseded by a later `Start`, `Restart` or `PurgeAuthData` has
  called back, or something is still under way that can end it; by the end,
  every purge and subscription has called back ("no-callback");
- after the calm phase, a connection is live whenever the last `Start` or
  `Restart` came after the last purge and the run did not fail ("no-connection").

Run as a script for many seeds; each batch runs in a child process, so that a
crash (or a sanitizer's report) names its seed:

    PYTHONPATH=build/python:tests /usr/bin/python3 tests/random_host.py --seeds 0:1000
    PYTHONPATH=build/python:tests /usr/bin/python3 tests/random_host.py --seed 17 --trace
"""

import argparse
import atexit
import ctypes
import gc
import json
import os
import random
import subprocess
import sys
import time
import traceback
import weakref

import kobal
from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.invalidations_proto import TolmImplementationType
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

STREAM_BASE = "https://stream.example"
CONN_BASE = "https://conn.example"
CHECKIN_BASE = "https://checkin.example"
REG_BASE = "https://reg.example"
PIROU_BASE = "https://pirou.example"

DOWNSTREAM = ("bind", "connect")
CONNECTION_PATH = ("subscribe", "checkin", "register", "bind", "connect")
PURGE_PATH = ("unregister",)

TRANSPORT_FAILURES = (Status.NETWORK_TRANSPORT_ERROR, Status.TIMEOUT_EXCEEDED,
                      Status.UNAVAILABLE_WHILE_OFFLINE)


# ---- Process-wide: kobal's log lines and its steady clock ---------------------------------

class _LogSink(InstrumentationProvider):
    """Hands kobal's lines to the run under way: a log line is a call into
    the host like any other."""

    def __init__(self):
        super().__init__()
        self.lines = None

    def Log(self, log_level, line):
        if self.lines is not None:
            self.lines.log(line.decode("utf-8", "replace") if isinstance(line, bytes)
                           else line)

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass


class VirtualClock:
    """kobal's steady clock, moved by the host's executor: a task due in 8 s
    runs after 8 s of kobal's time, so token-bucket windows and connection
    ages pass as the host's time does, without sleeping."""

    _SYMBOL = "_ZN5kobal8platform24SetSteadyClockForTestingEPFlvE"

    def __init__(self):
        self.ns = 10 ** 12
        self._read = ctypes.CFUNCTYPE(ctypes.c_int64)(lambda: self.ns)
        library = ctypes.CDLL(kobal.__file__)
        setter = getattr(library, self._SYMBOL)
        setter.argtypes = [ctypes.c_void_p]
        setter(ctypes.cast(self._read, ctypes.c_void_p))
        # The kernel's clock again before the interpreter goes away.
        atexit.register(setter, None)

    def advance_ms(self, ms):
        self.ns += int(ms) * 1000000


_process = {}


def _install(trace):
    """Once per process: the log sink (kobal takes one provider per process)
    and the virtual clock."""
    if not _process:
        sink = _LogSink()
        Instrumentation.Initialize(sink)
        # Every run logs INFO: the host acts and raises inside log lines.
        Logger.SetSeverity(LogLevel.kInfo)
        _process["sink"] = sink
        _process["clock"] = VirtualClock()
        # What goes to sys.unraisablehook reaches the run under way.
        previous = sys.unraisablehook

        def hook(report):
            run = _process.get("run")
            if run is not None and isinstance(report.exc_value, HostRaise):
                run.seen(report.exc_value, "unraisable")
            else:
                previous(report)
        sys.unraisablehook = hook
    return _process["sink"], _process["clock"]


# ---- Wire helpers ------------------------------------------------------------------

def _varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _field(number, payload):
    """A length-delimited protobuf field."""
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def stream_frame(message):
    """One frame of the stream transport carrying `message` (a dict)."""
    value = json.dumps([[0, [message]]]).encode()
    return str(len(value)).encode() + b"\n" + value


def stream_body(message_id, topic, version):
    """One StreamBody record of the connection transport with one message."""
    entry = _field(1, b"version") + _field(2, version.encode())
    message = (_field(1, message_id.encode()) + _field(4, entry) + _field(6, topic.encode()))
    return _field(1, _field(1, message))


# ---- Bookkeeping ---------------------------------------------------------------------

class Violation(Exception):
    pass


class HostRaise(Exception):
    """What the host raises from a call kobal makes into it; `origin` is the
    host's innermost call into kobal at the time, out of which it must come
    (or, when that call already raises an earlier one, through
    sys.unraisablehook). The host sees each one exactly once."""

    def __init__(self, what, origin):
        super().__init__(what)
        self.origin = origin
        self.seen = []


class Task:
    __slots__ = ("id", "rec", "closure", "due", "where", "epoch", "posted", "ran", "sends")

    def __init__(self, id, rec, closure, due, where, epoch, posted):
        self.id = id
        self.rec = rec
        self.closure = closure
        self.due = due
        self.where = where
        self.epoch = epoch
        self.posted = posted
        self.ran = None
        self.sends = []


class Exchange:
    __slots__ = ("id", "rec", "kind", "url", "delegate", "epoch", "code", "completed", "body",
                 "messages", "raised")

    def __init__(self, id, rec, kind, url, delegate, epoch, body):
        self.id = id
        self.rec = rec
        self.kind = kind
        self.url = url
        self.delegate = delegate
        self.epoch = epoch
        self.code = None
        self.completed = False
        self.body = body
        self.messages = 0
        # Its Execute raised: kobal ends it and ignores the host's answers.
        self.raised = False

    def cancel_asked(self):
        return self.delegate.ShouldCancelRequest()

    def __repr__(self):
        return "%s#%d" % (self.kind, self.id)


class Origin:
    """One call of the host into kobal; requests sent from inside it (not from
    inside a nested call) are its own."""
    __slots__ = ("kind", "rec", "task", "sends", "exchange", "result", "raised")

    def __init__(self, kind, rec, task=None, exchange=None):
        self.kind = kind
        self.rec = rec
        self.task = task
        self.exchange = exchange
        self.sends = []
        self.result = None
        self.raised = False


class Op:
    """A purge or subscription, waiting for its one callback."""
    __slots__ = ("kind", "id", "rec", "calls", "superseded_at")

    def __init__(self, kind, id, rec):
        self.kind = kind
        self.id = id
        self.rec = rec
        self.calls = []
        # The step at which a later Start, Restart or purge superseded it.
        self.superseded_at = None


class ManagerRecord:
    """One manager and what the host knows of it."""

    def __init__(self, index):
        self.index = index
        self.mgr = None
        self.weak = None
        self.keep = []
        self.dropped = False
        self.started = False
        self.epoch = 0
        self.last_op = None
        self.failed_epoch = None
        self.online = True
        self.listeners = []
        self.tasks = []
        self.exchanges = []
        self.ops = []
        self.auth = []

    def alive(self):
        return not self.dropped

    def __repr__(self):
        return "m%d" % self.index


# ---- The scripted host -----------------------------------------------------------------

class Executor(TaskExecutor):
    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.rec = rec

    def ScheduleWork(self, delay_ms, location, closure):
        self.run.host_call(self.rec, "ScheduleWork", lambda: self.run.post(
            self.rec, delay_ms, location, closure))


class Client(HttpClient):
    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.rec = rec

    def Execute(self, request_context, delegate):
        sent = []
        try:
            self.run.host_call(self.rec, "Execute", lambda: sent.append(self.run.execute(
                self.rec, request_context, delegate)))
        except HostRaise:
            if sent:
                sent[0].raised = True
            raise


class Network(NetworkDelegate):
    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.rec = rec

    def IsOnline(self):
        result = []
        self.run.host_call(self.rec, "IsOnline", lambda: result.append(self.rec.online))
        return result[0] if result else True

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        self.run.host_call(self.rec, "RecordBrascoHttpError(%d)" % http_code, None)

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        self.run.host_call(self.rec, "RecordBrascoConnectionTimeout", None)

    def ListenForNetworkStatusChange(self, callback):
        def listen():
            self.rec.listeners.append(callback)
            callback(self.rec.online)
        self.run.host_call(self.rec, "ListenForNetworkStatusChange", listen, reenter=False)


class Metrics(MetricsDelegate):
    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.rec = rec

    def RecordAssertionId(self, id):
        # An operation asked for from in here is the later one: the one whose
        # check failed gives way to it.
        self.run.host_call(self.rec, "RecordAssertionId(%#x)" % id, None)


class Run:
    """One seed."""

    MAX_DEPTH = 2

    def __init__(self, seed, steps=None, trace=False):
        self.seed = seed
        self.rng = random.Random(seed)
        rng = self.rng
        self.transport = rng.choice(["stream", "connection"])
        self.steps = rng.randint(40, 160)
        if steps is not None:
            # Fewer steps run the same beginning: the shortest that still
            # fails shows the least a failure needs.
            self.steps = min(steps, self.steps)
        self.temporaries = rng.random() < 0.4
        self.clear_attrs = self.temporaries and rng.random() < 0.1
        self.reenter_p = rng.choice([0.03, 0.1, 0.25])
        self.execute_answer_p = rng.choice([0.0, 0.15, 0.4])
        self.drop_weight = rng.choice([0.0, 0.3, 1.0])
        # How often a call out of kobal into the host raises, once the host
        # has done its part of the call (an executor has taken the task, a
        # client the request, a callback its status).
        self.raise_p = rng.choice([0.0, 0.0, 0.02, 0.08])
        self.trace_on = trace
        self.events = []
        self.violations = []
        self.harness_errors = []
        self.recs = []
        self.sink, self.clock = _install(trace)
        self.seq = 0
        self.ids = 0
        self.depth = 0
        self.origins = []
        self.calm = False
        self.step_no = 0
        self.pending_drop_calls = 0
        self.raises = []

    def now(self):
        return self.clock.ns // 1000000

    # ---- tracing and failures

    def note(self, text):
        line = "%4d %s%s" % (self.step_no, "  " * len(self.origins), text)
        if self.trace_on:
            # At once: a crash must not take the trace with it.
            print(line, flush=True)
        else:
            self.events.append(line)

    def violate(self, invariant, detail):
        self.violations.append((self.step_no, invariant, detail))
        self.note("!! %s: %s" % (invariant, detail))

    def next_id(self):
        self.ids += 1
        return self.ids

    def tick(self):
        self.seq += 1
        return self.seq

    # ---- calls of kobal into the host

    def host_call(self, rec, what, body, reenter=True):
        """Every host method and callback comes here: it checks the drop,
        runs the host's own work and sometimes calls back into the manager."""
        self.note("<- %s %s" % (rec, what))
        if rec.dropped:
            if rec.weak is not None and rec.weak() is not None:
                # Dropped inside the host's own call on the manager, which
                # keeps it until it returns: it may still call the host.
                self.pending_drop_calls += 1
            else:
                self.violate("after-drop", "%s reached the host after the drop" % what)
        try:
            if body is not None:
                body()
            # Not while the manager is being built: the host has none yet.
            if reenter and rec.mgr is not None and not self.calm:
                self.maybe_reenter(rec)
        except Exception:
            self.harness_errors.append(traceback.format_exc())
        if (reenter and rec.mgr is not None and not rec.dropped and not self.calm
                and self.origins and self.rng.random() < self.raise_p):
            self.raise_now(what)

    def raise_now(self, what):
        self.note("   %s raises" % what)
        e = HostRaise(what, self.origins[-1])
        self.raises.append(e)
        raise e

    def seen(self, e, where):
        e.seen.append(where)
        if len(e.seen) > 1:
            self.violate("raised", "%s seen %d times: %s" % (e, len(e.seen), e.seen))

    def log(self, line):
        """A log line of kobal: the host records it, and acts or raises inside
        it now and then, as inside any call kobal makes."""
        self.note("   | " + line.split(" ", 1)[-1])
        live = [r for r in self.recs if r.mgr is not None and not r.dropped]
        if self.calm or not live or not self.origins:
            return
        rec = live[-1]
        try:
            self.maybe_reenter(rec)
        except Exception:
            self.harness_errors.append(traceback.format_exc())
        if self.rng.random() < self.raise_p:
            self.raise_now("Log")

    def post(self, rec, delay_ms, location, closure):
        task = Task(self.next_id(), rec, closure, self.now() + delay_ms, location.ToString(),
                    rec.epoch, self.tick())
        rec.tasks.append(task)
        self.note("   task#%d +%dms %s" % (task.id, delay_ms, task.where.rsplit(":", 1)[-1]))

    def classify(self, url, body):
        if url.startswith(STREAM_BASE + "/wendle/connect/subscribe"):
            return "subscribe"
        if url.startswith(STREAM_BASE + "/wendle/connect/bind"):
            return "bind"
        if url.startswith(STREAM_BASE + "/wendle/connect/ack"):
            return "ack"
        if url.startswith(CHECKIN_BASE):
            return "checkin"
        if url.startswith(REG_BASE):
            return "unregister" if b"&delete=1" in body else "register"
        if url.startswith(CONN_BASE + "/v1alpha1:connectDownstream"):
            return "connect"
        if url.startswith(CONN_BASE + "/v1alpha1:ack"):
            return "ack"
        if url.startswith(PIROU_BASE):
            return "pirou"
        raise AssertionError("unknown request " + url)

    def execute(self, rec, request, delegate):
        body = b""
        if request.has_body_data_sender:
            count, body = delegate.OnRequestDataRequested(max(request.request_body_size, 0))
        kind = self.classify(request.url, body)
        x = Exchange(self.next_id(), rec, kind, request.url, delegate, rec.epoch, body)
        rec.exchanges.append(x)
        self.note("   sent %r (epoch %d)" % (x, rec.epoch))
        if self.origins:
            self.origins[-1].sends.append((x, rec.epoch))
        if rec.failed_epoch == rec.epoch and kind in CONNECTION_PATH:
            self.violate("after-failure", "%r sent after the failure callback of the run" % x)
        if kind == "ack":
            flying = [a for a in rec.exchanges
                      if a.kind == "ack" and a is not x and not a.completed and not a.raised]
            if flying:
                self.violate("ack-in-flight", "%r sent while %r is in flight" % (x, flying))
        # A host that has dropped the manager answers nothing more.
        if (not self.calm and not rec.dropped and self.depth < self.MAX_DEPTH
                and self.rng.random() < self.execute_answer_p):
            for _ in range(self.rng.randint(1, 3)):
                if x.completed:
                    break
                self.nested(lambda: self.answer(x), "answer", rec, exchange=x)
        return x

    # ---- callbacks handed to the manager

    def start_callbacks(self, rec):
        def on_connection(status, auth_data):
            def body():
                rec.auth.append(auth_data)
                if len(rec.auth) > 4:
                    rec.auth.pop(0)
                origin = self.origins[-1] if self.origins else None
                if (origin is not None and origin.exchange is not None
                        and origin.exchange.rec is rec and origin.exchange.kind in DOWNSTREAM
                        and origin.exchange.epoch != rec.epoch):
                    self.violate("stale-status", "%s of %r (epoch %d) reached the host in "
                                 "epoch %d" % (status, origin.exchange, origin.exchange.epoch,
                                               rec.epoch))
            self.host_call(rec, "on_connection(%s)" % status.name, body)

        def on_notification(topic, change_log):
            self.host_call(rec, "on_notification(%d)" % change_log, None)

        def on_failure(status):
            def body():
                if rec.failed_epoch == rec.epoch:
                    self.violate("callback-twice", "failure callback twice in epoch %d"
                                 % rec.epoch)
                rec.failed_epoch = rec.epoch
            self.host_call(rec, "on_failure(%s)" % status.name, body)

        return on_connection, on_notification, on_failure

    def op_callback(self, op):
        def callback(status):
            def body():
                op.calls.append(status)
                if len(op.calls) > 1:
                    self.violate("callback-twice", "%s#%d called back %s" % (
                        op.kind, op.id, [s.name for s in op.calls]))
            self.host_call(op.rec, "%s#%d(%s)" % (op.kind, op.id, status.name), body)
        return callback

    # ---- host operations on the manager

    def auth_choice(self, rec):
        if rec.auth and self.rng.random() < 0.6:
            return self.rng.choice(rec.auth)
        return TolmAuthData()

    def operate(self, rec, name):
        """Calls `name` on the manager of `rec`."""
        if rec.dropped:
            return
        rng = self.rng
        if name == "drop":
            self.drop(rec)
            return
        if name == "Restart" and not rec.started:
            name = "Start"
        if name in ("Start", "Restart", "PurgeAuthData"):
            for op in rec.ops:
                if op.kind == "purge" and not op.calls and op.superseded_at is None:
                    op.superseded_at = self.step_no
        if name == "Start":
            auth = self.auth_choice(rec)
            retries = rng.choice([-1, -1, 0, 1, 3])
            rec.epoch += 1
            rec.last_op = "start"
            rec.started = True
            self.note("-> %s Start(retries=%d, %s) epoch %d" % (
                rec, retries, "reuse" if auth.token.value() else "empty", rec.epoch))
            rec.mgr.Start(auth, retries, *self.start_callbacks(rec))
        elif name == "Restart":
            rec.epoch += 1
            rec.last_op = "restart"
            self.note("-> %s Restart epoch %d" % (rec, rec.epoch))
            rec.mgr.Restart()
        elif name == "PurgeAuthData":
            auth = self.auth_choice(rec)
            op = Op("purge", self.next_id(), rec)
            rec.ops.append(op)
            rec.epoch += 1
            rec.last_op = "purge"
            retries = rng.choice([-1, 0, 2])
            self.note("-> %s PurgeAuthData#%d(retries=%d) epoch %d" % (
                rec, op.id, retries, rec.epoch))
            rec.mgr.PurgeAuthData(auth, retries, self.op_callback(op))
        elif name == "SubscribeToMyVessa":
            op = Op("subscribe", self.next_id(), rec)
            rec.ops.append(op)
            self.note("-> %s SubscribeToMyVessa#%d" % (rec, op.id))
            rec.mgr.SubscribeToMyVessa("access-token", "subscriber-%d" % op.id,
                                       self.op_callback(op))

    def drop(self, rec):
        """The host's shutdown: its requests, closures and network reports
        stop, then it lets the manager go. What it still holds is kept aside
        to be poked later: it must do nothing."""
        self.note("-> %s drop" % rec)
        rec.dropped = True
        rec.mgr = None
        rec.keep = []

    def maybe_reenter(self, rec):
        if self.depth >= self.MAX_DEPTH or self.rng.random() >= self.reenter_p:
            return
        weights = {"Restart": 3, "PurgeAuthData": 3, "Start": 2, "SubscribeToMyVessa": 2,
                   "drop": self.drop_weight}
        name = self.rng.choices(list(weights), list(weights.values()))[0]
        self.nested(lambda: self.operate(rec, name), "op", rec)

    def nested(self, action, kind, rec, task=None, exchange=None, top=False):
        """Runs `action`, a call of the host into kobal; from inside a call
        kobal makes into the host, it is nested (at most MAX_DEPTH deep)."""
        depth = 0 if top else 1
        self.depth += depth
        origin = Origin(kind, rec, task, exchange)
        self.origins.append(origin)
        try:
            origin.result = action()
        except HostRaise as e:
            # The host's own exception, out of its innermost call into kobal.
            self.seen(e, kind)
            if e.origin is not origin:
                self.violate("raised", "%s raised inside another call came out of %s"
                             % (e, kind))
            else:
                self.note("   (%s came back out of %s)" % (e, kind))
                origin.raised = True
        except Exception as e:
            self.violate("raised", "%s raised into the host: %r" % (kind, e))
        finally:
            self.origins.pop()
            self.depth -= depth
        return origin

    # ---- the scripted service

    def pick_failure(self, rec):
        if not rec.online and self.rng.random() < 0.7:
            return Status.UNAVAILABLE_WHILE_OFFLINE
        return self.rng.choice(TRANSPORT_FAILURES + (Status.CANCELLED,) * (
            1 if self.rng.random() < 0.2 else 0))

    def good_reply(self, x):
        n = x.id
        if x.kind == "subscribe":
            return 200, json.dumps({"token": "tok:%d/x" % n}).encode()
        if x.kind == "checkin":
            return 200, json.dumps({"mobrix_id": str(4000000000000000000 + n),
                                    "security_token": str(10 ** 18 + n),
                                    "version_info": "v%d" % n}).encode()
        if x.kind == "register":
            return 200, b"token=ctok-%d" % n
        if x.kind == "unregister":
            return 200, b"token=gone"
        if x.kind == "ack":
            return 200, b"{}" if self.transport == "stream" else b""
        if x.kind == "pirou":
            return 200, b"{}"
        raise AssertionError(x.kind)

    def complete(self, x, status):
        x.completed = True
        self.note("   %r ends %s" % (x, status.name))
        x.delegate.OnResponseComplete(status)

    def answer(self, x):
        """One step of the service on exchange `x`, hostile or calm."""
        if x.completed:
            return False
        rng = self.rng
        d = x.delegate
        if x.kind in DOWNSTREAM:
            if x.cancel_asked():
                self.complete(x, Status.CANCELLED if self.calm or rng.random() < 0.6
                              else Status.NETWORK_TRANSPORT_ERROR)
                return True
            if x.code is None:
                if self.calm:
                    x.code = 200
                else:
                    x.code = rng.choice([200] * 6 + [401, 500, 503])
                self.note("   %r code %d" % (x, x.code))
                d.OnResponseCodeReceived(x.code)
                if self.calm and not x.completed and not x.cancel_asked():
                    self.message(x)
                return True
            if self.calm and x.code == 200:
                return False
            if x.code != 200:
                # A refusal that came before the calm ends now.
                self.complete(x, Status.SUCCESS if self.calm or rng.random() < 0.7
                              else self.pick_failure(x.rec))
                return True
            r = rng.random()
            if r < 0.45:
                self.message(x)
            elif r < 0.6:
                if self.transport == "stream" and rng.random() < 0.7:
                    self.note("   %r drain notice" % x)
                    d.OnResponseDataChunkReceived(stream_frame(
                        {"message_type": "control", "control_type": "CONNECTION_DRAINING"}))
                    if x.completed:
                        return True
                self.complete(x, Status.SUCCESS)
            elif r < 0.85:
                self.complete(x, rng.choice(TRANSPORT_FAILURES))
            elif r < 0.9 and self.transport == "stream":
                self.note("   %r message of death" % x)
                d.OnResponseDataChunkReceived(stream_frame({"category": "DataMessageOfDeath"}))
            else:
                return False
            return True
        # A short exchange: the code (and body), then the end, in one step or two.
        if x.code is None:
            if self.calm or rng.random() < 0.55:
                code, body = self.good_reply(x)
            elif rng.random() < 0.35:
                self.complete(x, self.pick_failure(x.rec))
                return True
            else:
                code, body = rng.choice([500, 401, 503, 429]), b'{"error": 1}'
            x.code = code
            self.note("   %r code %d" % (x, code))
            d.OnResponseCodeReceived(code)
            if x.completed:
                return True
            d.OnResponseHeaderReceived("Content-Type", "application/json")
            if body:
                d.OnResponseDataChunkReceived(body)
            if not self.calm and rng.random() < 0.4:
                return True
        if not x.completed:
            self.complete(x, Status.SUCCESS)
        return True

    def message(self, x):
        """One chunk with one message, or (hostile) a few: those wait for
        the acknowledgement in flight."""
        chunk = b""
        for _ in range(1 if self.calm else self.rng.choice([1, 1, 1, 2, 3])):
            x.messages += 1
            mid = "m%d-%d" % (x.id, x.messages)
            self.note("   %r message %s" % (x, mid))
            if self.transport == "stream":
                chunk += stream_frame({"message_id": mid, "from": "/topics/Vessa",
                                       "data": {"version": str(x.messages)}})
            else:
                chunk += stream_body(mid, "/topics/Vessa", str(x.messages))
        x.delegate.OnResponseDataChunkReceived(chunk)

    # ---- managers

    def options(self):
        o = PushNotificationManagerOptions()
        o.tolm_implementation_type = (TolmImplementationType.WENDLE_STREAM
                                      if self.transport == "stream"
                                      else TolmImplementationType.WENDLE_CONNECTION)
        o.tolm_web_api_key = "api-key"
        o.app_identifier = "org.vessa.test"
        o.wendle_stream_base_uri = STREAM_BASE
        o.wendle_connection_base_uri = CONN_BASE
        o.device_checkin_base_uri = CHECKIN_BASE
        o.device_registration_base_uri = REG_BASE
        o.pirou_base_uri = PIROU_BASE
        o.exponential_backoff_start_ms = 1000
        o.exponential_backoff_limit_ms = 8000
        o.exponential_backoff_multiplier = 2
        return o

    def new_manager(self):
        rec = ManagerRecord(len(self.recs))
        self.recs.append(rec)
        delegates = [Network(self, rec), Metrics(self, rec), Executor(self, rec),
                     Client(self, rec)]
        self.note("-> new %s%s" % (rec, " (temporaries)" if self.temporaries else ""))
        rec.mgr = PushNotificationManager(self.options(), *delegates)
        rec.weak = weakref.ref(rec.mgr)
        if not self.temporaries:
            rec.keep = delegates
        del delegates
        return rec

    def live(self):
        return [r for r in self.recs if r.alive()]

    # ---- top-level steps

    def step(self):
        rng = self.rng
        live = self.live()
        if not live:
            rec = self.new_manager()
            self.top(lambda: self.operate(rec, "Start"), "op", rec)
            return
        rec = live[-1]
        pending_x = [x for x in rec.exchanges if not x.completed]
        pending_t = [t for t in rec.tasks if t.ran is None]
        stale = [r for r in self.recs if r.dropped and (
            [x for x in r.exchanges if not x.completed] or [t for t in r.tasks if t.ran is None]
            or r.listeners)]
        choices = {
            "answer": 10 if pending_x else 0,
            "task": 5 if pending_t else 0,
            "network": 0.7,
            "op": 2,
            "drop": self.drop_weight * 0.3,
            "poke": 1 if stale else 0,
            "gc": 0.3,
            "clear": 0.2 if self.clear_attrs else 0,
        }
        what = rng.choices(list(choices), list(choices.values()))[0]
        if what == "answer":
            x = rng.choice(pending_x)
            self.top(lambda: self.answer(x), "answer", rec, exchange=x)
        elif what == "task":
            self.run_task(rng.choice(pending_t) if rng.random() < 0.4 else
                          min(pending_t, key=lambda t: t.due))
        elif what == "network":
            self.set_online(rec, not rec.online if rng.random() < 0.7 else rec.online)
        elif what == "op":
            name = rng.choice(["Restart", "PurgeAuthData", "Start", "SubscribeToMyVessa"])
            self.top(lambda: self.operate(rec, name), "op", rec)
        elif what == "drop":
            self.drop(rec)
        elif what == "poke":
            self.poke(rng.choice(stale))
        elif what == "gc":
            self.note("-> gc")
            gc.collect()
        elif what == "clear":
            if hasattr(rec.mgr, "__dict__"):
                self.note("-> %s vars().clear()" % rec)
                vars(rec.mgr).clear()
                gc.collect()

    def top(self, action, kind, rec, task=None, exchange=None):
        return self.nested(action, kind, rec, task, exchange, top=True)

    def run_task(self, task):
        task.ran = self.tick()
        if task.due > self.now():
            self.clock.advance_ms(task.due - self.now())
        self.note("-> run task#%d (%s, epoch %d)" % (task.id, task.where.rsplit(":", 1)[-1],
                                                     task.epoch))
        rec = task.rec
        origin = self.top(task.closure, "task", rec, task=task)
        task.sends = [(x, e) for x, e in origin.sends]
        self.check_retry(task)

    def set_online(self, rec, online):
        rec.online = online
        self.note("-> %s network %s" % (rec, "online" if online else "offline"))
        for listener in list(rec.listeners):
            origin = self.top(lambda: listener(online), "network", rec)
            conn = [x for x, _ in origin.sends if x.kind in CONNECTION_PATH]
            if len(conn) > 1:
                self.violate("retry-overlap", "one network report sent %r" % conn)

    def poke(self, rec):
        """Calls what the host still holds of a dropped manager."""
        rng = self.rng
        things = ([("x", x) for x in rec.exchanges if not x.completed]
                  + [("t", t) for t in rec.tasks if t.ran is None]
                  + [("n", n) for n in rec.listeners])
        kind, thing = rng.choice(things)
        if kind == "t":
            thing.ran = self.tick()
            self.note("-> poke stale task#%d of %s" % (thing.id, rec))
            self.top(thing.closure, "poke", rec)
        elif kind == "n":
            self.note("-> poke stale network callback of %s" % rec)
            self.top(lambda: thing(rng.random() < 0.5), "poke", rec)
            if rng.random() < 0.5:
                rec.listeners.remove(thing)
        else:
            x = thing
            d = x.delegate
            r = rng.random()
            self.note("-> poke stale %r of %s" % (x, rec))
            if r < 0.25:
                self.top(lambda: d.IsOnline(), "poke", rec)
            elif r < 0.5 and x.code is None:
                x.code = 200
                self.top(lambda: d.OnResponseCodeReceived(200), "poke", rec)
            elif r < 0.7 and x.kind in DOWNSTREAM:
                self.top(lambda: self.message(x), "poke", rec)
            else:
                x.completed = True
                self.top(lambda: d.OnResponseComplete(rng.choice(
                    (Status.SUCCESS,) + TRANSPORT_FAILURES)), "poke", rec)

    # ---- invariants

    def check_retry(self, task):
        rec = task.rec
        if "owed_completion" in task.where or "EndRequestWhoseExecuteRaised" in task.where:
            # Not a retry: the end of an operation that host code's raise
            # left unended, standing in for the completion that the host may
            # never deliver; what it lets go on belongs to whoever waited.
            return
        for path, kinds in (("connection", CONNECTION_PATH), ("purge", PURGE_PATH)):
            mine = [x for x, _ in task.sends if x.kind in kinds]
            if not mine:
                continue
            if path == "connection":
                stale = [x for x, e in task.sends if x.kind in kinds and e != task.epoch]
                if stale:
                    self.violate("retry-stale", "task#%d posted in epoch %d sent %r in epoch %d"
                                 % (task.id, task.epoch, stale, rec.epoch))
            for other in rec.tasks:
                if other is task or other.ran is None or other.epoch != task.epoch:
                    continue
                if not (other.posted < task.ran and task.posted < other.ran):
                    continue
                theirs = [x for x, _ in other.sends if x.kind in kinds]
                if theirs:
                    self.violate("retry-overlap", "tasks #%d and #%d of epoch %d, pending "
                                 "together, sent %r and %r" % (other.id, task.id, task.epoch,
                                                             theirs, mine))

    def live_downstream(self, rec):
        return [x for x in rec.exchanges
                if x.kind in DOWNSTREAM and not x.completed and not x.cancel_asked()]

    def going_on(self, rec):
        """Whether the run can still get somewhere without the host: a
        request of it is under way (a connection held, or one being ended),
        a task is pending (a retry, or an owed completion), or a retry waits
        for the network."""
        return (not rec.online
                or any(not x.completed and x.kind in CONNECTION_PATH for x in rec.exchanges)
                or any(t.ran is None for t in rec.tasks))

    def check_step(self):
        for e in self.raises:
            if not e.seen:
                self.violate("raised", "%s never reached the host" % e)
        self.raises = []
        for rec in self.live():
            if (rec.started and rec.last_op in ("start", "restart")
                    and rec.failed_epoch != rec.epoch and not self.going_on(rec)):
                self.violate("silent-stop", "%s epoch %d: nothing under way, no failure "
                             "callback" % (rec, rec.epoch))
                # Reported once per run.
                rec.failed_epoch = rec.epoch
            for op in rec.ops:
                if (op.kind == "purge" and not op.calls and op.superseded_at is not None
                        and not (any(not x.completed for x in rec.exchanges)
                                 or any(t.ran is None for t in rec.tasks))):
                    self.violate("no-callback", "purge#%d superseded at step %d, nothing "
                                 "left to end it" % (op.id, op.superseded_at))
                    op.superseded_at = None
            live = self.live_downstream(rec)
            allowed = 0 if rec.last_op == "purge" else 1
            if len(live) > allowed:
                self.violate("downstream", "%d live downstream requests not asked to cancel "
                             "%r (last operation %s)" % (len(live), live, rec.last_op))
                # Once reported, a leftover request is not reported again at
                # every step.
                for x in live[:-1] if allowed else live:
                    x.completed = True
                    self.note("   (%r given up by the host)" % x)

    def calm_phase(self):
        self.calm = True
        self.note("== calm")
        for rec in self.live():
            if [op for op in rec.ops if op.kind == "subscribe" and not op.calls]:
                # A subscription queued behind one that failed for good waits
                # for the next one to ask for a token.
                self.top(lambda: self.operate(rec, "SubscribeToMyVessa"), "op", rec)
            if not rec.online:
                self.set_online(rec, True)
            self.check_step()
        for _ in range(5000):
            did = False
            for rec in self.live():
                for x in list(rec.exchanges):
                    if not x.completed and rec.alive():
                        if self.top(lambda: self.answer(x), "answer", rec, exchange=x).result:
                            did = True
                self.check_step()
            if did:
                continue
            pending = [t for r in self.live() for t in r.tasks if t.ran is None]
            if not pending:
                break
            self.run_task(min(pending, key=lambda t: (t.due, t.id)))
            self.check_step()
        else:
            self.violate("unsettled", "the calm phase did not settle")

    def final_checks(self):
        for rec in self.recs:
            for op in rec.ops:
                if rec.alive() and not op.calls:
                    self.violate("no-callback", "%s#%d never called back" % (op.kind, op.id))
            if not rec.alive() or not rec.started:
                continue
            if rec.last_op in ("start", "restart") and rec.failed_epoch != rec.epoch:
                live = [x for x in self.live_downstream(rec) if x.code == 200]
                if len(live) != 1:
                    self.violate("no-connection", "%s: %d live connections after the calm "
                                 "phase (last operation %s, epoch %d)" % (
                                     rec, len(live), rec.last_op, rec.epoch))
                elif live[0].epoch != rec.epoch:
                    self.violate("no-connection", "%s: the live connection %r is of epoch %d, "
                                 "not of the last %s (epoch %d)" % (
                                     rec, live[0], live[0].epoch, rec.last_op, rec.epoch))

    # ---- the run

    def execute_run(self):
        self.note("seed %d: %s transport, %d steps, temporaries %s, reenter %.2f, "
                  "answer in Execute %.2f, drops %.1f" % (
                      self.seed, self.transport, self.steps, self.temporaries, self.reenter_p,
                      self.execute_answer_p, self.drop_weight))
        self.sink.lines = self
        _process["run"] = self
        for self.step_no in range(1, self.steps + 1):
            # The host's time passes between its steps.
            self.clock.advance_ms(self.rng.choice([0, 0, 5, 50, 400, 3000]))
            self.step()
            self.check_step()
        self.step_no += 1
        self.calm_phase()
        self.final_checks()
        for rec in self.recs:
            rec.mgr = None
            rec.keep = []
        gc.collect()
        self.sink.lines = None
        _process["run"] = None
        return self.violations


def run_seed(seed, trace=False, steps=None):
    """Runs one seed; returns (violations, run)."""
    run = Run(seed, steps=steps, trace=trace)
    violations = run.execute_run()
    if run.harness_errors:
        violations = violations + [(0, "harness", e) for e in run.harness_errors]
    return violations, run


# ---- Many seeds ------------------------------------------------------------------------

def parse_seeds(text):
    """"A:B" (B excluded) or a comma-separated list."""
    if ":" in text:
        a, b = text.split(":")
        return list(range(int(a), int(b)))
    return [int(s) for s in text.split(",") if s]


def reproduce_command(seed):
    """The command that runs `seed` again, traced, from the source folder."""
    python = os.path.relpath(os.path.dirname(os.path.abspath(kobal.__file__)))
    env = ""
    if os.environ.get("KOBAL_SANITIZED"):
        env = "".join('%s="%s" ' % (k, os.environ[k]) for k in (
            "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC") if k in os.environ)
    return "%sPYTHONPATH=%s:tests %s tests/random_host.py --seed %d --trace" % (
        env, python, sys.executable, seed)


def _worker(seeds):
    for seed in seeds:
        print("BEGIN %d" % seed, flush=True)
        violations, run = run_seed(seed)
        if violations:
            kinds = sorted({v[1] for v in violations})
            step, kind, detail = violations[0]
            print("FAIL %d %s %s step %d %s: %s" % (seed, ",".join(kinds), run.transport, step,
                                                    kind, detail.replace("\n", " | ")),
                  flush=True)
        else:
            print("OK %d" % seed, flush=True)


def _crash_report(stderr):
    """The part of a dying child's error output that says what happened."""
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        if ("ERROR: AddressSanitizer" in line or "runtime error:" in line
                or "Fatal Python error" in line):
            return "\n".join(lines[i:i + 30])
    return "\n".join(lines[-30:])


def run_many(seeds, deadline=None, env=None, on_result=None):
    """Runs `seeds` in child processes; returns {seed: (kinds, text)} of the
    failing ones (a crash is the kind "crash") and the number of seeds run.
    Stops starting new children after `deadline` (time.monotonic())."""
    failures = {}
    done = 0
    todo = list(seeds)
    here = os.path.abspath(__file__)
    while todo:
        if deadline is not None and time.monotonic() > deadline:
            break
        # Small batches when a deadline is near, so that it is kept.
        size = 200 if deadline is None else 20
        batch, todo = todo[:size], todo[size:]
        proc = subprocess.Popen([sys.executable, here, "--worker", ",".join(map(str, batch))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                text=True)
        out, err = proc.communicate()
        current = None
        finished = set()
        for line in out.splitlines():
            word, _, rest = line.partition(" ")
            if word == "BEGIN":
                current = int(rest)
            elif word in ("OK", "FAIL"):
                seed = int(rest.split(" ", 1)[0])
                finished.add(seed)
                done += 1
                if word == "FAIL":
                    text = rest.split(" ", 1)[1]
                    failures[seed] = (text.split(" ")[0].split(","), text)
                if on_result:
                    on_result(seed, failures.get(seed))
        if proc.returncode != 0:
            tail = _crash_report(err)
            if current is not None and current not in finished:
                failures[current] = (["crash"], "crash (exit %d)\n%s" % (
                    proc.returncode, tail))
                finished.add(current)
                done += 1
                if on_result:
                    on_result(current, failures[current])
            elif not finished:
                raise RuntimeError("the random host did not start:\n" + tail)
            todo = [s for s in batch if s not in finished] + todo
    return failures, done


def summary(failures, done):
    counts = {}
    for kinds, _ in failures.values():
        for k in kinds:
            counts[k] = counts.get(k, 0) + 1
    lines = ["%d seeds, %d failed" % (done, len(failures))]
    for k in sorted(counts, key=lambda k: -counts[k]):
        seeds = sorted(s for s, (kinds, _) in failures.items() if k in kinds)
        lines.append("  %-20s %5d  e.g. %s" % (k, counts[k], " ".join(map(str, seeds[:12]))))
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, help="run one seed in this process")
    p.add_argument("--trace", action="store_true", help="print the run's events")
    p.add_argument("--steps", type=int, help="with --seed: stop the hostile phase after "
                   "this many steps")
    p.add_argument("--shrink", action="store_true", help="with --seed: find the fewest "
                   "steps after which the seed still fails the same way")
    p.add_argument("--seeds", help="A:B or a list: run these seeds in child processes")
    p.add_argument("--seconds", type=float, help="with --seeds A:, stop after this long")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("-v", "--verbose", action="store_true", help="print every failing seed")
    args = p.parse_args(argv)
    if args.worker is not None:
        _worker(parse_seeds(args.worker))
        return 0
    if args.seed is not None and args.shrink:
        violations, run = run_seed(args.seed)
        if not violations:
            print("seed %d: OK" % args.seed)
            return 0
        kind = violations[0][1]
        for steps in range(1, run.steps + 1):
            if kind in {v[1] for v in run_seed(args.seed, steps=steps)[0]}:
                print("seed %d fails with %s after %d of %d steps: --seed %d --steps %d "
                      "--trace" % (args.seed, kind, steps, run.steps, args.seed, steps))
                return 1
        return 1
    if args.seed is not None:
        violations, run = run_seed(args.seed, trace=args.trace, steps=args.steps)
        for step, kind, detail in violations:
            print("step %d %s: %s" % (step, kind, detail))
        print("seed %d: %s" % (args.seed, "FAIL" if violations else "OK"))
        return 1 if violations else 0
    if args.seeds is None:
        p.error("--seed or --seeds")
    text = args.seeds
    deadline = None
    if args.seconds:
        deadline = time.monotonic() + args.seconds
        if text.endswith(":"):
            text += str(int(text[:-1] or 0) + 10 ** 7)
    failures, done = run_many(parse_seeds(text), deadline)
    if args.verbose:
        for seed in sorted(failures):
            print(seed, failures[seed][1].splitlines()[0])
    print(summary(failures, done))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

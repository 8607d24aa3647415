"""A randomized hostile host for the push-notification manager.

One seed drives managers through the bindings with a scripted host (task
executor, HTTP client, network and metrics delegates) and a scripted push
service, in one process and without network. The service answers requests in
random legal orders, some of them inside `Execute`, and refuses, resets,
drains, times out and fails with 401 and 500. From inside random calls kobal
makes into the host, the host drops the manager or calls `Restart`,
`PurgeAuthData`, `Start` or `SubscribeToMyVessa`, nested up to two deep;
kobal's log lines are such calls too. In some runs any call kobal makes into
the host (a delegate method, a callback of `Start`, a purge or a
subscription, `RecordAssertionId`, `ScheduleWork`, a log line) raises now and
then, once the host has done its part of the call. Some
runs give the manager temporaries as delegates, and a few of those then empty
the manager's instance attributes and collect. The host's executor moves
kobal's steady clock, so backoff delays, token-bucket windows and connection
ages pass without sleeping. Every run ends with a calm phase in which the
service behaves well.

Each seed also draws how much more of a host's life it plays:
- the collector's threshold (1 included, small values common), so that
  collections come at many allocations: inside the host's calls and where
  kobal hands the host what waited for the end of its outermost call;
- managers held only through a cycle: the host's own object keeps the
  manager, whose callbacks are that object's bound methods. When the host
  lets go of its object, the next collection frees the manager;
- callables handed to kobal (the callbacks of `Start`, of purges and of
  subscriptions) whose finalizers act as a re-entry does: they drop a
  manager, or call `Restart`, `PurgeAuthData`, `Start` or
  `SubscribeToMyVessa`. Such a finalizer runs where the last reference goes:
  where kobal lets go of the callable, or in a collection;
- a sys.unraisablehook that acts the same way when it is handed the host's
  exception;
- two or three managers at a time, some of them sharing the host's HTTP
  client, network delegate or metrics delegate. Each manager has service
  addresses of its own, so every request names its manager; two managers
  that share a network delegate use different transports, so its reports
  name theirs. Some probe their manager: `SubscribeToMyVessa` with an empty
  token, which the manager reports as a failed check. Managers that share a
  metrics delegate (two at most) probe with different checks, so its
  reports of them name theirs;
- two threads of the host, each with managers and a scripted loop of its
  own. They take turns (see host_lanes.py), so a seed runs the same way
  every time;
- an executor that now and then refuses a closure: `ScheduleWork` raises
  without keeping it, and kobal takes the raise as "taken";
- drops across managers: inside a call kobal makes into the host for one
  manager (a delegate method, a callback, a report, a log line, also while
  that manager is being built), the host drops another manager before or
  after it acts on this one or a third, or drops this one and then acts on
  others. Its acts there: an operation, one of its own callables on a
  request delegate (below), and its own base call
  `TaskExecutor.ScheduleWork(executor, ...)` on one of its executors, whose
  closure it then calls at once or at the end of its outermost call;
- the host's own callables on a request delegate, as a step of their own
  too: `FlushReceivedDataChunksAsync(cb)` and
  `OnRequestDataRequestedAsync(n, cb)`, on every kind of request: one still
  open, one ended, one cancelled, one whose Execute raised, one of a
  manager dropped, one with no body (a downstream request);
- inside a call kobal makes into the host while it handles the host's
  `Start`, `Restart` or `PurgeAuthData` on a manager (begun before that
  call, or inside another call kobal made), the host's HTTP layer answers
  one of that manager's requests in flight well, or ends it with any
  status, whatever the request and whichever run sent it;
- threads that act inside each other's steps (two to four, see
  host_lanes.py): inside a call kobal makes into the host on one thread, the
  host hands the baton to another and waits, with the interpreter lock
  released, inside kobal's step, while the other drops that manager (or
  another of the first thread's), calls it (an operation, an answer, a task,
  a flush: kobal logs such a call on the wrong thread and runs it all the
  same), lets go of one of its request delegates, collects, or takes a step
  of its own. Back with the baton, still inside the step, the first thread
  may end the other (the host lets go of its managers there, and its thread
  is joined), start a new one, or drop the manager itself. Between steps,
  threads act on other threads' managers the same ways, and threads end and
  start;
- greenlets (see greenlet_lanes.py): a step makes its first call into kobal
  as the run of a new greenlet, mostly kobal's own callable itself (a
  closure, a bound operation, a request delegate's method, the
  network-status callable), which the greenlet enters with no Python frame;
  inside kobal's calls into the host on it (call-outs, reports, log lines,
  finalizers) the greenlet parks now and then. Meanwhile the host calls
  kobal from its own greenlet and from new ones, drops managers and
  collects; then it resumes the parked greenlet, kills it, throws its own
  exception into it, drops it and collects, or lets go of it on another
  thread, where greenlet kills it at the next question for the running
  greenlet on its own thread: the host's next act there (asking itself, a
  bound call, an operation, letting go of a manager).

After every step the run checks:

- nothing reaches the host from a manager after the host dropped it
  ("after-drop"). A drop made inside the host's own call on the manager
  takes effect when that call returns; until then the manager may still call
  the host. A manager held only through a cycle counts as dropped from the
  moment the collector clears the cycle, where kobal lets go of it: after
  the callbacks of weak references to its garbage and the finalizers of
  that garbage, which may still call the manager (see Run.watch).
  What the host still holds of a dropped manager (closures, request
  delegates, the network-status callable) is called now and then: it does
  nothing once the manager is gone. kobal's log lines count too, those the
  host can put down to a manager: the service's error replies name the
  manager they answer, and kobal logs them;
- what the host asks of kobal for no manager comes back whoever the host
  dropped meanwhile ("work-lost"): each of its own callables on a request
  delegate is answered exactly once, whatever became of the request (a
  read with its count and as many bytes, at most as many as asked for),
  the host's own base call of `ScheduleWork` reaches its executor, and the
  closure it posted there runs the host's function when called, all by the
  end of the host's outermost call into kobal;
- nothing of a manager reaches the host on another thread than its own, and
  kobal logs no call made on the wrong thread ("thread-cross"); a request
  reaches only a client its manager was given, and a request or a task of a
  manager comes only inside the host's call on that manager ("cross");
- a request whose Execute raised ends from a task posted to the executor of
  the manager that sent it, whoever else shares the client, unless the host
  ended it before the raise reached kobal ("end-executor");
- in runs that play threads acting inside each other's steps or greenlets,
  the manager's destruction shows as the end of its metrics delegate (a bare
  MetricsDelegate that it alone holds, see Watch; so these runs make no
  probes, whose reports need the host's own): a manager is destroyed
  only once the host let go of it ("destroyed-held"), never inside a call
  kobal makes into the host on the thread it is destroyed on, nor while a
  step of it is under way on another thread or in a parked greenlet
  ("destroyed-in-step"; a call kobal makes, at the end of the host's call
  into the manager, for another manager that the host called inside it is
  not one: it comes once the manager's step has ended); and once no call
  into kobal is under way on any thread, every manager the host let go of
  was destroyed: a destruction that waited for another thread's step, or
  for a parked greenlet, is not lost ("destroy-lost"). Kobal's lines about
  a call on the wrong thread come only while the host calls another
  thread's manager (or lets go of its request delegate) in its outermost
  call on that thread ("thread-cross");
- while a greenlet is parked inside kobal, every call into kobal from
  another greenlet of the thread raises RuntimeError before anything of it
  runs, and no call is refused so while none is parked
  ("greenlet-refusal"); nothing that kobal holds back for the parked call
  (reports, log lines, the finalizers of callables it lets go of, the
  destruction of managers dropped meanwhile) reaches the host until that
  call has ended ("held-back"), and then it does ("destroy-lost",
  "report-lost", "work-lost"); a request whose Execute the host left by a
  throw into its greenlet ends as one whose Execute raised ("end-executor");
  a parked greenlet let go of on another thread has ended by the time the
  host's next act on its own thread returns, and that act is not refused
  ("greenlet-refusal"; a kill run after the binding library began the act
  aborts the process: "crash");
- each probe's report reaches the host by the end of the host's outermost
  call into kobal, unless its manager was freed before then: whichever
  managers sharing its metrics delegate are dropped meanwhile
  ("report-lost");
- for the two checks above, a call that a finalizer or the hook makes
  outside the host's calls is not the outermost one: the allocation that
  ran it may lie inside a call into kobal the host makes in passing (a
  comparison of statuses, a delegate's construction), which kobal counts
  as one; what it waits for comes by the end of the host's next outermost
  call; so does what a call makes that the host makes in its handler of a
  report kobal delivers at the end of such a call;
- at most one downstream request is live and not asked to cancel, and none
  once the host purged ("downstream");
- at most one retry is pending. The executor cannot withdraw a task, so only
  tasks that send requests count: two tasks of one run pending at the same
  time never both send requests of the connection path, or both an
  unregistration ("retry-overlap"); a task posted before the host started a
  new run sends none of the connection path ("retry-stale"); after the
  failure callback, nothing of that run sends one ("after-failure");
- what registers the device goes out for the operation the host called
  last: no registration request (the stream transport's subscribe, the
  connection transport's checkin and register) once a purge began, until
  the next `Start` or `Restart` ("registration-after-purge"); a register
  names the device of a checkin of the same run or of the auth data given
  to the run's `Start`, and an unregister goes out only while the last
  purge is the last operation ("registration-stale": a request of an
  earlier run, sent once a later operation began); a purge calls back
  leaving no registration made after it began that it did not withdraw
  ("purge-left-registration");
- no callback is called twice, and the failure callback at most once per run
  ("callback-twice"); a connection result of an earlier run never reaches the
  host ("stale-status");
- a host's exception comes back out of its innermost call into kobal (a
  report's, out of the outermost one, which delivers it), or, when that call
  already raises an earlier one, goes to sys.unraisablehook: the host sees
  each exactly once, and nothing else comes out ("raised");
- at most one acknowledgement is in flight: one whose `Execute` raised no
  longer counts ("ack-in-flight");
- a started run whose failure callback has not come always has something
  under way: a request of the connection path, a pending task, or a retry
  waiting for the network ("silent-stop");
- a purge superseded by a later `Start`, `Restart` or `PurgeAuthData` has
  called back, or something is still under way that can end it; by the end,
  every purge and subscription has called back ("no-callback");
- after the calm phase, a connection is live whenever the last `Start` or
  `Restart` came after the last purge and the run did not fail ("no-connection").

A closure the executor refused is lost: a retry it was may leave the run
disconnected, and an operation waiting on it waits until the host starts a
new run, which ends it. So in a run in which a closure was refused,
"silent-stop", "no-callback" and "no-connection" do not hold; they hold
again from the host's next `Start`, `Restart` or `PurgeAuthData` on.

A seed runs the same way every time in one build, alone or in a batch, on a
free machine or a loaded one. The sanitized build makes some objects that
the plain one does not (kobal's debug build, ctypes clearing the stack's
shadow at greenlet switches), so its collections may come elsewhere: most
seeds run there as in the plain build, some otherwise, and a seed found
there is reproduced there (its reproduction command carries the
sanitizers' environment).

Run as a script for many seeds; each batch runs in a child process, so that a
crash (or a sanitizer's report, or a seed that no longer moves: "hang")
names its seed:

    PYTHONPATH=build/python:tests /usr/bin/python3 tests/random_host.py --seeds 0:1000
    PYTHONPATH=build/python:tests /usr/bin/python3 tests/random_host.py --seed 17 --trace
"""

import _thread
import argparse
import atexit
import collections
import ctypes
import faulthandler
import gc
import json
import os
import random
import re
import subprocess
import sys
import time
import traceback
import weakref
import zlib

import greenlet

from children import budget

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

from greenlet_lanes import GreenletScenes
from host_lanes import Lane, follow_greenlets

DOWNSTREAM = ("bind", "connect")
CONNECTION_PATH = ("subscribe", "checkin", "register", "bind", "connect")
PURGE_PATH = ("unregister",)
# The requests that register the device: the stream transport's subscribe,
# the connection transport's checkin and register.
REGISTRATION = ("subscribe", "checkin", "register")
# The device a registration names (connection transport): the checkin's
# reply gives it (see Run.good_reply), the register and the unregister send it.
DEVICE_MARK = b"&device="
FIRST_DEVICE = 4000000000000000000

# How the host ends a request inside a call kobal makes while it handles a
# later operation (see Run.end_inside_an_operation): a good answer, or each
# status its HTTP layer may end a request with.
INSIDE_AN_OPERATION = ("good", "CANCELLED", "NETWORK_TRANSPORT_ERROR", "TIMEOUT_EXCEEDED",
                       "UNAVAILABLE_WHILE_OFFLINE", "AUTH_ERROR", "TEMPORARILY_UNAVAILABLE",
                       "INVALID_ARGUMENT")

TRANSPORT_FAILURES = (Status.NETWORK_TRANSPORT_ERROR, Status.TIMEOUT_EXCEEDED,
                      Status.UNAVAILABLE_WHILE_OFFLINE)


def device_of(body):
    """The device a registration's body names, or None."""
    at = body.find(DEVICE_MARK)
    if at < 0:
        return None
    at += len(DEVICE_MARK)
    end = body.find(b"&", at)
    return body[at:end] if end >= 0 else body[at:]


# The service's error reply, which names the manager it answers (see
# Run.line_owner).
ERROR_MARK = '"by": "m'
ERROR_BODY = b'{"error": 1, "by": "m%d"}'

# The host's own callables on a request delegate, and what may have become
# of the request they are called on (see Run.own).
OWN_KINDS = ("flush", "read")
OWN_STATES = ("raised", "dropped", "cancelled", "ended", "open")

TRANSPORTS = {"stream": TolmImplementationType.WENDLE_STREAM,
              "connection": TolmImplementationType.WENDLE_CONNECTION}

# The checks a probe fails: SubscribeToMyVessa with an empty access token, or
# with an empty subscriber token.
PROBE_EMPTY_ACCESS = 0x504e000d
PROBE_EMPTY_SUBSCRIBER = 0x504e000e

# Seeds that found faults before the host played collections, finalizers,
# shared delegates, threads and refusals: they keep the run they had.
CLASSIC_SEEDS = frozenset([55307, 58714])
# Seeds that found faults before the host dropped managers across each
# other's calls and looked into kobal's log lines: they keep the run they
# had.
BEFORE_CROSS_SEEDS = frozenset([303777, 301221, 301779, 300252, 304664])
# Seeds that found faults before the host's threads acted inside each other's
# steps and its greenlets parked inside kobal: they keep the run they had.
BEFORE_LANES_SEEDS = frozenset([1404480])
# Seeds that the suite runs as rows of their own (each playing what it pins,
# or replaying the run that found a fault), beside the fixed range, from
# before the host ended requests inside its operations: they keep the run
# they had.
BEFORE_INSIDE_OPERATIONS_SEEDS = frozenset([
    1, 3, 4, 5, 17, 19, 20, 35, 38, 75, 96, 55307, 58714, 300252, 301221, 301779, 303777,
    304664, 1404480, 3001911, 3010133, 3011194, 3011208, 3017254, 3017711, 3103356, 3107631,
    3108335, 3110342, 3115200, 3116434, 3500584, 3501988, 3502062, 3550375, 4016529, 4020546,
    4024357, 5004013, 5006912, 5019548, 5019880, 5022361, 5024699, 5025132, 5028318, 5029327,
    6006988, 8000381, 13009510, 21001134, 376611129, 500001136, 600000884, 600003541,
    700000714])



def service_uri(service, index):
    """A service's address for manager `index` ("https://stream.m3.example"):
    a request names the manager that sent it."""
    return "https://%s.m%d.example" % (service, index)


# ---- Process-wide: kobal's log lines and its steady clock ---------------------------------

# The collector waits while the host notes a call kobal made into it. Its
# first statement holds the collector off, and the host lets it go once the
# call is noted and before the host acts: otherwise a collection at the
# host's first allocation could run finalizers (which act) or free a manager
# before the host knows the call came, and the host would take the call for
# one made after them. Neither a plain call nor these allocate; a function
# whose locals an inner function captures does (its cells, made before its
# first statement), so each such call hands on to one after the hold.
_held = [None]


def _hold():
    if _held[0] is None:
        _held[0] = gc.isenabled()
        gc.disable()


def _let_go():
    if _held[0] is not None:
        if _held[0]:
            gc.enable()
        _held[0] = None


class _LogSink(InstrumentationProvider):
    """Hands kobal's lines to the run under way: a log line is a call into
    the host like any other."""

    def __init__(self):
        super().__init__()
        self.lines = None

    def Log(self, log_level, line):
        _hold()
        if self.lines is not None:
            self.lines.log(line.decode("utf-8", "replace") if isinstance(line, bytes)
                           else line)
        _let_go()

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
                run.unraisable(report.exc_value)
            elif run is not None and "report handlers 8 deep" in str(report.exc_value):
                run.chain_cut(report.exc_value)
            elif run is not None and isinstance(report.exc_value, greenlet.GreenletExit):
                # Thrown into a greenlet parked inside a finalizer, which
                # Python does not let out of it: the greenlet goes on.
                run.note("   (GreenletExit inside a finalizer)")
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
                 "messages", "raised", "client", "has_body", "ended_with")

    def __init__(self, id, rec, kind, url, delegate, epoch, body, client=None, has_body=False):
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
        # The host's client that received it.
        self.client = client
        # It has a body to read (has_body_data_sender); the status the host
        # ended it with.
        self.has_body = has_body
        self.ended_with = None

    def cancel_asked(self):
        return self.delegate.ShouldCancelRequest()

    def __repr__(self):
        return "%s#%d" % (self.kind, self.id)


class Origin:
    """One call of the host into kobal; requests sent from inside it (not from
    inside a nested call) are its own."""
    __slots__ = ("kind", "rec", "task", "sends", "exchange", "result", "raised", "touched",
                 "refused_end")

    def __init__(self, kind, rec, task=None, exchange=None):
        self.kind = kind
        self.rec = rec
        self.task = task
        self.exchange = exchange
        self.sends = []
        self.result = None
        self.raised = False
        # Of an outermost call: the managers the host called inside it. What
        # their calls leave for the boundary (a request ended by a closure
        # the executor refused, say) runs at this call's end.
        self.touched = set()
        # The executor refused the closure that ends a request whose Execute
        # raised: that request ends at this call's end, whatever the call
        # was on.
        self.refused_end = False


class Op:
    """A purge or subscription, waiting for its one callback."""
    __slots__ = ("kind", "id", "rec", "calls", "superseded_at", "epoch", "auth")

    def __init__(self, kind, id, rec):
        self.kind = kind
        self.id = id
        self.rec = rec
        self.calls = []
        # The step at which a later Start, Restart or purge superseded it.
        self.superseded_at = None
        # A purge's: the epoch it began, and the auth data it withdraws.
        self.epoch = None
        self.auth = None


class HostWork:
    """Something the host asked of kobal that must come back to it: one of
    the host's own callables on a request delegate, answered ("flush":
    FlushReceivedDataChunksAsync; "read": OnRequestDataRequestedAsync), or
    the host's own base call of `ScheduleWork` ("post": it reaches the
    executor, and the closure kobal hands there runs the host's function).
    None belongs to a manager: a drop holds back none of them."""
    __slots__ = ("run", "kind", "what", "executor", "answered", "size", "arrived", "ran",
                 "closure", "at_once")

    def __init__(self, run, kind, what, executor=None, at_once=False, size=None):
        self.run = run
        self.kind = kind
        self.what = what
        self.executor = executor
        self.answered = 0
        # The size the host asked to read.
        self.size = size
        self.arrived = 0
        self.ran = 0
        # The closure kobal handed the executor, when the host calls it at
        # the end of its outermost call.
        self.closure = None
        self.at_once = at_once

    def done(self):
        """The answer to a flush."""
        _hold()
        self.answered += 1
        self.run.note("<- the answer to the flush of %s" % self.what)
        _let_go()

    def read(self, count, body):
        """The answer to an asynchronous read: the count and the bytes."""
        _hold()
        self.answered += 1
        self.run.note("<- the answer to the read of %s: %d bytes" % (self.what, count))
        if count != len(body) or count > self.size:
            self.run.violate("work-lost", "the read(%d) of %s answered %d and %d bytes"
                             % (self.size, self.what, count, len(body)))
        _let_go()

    def task(self):
        """The host's own posted function."""
        _hold()
        self.ran += 1
        self.run.note("<- the host's own task %s runs" % self.what)
        _let_go()


class App:
    """The host's own object for a manager that it holds only through a
    cycle: this object keeps the manager, and the manager keeps this
    object's bound methods as its callbacks. Its mark, which nothing else
    holds, is an object the collector does not track: it goes where the
    collector clears the cycle, after the finalizers of its garbage, or with
    this object's last reference (see Run.watch)."""

    def __init__(self):
        self.mgr = None
        self.handlers = None
        self.mark = None

    def on_connection(self, status, auth_data):
        _hold()
        self.handlers[0](status, auth_data)

    def on_notification(self, topic, change_log):
        _hold()
        self.handlers[1](topic, change_log)

    def on_failure(self, status):
        _hold()
        self.handlers[2](status)


class Acting:
    """A callable handed to kobal whose finalizer acts on a manager, as a
    re-entry does (or, `acts` false, only gives a greenlet that runs it a
    chance to park)."""
    __slots__ = ("run", "rec", "fn", "what", "acts")

    def __init__(self, run, rec, fn, what, acts=True):
        self.run = run
        self.rec = rec
        self.fn = fn
        self.what = what
        self.acts = acts

    def __call__(self, first, second=None):
        _hold()
        return self.fn(first) if second is None else self.fn(first, second)

    def __del__(self):
        run = self.run
        rec = self.rec
        what = self.what
        acts = self.acts
        # The host acts without this callable in its frames: a host
        # exception that kobal keeps for sys.unraisablehook until the
        # boundary keeps the frames of its callers, and this callable in
        # them would bring back the cycle the collector is freeing it with
        # (a manager it found unreachable).
        del self
        run.finalizer(rec, what, acts)


class Watch:
    """A manager's destruction, in runs that watch destructions. Its metrics
    delegate is a bare MetricsDelegate, which the manager alone holds and
    the collector does not track: it ends when the manager lets go of it,
    never as part of a cycle the collector frees (a weak reference's
    callback says when)."""
    __slots__ = ("recs", "ref", "ended", "reported")

    def __init__(self, rec):
        self.recs = [rec]
        self.ref = None
        self.ended = False
        self.reported = False


class BareMetrics:
    """What the host keeps of a bare metrics delegate: whom it serves (see
    Watch)."""
    __slots__ = ("recs",)

    def __init__(self, recs):
        self.recs = recs


class ManagerRecord:
    """One manager and what the host knows of it."""

    def __init__(self, index, lane=None):
        self.index = index
        self.lane = lane
        self._mgr = None
        # The host's own object, for a manager held only through a cycle.
        self.app = None
        self.cycle = False
        self.weak = None
        self.keep = []
        self.delegates = None
        # The check its probes fail (see Run.probe_report).
        self.probe_id = None
        # Its destruction, in runs that watch destructions (see Watch).
        self.watch = None
        self.transport = None
        self.dropped = False
        # The collector (or the last reference) freed the manager (see
        # Run.watch): the collector found it, then cleared it.
        self.freed = False
        self.found = False
        # The weak reference to the mark of its host object (see App), and
        # the options it was built with until then.
        self.app_ref = None
        self.options = None
        self.started = False
        self.epoch = 0
        self.last_op = None
        # How many of the host's Start, Restart and PurgeAuthData calls on it
        # are under way (on any thread).
        self.starting_over = 0
        self.failed_epoch = None
        # The run in which the executor refused one of its closures.
        self.refused_epoch = None
        self.online = True
        self.listeners = []
        self.tasks = []
        self.exchanges = []
        self.ops = []
        self.auth = []
        # The reports the host could put down to this manager, by name.
        self.reports = collections.Counter()

    @property
    def mgr(self):
        return self.app.mgr if self.app is not None else self._mgr

    @mgr.setter
    def mgr(self, value):
        if self.app is not None and value is None:
            # Letting go of the host's own object lets go of the manager;
            # the cycle lives until the collector frees it.
            self.app = None
        else:
            self._mgr = value

    def alive(self):
        return not self.dropped

    def actable(self):
        """The host still holds the manager and may call it."""
        return not self.dropped and self.mgr is not None

    def __repr__(self):
        return "m%d" % self.index


# ---- The scripted host -----------------------------------------------------------------

class Executor(TaskExecutor):
    """One manager's executor: executors are never shared, so the executor a
    task reaches names the manager that posted it."""

    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.rec = rec

    def ScheduleWork(self, delay_ms, location, closure):
        _hold()
        if self.run.posting is not None and self.run.posting.executor is self:
            return self.run.own_post_arrived(self, closure)
        return self._schedule_work(delay_ms, location, closure)

    def _schedule_work(self, delay_ms, location, closure):
        run, rec = self.run, self.rec
        if run.cross_p:
            # For the host's own base calls.
            run.location = location
        where = location.ToString()
        run.check_caller(rec, "a task")
        run.end_posted(rec, where)
        if run.refuses(rec):
            run.host_call(rec, "ScheduleWork", None, refused=where)
            return
        run.host_call(rec, "ScheduleWork", lambda: run.post(rec, delay_ms, where, closure))


class Client(HttpClient):
    """The host's HTTP client, of one manager or shared by several."""

    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.recs = [rec]

    def Execute(self, request_context, delegate):
        _hold()
        return self._execute(request_context, delegate)

    def _execute(self, request_context, delegate):
        run = self.run
        rec = run.sender(request_context.url, self)
        sent = []
        try:
            run.host_call(rec, "Execute", lambda: run.execute(
                rec, request_context, delegate, self, sent))
        except BaseException:
            # The host's own exception, or what the host threw into a
            # greenlet parked in here: the request failed to go out.
            if sent:
                run.execute_raised(sent[0])
            raise


class Network(NetworkDelegate):
    """The host's network delegate, of one manager or shared by several."""

    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.recs = [rec]

    def IsOnline(self):
        _hold()
        return self._is_online()

    def _is_online(self):
        rec = self.run.attribute(self.recs)
        result = []
        self.run.host_call(rec, "IsOnline", lambda: result.append(rec.online))
        return result[0] if result else True

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        _hold()
        self.run.report(self, "RecordBrascoHttpError(%d)" % http_code,
                        self.run.by_transport(self.recs, tolm_implementation_type))

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        _hold()
        self.run.report(self, "RecordBrascoConnectionTimeout",
                        self.run.by_transport(self.recs, tolm_implementation_type))

    def ListenForNetworkStatusChange(self, callback):
        _hold()
        return self._listen(callback)

    def _listen(self, callback):
        rec = self.run.attribute(self.recs)

        def listen():
            rec.listeners.append(callback)
            callback(rec.online)
        self.run.host_call(rec, "ListenForNetworkStatusChange", listen, reenter=False)


class Metrics(MetricsDelegate):
    """The host's metrics delegate, of one manager or shared by several."""

    def __init__(self, run, rec):
        super().__init__()
        self.run = run
        self.recs = [rec]

    def RecordAssertionId(self, id):
        _hold()
        # An operation asked for from in here is the later one: the one whose
        # check failed gives way to it.
        rec = self.run.probe_report(self, id)
        if rec is None and len(self.recs) == 1:
            rec = self.recs[0]
        self.run.report(self, "RecordAssertionId(%#x)" % id, rec)


class Run(GreenletScenes):
    """One seed."""

    MAX_DEPTH = 2
    # Per outermost call of the host into kobal, how many times the host acts
    # where kobal delivers what waited for the boundary (a report's handler,
    # a finalizer, the unraisable hook). What such an action makes waits
    # for the boundary in turn, one link further down a chain that kobal
    # cuts eight deep as a host that would never end.
    MAX_CHAINED = 6

    def __init__(self, seed, steps=None, trace=False, life=None):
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
        self.draw_life(random.Random("kobal random host life %d" % seed))
        # How often the host drops managers across each other's calls (see
        # maybe_scene): a stream of its own, so that a seed that plays none
        # of it runs as it did before the host played any.
        self.cross_p = random.Random("kobal random host cross %d" % seed).choice(
            [0.0, 0.0, 0.05, 0.15])
        # Whether the host puts kobal's log lines down to their managers.
        self.lines_named = True
        if seed in CLASSIC_SEEDS or seed in BEFORE_CROSS_SEEDS:
            self.cross_p = 0.0
            # Looking into the lines moves the collections a little.
            self.lines_named = False
        self.draw_lanes(random.Random("kobal random host lanes %d" % seed))
        # How often a step calls one of the host's own callables on a request
        # delegate (see own): a stream of its own, as above.
        self.own_weight = random.Random("kobal random host own %d" % seed).choice(
            [0.0, 0.0, 0.5, 1.5])
        if (seed in CLASSIC_SEEDS or seed in BEFORE_CROSS_SEEDS
                or seed in BEFORE_LANES_SEEDS):
            self.own_weight = 0.0
        # How often the host, inside a call kobal makes while it handles the
        # host's Start, Restart or PurgeAuthData on a manager, answers or
        # ends one of that manager's requests in flight (see
        # end_inside_an_operation): a stream of its own, as above.
        self.inside_op_p = random.Random("kobal random host inside operations %d" % seed).choice(
            [0.0, 0.0, 0.1, 0.3])
        if (seed in CLASSIC_SEEDS or seed in BEFORE_CROSS_SEEDS
                or seed in BEFORE_LANES_SEEDS or seed in BEFORE_INSIDE_OPERATIONS_SEEDS):
            self.inside_op_p = 0.0
        # A warm-up's: everything at once.
        for name, value in (life or {}).items():
            setattr(self, name, value)
        # Whether the run watches the destruction of its managers (see
        # Watch); the runs that play neither threads acting inside each
        # other's steps nor greenlets keep the run they had before.
        self.watching = bool(self.handover_p or self.scene_weight)
        if self.watching:
            # A probe's report needs the host's own metrics delegate.
            self.probe_weight = 0.0
        self.trace_on = trace
        self.events = []
        self.violations = []
        self.harness_errors = []
        self.recs = []
        self.lanes = [Lane(0)]
        for index in range(1, self.threads):
            self.lanes.append(Lane(index, home=self.lanes[0]))
        # The index of the next lane to start.
        self.next_lane = self.threads
        self.watches = []
        # Handovers under way (see maybe_hand_over).
        self.handovers = 0
        # A collection runs, in runs that play greenlets (see track_collections).
        self.collecting = False
        self.sink, self.clock = _install(trace)
        self.seq = 0
        self.ids = 0
        self.calm = False
        # The run is over: the host lets go of everything, and acts no more.
        self.over = False
        # How often a finalizer or the hook acted outside any call (see act).
        self.outermost_acts = 0
        # The run checks its invariants: a finalizer leaves the managers alone.
        self.checking = False
        self.step_no = 0
        self.pending_drop_calls = 0
        self.raises = []
        # The host's own base call of ScheduleWork under way, and a location
        # kobal handed it to make one with.
        self.posting = None
        self.location = None
        # Per lane, what the host asked of kobal in its outermost call under
        # way that must come back (see HostWork).
        self.work = {}
        # What the seed played, for the suite to see that the fixed seeds
        # still play all of it.
        self.played = collections.Counter()
        # By manager's index: the auth data the host gave its last Start
        # (None after a Restart, which registers from empty auth data), and
        # its last purge (see check_registration). Kept here, not in the
        # manager's record: one more field there makes each record's fields a
        # dict of their own, an object the collector counts, and every run's
        # collections would come elsewhere; and by index, not by record (with
        # records as keys, the runs' collections came elsewhere too).
        self.start_auth = {}
        self.purge_auth = {}

    def draw_life(self, knobs):
        """How much more of a host's life the seed plays (see the module's
        doc). Drawn from a stream of their own: a seed that plays none of it
        runs as it did before the host played any."""
        self.gc_threshold = knobs.choice([1, 1, 2, 3, 5, 10, 40, None])
        self.cycle_p = knobs.choice([0.0, 0.0, 0.4, 0.8])
        self.finalizer_p = knobs.choice([0.0, 0.0, 0.2, 0.5])
        self.hook_act_p = knobs.choice([0.0, 0.3, 0.8])
        self.threads = 2 if knobs.random() < 0.2 else 1
        # Managers per thread at a time.
        self.group = knobs.choice([1, 1, 1, 2, 3])
        self.share_p = knobs.choice([0.0, 0.5, 0.9])
        self.refuse_p = knobs.choice([0.0, 0.0, 0.0, 0.03, 0.1])
        self.probe_weight = knobs.choice([0.0, 1.0])
        if self.group == 1 and self.threads == 1:
            self.share_p = 0.0
        if self.share_p:
            self.probe_weight = 1.0
        if self.seed in CLASSIC_SEEDS:
            self.gc_threshold = None
            self.cycle_p = self.finalizer_p = self.hook_act_p = self.share_p = 0.0
            self.refuse_p = self.probe_weight = 0.0
            self.threads = self.group = 1

    def draw_lanes(self, knobs):
        """Whether the seed plays threads that act inside each other's steps,
        and greenlets that run kobal's callables and park inside them (see
        the module's doc), and how much. A stream of their own: a seed that
        plays neither runs as it did before the host played them."""
        # Threads: how often a call kobal makes into the host hands the
        # baton to another thread (maybe_hand_over); the weight of a step
        # that acts on another thread's manager; how often, between steps, a
        # thread ends or a new one starts.
        self.handover_p = 0.0
        self.foreign_weight = 0.0
        self.turnover_p = 0.0
        # Greenlets: the weight of a step that runs its call into kobal in a
        # new greenlet, and how often that greenlet enters through a frame
        # of the host's.
        self.scene_weight = 0.0
        self.framed_p = 0.0
        if (self.seed in CLASSIC_SEEDS or self.seed in BEFORE_CROSS_SEEDS
                or self.seed in BEFORE_LANES_SEEDS):
            return
        if knobs.random() < 0.3:
            self.threads = knobs.choice([2, 3])
            self.handover_p = knobs.choice([0.05, 0.15, 0.3])
            self.foreign_weight = knobs.choice([0.0, 0.3, 1.0])
            self.turnover_p = knobs.choice([0.0, 0.02, 0.05])
        if knobs.random() < 0.3:
            self.scene_weight = knobs.choice([0.5, 1.5, 4.0])
            self.framed_p = knobs.choice([0.0, 0.3])

    def life(self):
        """The seed's draws beyond the classic ones, for its first line."""
        parts = []
        if self.gc_threshold:
            parts.append("collector at %d" % self.gc_threshold)
        for name, value in (("cycles", self.cycle_p), ("acting finalizers", self.finalizer_p),
                            ("acting hook", self.hook_act_p if self.raise_p or self.refuse_p
                             else 0), ("shares", self.share_p), ("refusals", self.refuse_p)):
            if value:
                parts.append("%s %.2f" % (name, value))
        if self.cross_p:
            parts.append("cross drops %.2f" % self.cross_p)
        if self.threads > 1:
            parts.append("%d threads" % self.threads)
        if self.own_weight:
            parts.append("own callables %.1f" % self.own_weight)
        if self.inside_op_p:
            parts.append("ends inside operations %.2f" % self.inside_op_p)
        if self.handover_p:
            parts.append("handovers %.2f, foreign steps %.1f, thread turnover %.2f" % (
                self.handover_p, self.foreign_weight, self.turnover_p))
        if self.scene_weight:
            parts.append("greenlets %.1f (framed %.1f)" % (self.scene_weight, self.framed_p))
        if self.group > 1:
            parts.append("%d managers at a time" % self.group)
        if self.probe_weight:
            parts.append("probes")
        return ", ".join(parts)

    def now(self):
        return self.clock.ns // 1000000

    # ---- the host's threads

    def here(self):
        """The lane of the thread running now."""
        lanes = self.lanes
        if len(lanes) == 1:
            return lanes[0]
        lane = Lane.current()
        if lane is None or lane.ended:
            raise AssertionError("host code on a thread of no lane")
        return lane

    @property
    def origins(self):
        return self.here().origins

    @property
    def depth(self):
        return self.here().depth

    @depth.setter
    def depth(self, value):
        self.here().depth = value

    # ---- tracing and failures

    def note(self, text):
        if len(self.lanes) > 1:
            lane = Lane.current()
            if lane is None:
                line = "%4d [?] %s" % (self.step_no, text)
            else:
                line = "%4d [%d] %s%s" % (self.step_no, lane.index, "  " * len(lane.origins),
                                          text)
        else:
            line = "%4d %s%s" % (self.step_no, "  " * len(self.origins), text)
        self.events.append(line)
        if self.trace_on:
            # At once: a crash must not take the trace with it. Written to
            # the descriptor, which allocates nothing the collector counts: a
            # traced run collects where an untraced one does.
            os.write(1, (line + "\n").encode())

    def violate(self, invariant, detail):
        self.violations.append((self.step_no, invariant, detail))
        self.note("!! %s: %s" % (invariant, detail))

    def next_id(self):
        self.ids += 1
        return self.ids

    def tick(self):
        self.seq += 1
        return self.seq

    def digest(self):
        """A digest of the trace: the same seed gives the same one, whatever
        ran before it in the process."""
        return "%08x" % zlib.crc32("\n".join(self.events).encode())

    # ---- calls of kobal into the host

    def host_call(self, rec, what, body, reenter=True, refused=None, attributed=True,
                  delivered=False):
        """Every host method and callback comes here: it checks the drop and
        the thread, runs the host's own work and sometimes calls back into
        the manager. `refused`: the executor refuses the closure of that
        place, and raises. `attributed`: the call is known to be `rec`'s (a
        report through a shared delegate may be another's). `delivered`: a
        report, delivered at the boundary."""
        lane = self.here()
        # All in one frame: a raise that passes more of the host's frames
        # makes more traceback entries, which the collector counts, and the
        # runs that watch no destructions would collect elsewhere than before.
        noted = self.watching and not delivered
        if noted:
            lane.callouts.append((rec if attributed else None, len(lane.origins)))
        if delivered:
            lane.delivering += 1
        try:
            lane.entering = False
            if lane.index:
                self.played["calls-on-second-thread"] += 1
            self.note("<- %s %s" % (rec if attributed else "m?", what))
            if lane.parked:
                self.check_held_back(lane, what)
            if attributed and rec.lane is not lane and rec not in lane.foreign:
                self.violate("thread-cross", "%s of %s on %r, its manager's is %r"
                             % (what, rec, lane, rec.lane))
            if attributed and rec.dropped:
                if not rec.freed:
                    # Dropped inside the host's own call on the manager, which
                    # keeps it until it returns, or held in a cycle that the
                    # collector has not freed yet (also one whose weak
                    # reference's callback it called): it may still call the
                    # host.
                    self.pending_drop_calls += 1
                    if rec.found:
                        self.played["call-while-collected"] += 1
                else:
                    self.violate("after-drop", "%s reached the host after the drop" % what)
            try:
                if refused is not None:
                    rec.refused_epoch = rec.epoch
                    if "EndRequestWhoseExecuteRaised" in refused and self.origins:
                        self.origins[0].refused_end = True
                    self.played["refused"] += 1
                    self.note("   refused: %s" % refused.rsplit(":", 1)[-1])
                elif body is not None:
                    body()
                # Noted: from here on the host acts, and the collector may run.
                _let_go()
            except Exception:
                self.harness_errors.append(traceback.format_exc())
            if lane.running is not None:
                # What the host throws into a parked greenlet comes out here.
                self.maybe_park(lane, "%s of %s" % (what, rec if attributed else "m?"),
                                "report" if delivered else "call-out")
            try:
                if self.handover_p and not delivered:
                    self.maybe_hand_over(rec, what)
                if self.cross_p and not self.calm and self.maybe_scene(rec, delivered):
                    pass
                # Not while the manager is being built: the host has none yet.
                elif reenter and rec.mgr is not None and not self.calm:
                    self.maybe_reenter(rec, delivered)
                if self.inside_op_p and rec.starting_over and not delivered:
                    self.end_inside_an_operation(rec)
            except Exception:
                self.harness_errors.append(traceback.format_exc())
            if refused is not None:
                self.raise_now("ScheduleWork")
            if (reenter and rec.mgr is not None and not rec.dropped and not self.calm
                    and self.origins and self.rng.random() < self.raise_p):
                self.raise_now(what)
        finally:
            # The greenlet's own stack, also when it parked meanwhile.
            if noted:
                self.here().callouts.pop()
            if delivered:
                self.here().delivering -= 1

    def raise_now(self, what):
        self.note("   %s raises" % what)
        e = HostRaise(what, self.origins[-1])
        self.raises.append(e)
        raise e

    def host_raise(self, what, origin):
        """The host's exception for `origin`, to throw into a greenlet."""
        e = HostRaise(what, origin)
        self.raises.append(e)
        return e

    def seen(self, e, where):
        # The run keeps the exception until the step's end; its traceback
        # would keep the frames of its callers, and with them what a
        # finalizer that called into kobal was finalizing: a resurrected
        # manager that the collector found unreachable.
        e.__traceback__ = None
        e.seen.append(where)
        if len(e.seen) > 1:
            self.violate("raised", "%s seen %d times: %s" % (e, len(e.seen), e.seen))

    def unraisable(self, e):
        """The host's exception, handed to sys.unraisablehook: recorded, and
        on some seeds the hook acts on a manager as a re-entry does."""
        self.seen(e, "unraisable")
        if self.hook_act_p and not self.calm and self.rng.random() < self.hook_act_p:
            self.act("sys.unraisablehook", "hook-acted", e.origin.rec)

    def finalizer(self, rec, what, acts=True):
        """The finalizer of `what`, a callable of `rec`'s handed to kobal: its
        last reference went, where kobal let go of it or in a collection."""
        if self.over:
            return
        lane = self.here()
        # The collector runs the finalizers of what it frees wherever it
        # runs: kobal holds back only what it lets go of itself.
        if lane.parked and not self.collecting:
            self.check_held_back(lane, "the finalizer of " + what)
        if lane.running is not None and not self.collecting:
            self.maybe_park(lane, "the finalizer of " + what, "finalizer")
        if not acts:
            return
        try:
            self.act("the finalizer of " + what, "finalizer-acted", rec)
        except Exception:
            self.harness_errors.append(traceback.format_exc())

    def act(self, who, key, prefer):
        """`who`, host code that runs outside any call of kobal's (a finalizer,
        the unraisable hook), acts as a re-entry does: on `prefer` when the
        host still holds it on this thread, else on its newest manager here."""
        lane = self.here()
        if (self.calm or self.over or lane.entering or self.checking or lane.parked
                or lane.depth >= self.MAX_DEPTH or not self.may_chain(lane)):
            return
        held = [r for r in lane.recs if r.actable()]
        if not held:
            return
        target = prefer if prefer in held else held[-1]
        name = self.rng.choices(*self.reentry_weights())[0]
        self.played[key] += 1
        self.note("   %s acts on %s" % (who, target))
        top = not lane.origins
        if top:
            self.outermost_acts += 1
        lane.acting += 1
        try:
            self.nested(lambda: self.operate(target, name), "op", target, top=top)
        finally:
            lane.acting -= 1

    def log(self, line):
        """A log line of kobal: the host records it, and acts or raises inside
        it now and then, as inside any call kobal makes."""
        text = line.split(" ", 1)[-1]
        wrong_thread = "Current thread:" in line and "vs specified thread" in line
        if wrong_thread:
            # Without the threads' numbers, which differ from run to run.
            text = re.sub(r"\(ID: \d+\)", "(ID: #)", text)
        self.note("   | " + text)
        lane = self.here()
        lane.entering = False
        if lane.parked:
            self.check_held_back(lane, "a log line")
        if wrong_thread:
            if lane.foreign:
                # The host called another thread's manager from here.
                self.played["wrong-thread-line"] += 1
            else:
                self.violate("thread-cross", "kobal saw a call on the wrong thread: " + text)
        owner = self.line_owner(line) if self.lines_named else None
        if owner is not None:
            # Without its thread's number, which differs from run to run (a
            # slice: a list made here would move the collections).
            self.check_line(owner, line[line.find(" ") + 1:])
        live = [r for r in lane.recs if r.mgr is not None and not r.dropped]
        _let_go()
        if lane.running is not None:
            self.maybe_park(lane, "a log line", "log")
        if self.calm or not live or not self.origins:
            return
        rec = live[-1]
        try:
            if not (self.cross_p and self.maybe_scene(rec, delivered=True)):
                self.maybe_reenter(rec, delivered=True)
        except Exception:
            self.harness_errors.append(traceback.format_exc())
        if self.rng.random() < self.raise_p:
            self.raise_now("Log")

    def line_owner(self, line):
        """The manager a log line names, if any: kobal logs the service's
        error replies, which name the manager they answer."""
        at = line.find(ERROR_MARK)
        if at < 0:
            return None
        at += len(ERROR_MARK)
        end = line.find('"', at)
        return self.recs[int(line[at:end])] if end > at else None

    def check_line(self, rec, line):
        """A log line of `rec`: none comes once the manager is freed."""
        if rec.freed:
            self.violate("after-drop", "a log line of %s reached the host after it was "
                         "freed: %s" % (rec, line))

    def attribute(self, recs):
        """Which of the managers sharing a delegate calls it now: the one the
        host's innermost call into kobal is on (nothing else runs kobal's
        code meanwhile), or the one being built."""
        if len(recs) == 1:
            return recs[0]
        lane = self.here()
        if lane.origins and lane.origins[-1].rec in recs:
            return lane.origins[-1].rec
        if lane.building in recs:
            return lane.building
        self.violate("cross", "a delegate shared by %r called outside any call on them" % recs)
        return recs[-1]

    def by_transport(self, recs, transport):
        """The manager of a shared network delegate whose report names
        `transport`, when only one of them uses it."""
        mine = [r for r in recs if TRANSPORTS[r.transport] == transport]
        return mine[0] if len(mine) == 1 else None

    def report(self, delegate, what, rec):
        """A report (RecordAssertionId, RecordBrasco*), delivered where the
        host's outermost call into kobal ends. `rec`: its manager, when the
        host can tell."""
        if rec is not None:
            rec.reports[what.split("(")[0]] += 1
            self.host_call(rec, what, None, delivered=True)
            return
        recs = delegate.recs
        if all(r.freed for r in recs):
            self.violate("after-drop", "%s reached the host after every manager sharing its "
                         "delegate %r was freed" % (what, recs))
        # The host acts on a manager of this thread that it still holds, if any.
        lane = self.here()
        held = [r for r in recs if r.actable() and r.lane is lane]
        self.host_call(held[-1] if held else recs[-1], what, None, reenter=bool(held),
                       attributed=False, delivered=True)

    def probe_report(self, metrics, id):
        """The manager of a probe's report: of the managers that share a
        metrics delegate, each probes with a check of its own. The probe's
        operation reports its check again on each retry; the report made
        inside the probe's own call is the one the host waits for."""
        mine = [r for r in metrics.recs if r.probe_id == id]
        if not mine:
            return None
        rec = mine[0]
        lane = self.here()
        for i, (waiting, sharers) in enumerate(lane.probes):
            if waiting is rec:
                del lane.probes[i]
                self.played["probe"] += 1
                if any(r.freed for r in sharers):
                    # The report of a manager still held came through, while
                    # one that shared its metrics delegate went with its
                    # reports.
                    self.played["probe-beside-freed-sharer"] += 1
                break
        return rec

    def chain_cut(self, error):
        """kobal dropped a report made by report handlers eight deep (the
        host's finalizers and re-entries chained that far): what it dropped
        is not lost."""
        lane = self.here()
        lane.chain_cut = True
        self.played["chain-cut"] += 1
        self.note("   (kobal: %s)" % error)

    def post(self, rec, delay_ms, where, closure):
        task = Task(self.next_id(), rec, closure, self.now() + delay_ms, where, rec.epoch,
                    self.tick())
        rec.tasks.append(task)
        self.note("   task#%d +%dms %s" % (task.id, delay_ms, task.where.rsplit(":", 1)[-1]))

    def refuses(self, rec):
        """Whether the executor refuses the closure it is handed now."""
        return bool(self.refuse_p and not self.calm and rec.mgr is not None
                    and not rec.dropped and self.origins and self.rng.random() < self.refuse_p)

    def execute_raised(self, x):
        x.raised = True
        if not x.completed:
            # Ended in the host's place by a task, which must reach the
            # executor of the manager that sent it.
            self.here().ends.append(x)

    def ended_before_the_raise(self, x):
        """The host ends request `x`, whose Execute raised, while it still
        waits for the task that ends it: kobal has not had the raise yet
        (it posts that task as it has it). The host marked the raise on its
        way out of Execute, and host code ran before it reached kobal (a
        finalizer that a collection at the raise's traceback ran, or
        another thread handed the baton there): kobal takes this end, and
        posts none. (No loop that makes an iterator: a run that ends a
        request whose Execute raised, as many do, keeps its collections.)"""
        lanes = self.lanes
        i = len(lanes)
        while i:
            i -= 1
            ends = lanes[i].ends
            if x in ends:
                ends.remove(x)
                self.played["ended-before-its-raise-reached-kobal"] += 1
                self.note("   (%r ended before its Execute's raise reached kobal)" % x)

    def end_posted(self, rec, where):
        """A task reached `rec`'s executor: one that ends a request whose
        Execute raised must be that request's manager's."""
        if "EndRequestWhoseExecuteRaised" not in where:
            return
        lane = self.here()
        # A manager freed since sends nothing more: its ends do not come.
        lane.ends = [x for x in lane.ends if not x.rec.freed]
        if not lane.ends:
            self.violate("end-executor", "a task that ends a request reached %s's executor, "
                         "and no request whose Execute raised waits for one" % rec)
            return
        # Ends come at once after the raise, so the innermost is the latest.
        x = lane.ends.pop()
        if x.rec is not rec:
            self.violate("end-executor", "the end of %r, sent by %s, reached %s's executor"
                         % (x, x.rec, rec))
            return
        self.note("   (the end of %r, to %s's own executor)" % (x, rec))
        if len(x.client.recs) > 1:
            self.played["end-through-shared-client"] += 1

    def sender(self, url, client):
        """The manager whose addresses `url` uses."""
        host = url.split("/")[2]
        rec = self.recs[int(host.split(".")[1][1:])]
        if rec not in client.recs:
            self.violate("cross", "a request of %s reached a client of %r" % (rec, client.recs))
        self.check_caller(rec, "a request")
        return rec

    def check_caller(self, rec, what):
        """Only a step of `rec`'s runs its code, and the host's innermost call
        into kobal is then on `rec` (or builds it)."""
        lane = self.here()
        if (lane.origins and lane.origins[-1].rec is not rec and lane.building is not rec
                and rec not in lane.origins[0].touched):
            self.violate("cross", "%s of %s inside the host's call on %s"
                         % (what, rec, lane.origins[-1].rec))

    def classify(self, url, body):
        host_and_path = url.split("/", 3)
        service = host_and_path[2].split(".")[0]
        path = "/" + (host_and_path[3] if len(host_and_path) > 3 else "")
        if service == "stream" and path.startswith("/wendle/connect/subscribe"):
            return "subscribe"
        if service == "stream" and path.startswith("/wendle/connect/bind"):
            return "bind"
        if service == "stream" and path.startswith("/wendle/connect/ack"):
            return "ack"
        if service == "checkin":
            return "checkin"
        if service == "reg":
            return "unregister" if b"&delete=1" in body else "register"
        if service == "conn" and path.startswith("/v1alpha1:connectDownstream"):
            return "connect"
        if service == "conn" and path.startswith("/v1alpha1:ack"):
            return "ack"
        if service == "pirou":
            return "pirou"
        raise AssertionError("unknown request " + url)

    def execute(self, rec, request, delegate, client=None, sent=None):
        """The host takes a request (and notes it in `sent`, so that it
        knows what failed to go out when an answer made here ends in a
        raise)."""
        body = b""
        has_body = request.has_body_data_sender
        if has_body:
            count, body = delegate.OnRequestDataRequested(max(request.request_body_size, 0))
        kind = self.classify(request.url, body)
        x = Exchange(self.next_id(), rec, kind, request.url, delegate, rec.epoch, body, client,
                     has_body)
        rec.exchanges.append(x)
        if sent is not None:
            sent.append(x)
        self.note("   sent %r (epoch %d)" % (x, rec.epoch))
        if kind in REGISTRATION or kind == "unregister":
            self.check_registration(x)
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

    def check_registration(self, x):
        """Request `x` registers the device or withdraws it: it goes out for
        the operation the host called last. No registration once a purge
        began, until the next Start or Restart ("registration-after-purge");
        a register names the device of a checkin of this run, or of the auth
        data the host gave the run's Start, and an unregister comes while the
        last purge is the last operation (in runs that end requests inside
        operations, it names that purge's device): none is an earlier
        operation's, sent once a later one began ("registration-stale").
        (The host notes an operation before kobal has it, and no finalizer
        acts in between: see Run.operate.)

        Checked while the collector waits (see _hold), and without making a
        tuple: one made anew stays in the collector's count once it is let
        go of (to the interpreter's free list), and every run's collections
        would come elsewhere. So the auth data (whose fields are calls into
        kobal, each making its arguments' tuple) is read only where a check
        would fail without it."""
        rec = x.rec
        if x.kind in REGISTRATION and rec.last_op == "purge":
            self.violate("registration-after-purge", "%r sent after the purge of epoch %d began"
                         % (x, rec.epoch))
            return
        if x.kind != "register" and x.kind != "unregister":
            return
        if x.kind == "unregister" and rec.last_op != "purge":
            self.violate("registration-stale", "%r sent in epoch %d, after the last purge "
                         "gave way to a %s" % (x, rec.epoch, rec.last_op))
            return
        device = device_of(x.body)
        if device is None:
            self.violate("registration-stale", "%r names no device: %r" % (x, x.body))
            return
        if x.kind == "unregister":
            if not self.inside_op_p:
                return
            auth = self.purge_auth.get(rec.index)
            if auth is None or device not in auth.credentials.SerializeAsString():
                self.violate("registration-stale", "%r withdraws device %s, not the one the "
                             "last purge (epoch %d) names" % (x, device.decode(), rec.epoch))
            return
        checkin = int(device) - FIRST_DEVICE if device.isdigit() else None
        found = None
        for other in rec.exchanges:
            if other.id == checkin and other.kind == "checkin":
                found = other
                break
        if found is not None and found.epoch == rec.epoch:
            return
        auth = self.start_auth.get(rec.index)
        if auth is not None and device in auth.credentials.SerializeAsString():
            return
        if found is not None:
            self.violate("registration-stale", "%r sent in epoch %d for the device of %r of "
                         "epoch %d" % (x, rec.epoch, found, found.epoch))
        else:
            self.violate("registration-stale", "%r names device %s, of no checkin of %s nor "
                         "the auth data of its Start" % (x, device.decode(), rec))

    def check_purge_withdrew(self, op):
        """Purge `op` called back: no registration that the service may hold
        went out after it began, unless the purge's own request withdrew
        that device after it ("purge-left-registration")."""
        for x in op.rec.exchanges:
            if (x.kind == "register" and x.epoch == op.epoch and not x.raised
                    and (not x.completed or (x.code == 200
                                             and x.ended_with is Status.SUCCESS))):
                device = device_of(x.body)
                withdrawn = False
                for y in op.rec.exchanges:
                    if (y.kind == "unregister" and y.epoch == op.epoch and y.id > x.id
                            and device_of(y.body) == device):
                        withdrawn = True
                if not withdrawn:
                    self.violate("purge-left-registration", "purge#%d called back; %r "
                                 "registered a device after it began, which it did not "
                                 "withdraw" % (op.id, x))

    # ---- callbacks handed to the manager

    def start_callbacks(self, rec):
        def on_connection(status, auth_data):
            _hold()
            return on_connection_noted(status, auth_data)

        def on_connection_noted(status, auth_data):
            def body():
                rec.auth.append(auth_data)
                if len(rec.auth) > 4:
                    rec.auth.pop(0)
                origin = self.origins[-1] if self.origins else None
                if (origin is not None and origin.exchange is not None
                        and origin.exchange.rec is rec and origin.exchange.kind in DOWNSTREAM
                        and origin.exchange.epoch != rec.epoch
                        and not self.origins[0].refused_end):
                    self.violate("stale-status", "%s of %r (epoch %d) reached the host in "
                                 "epoch %d" % (status, origin.exchange, origin.exchange.epoch,
                                               rec.epoch))
            self.host_call(rec, "on_connection(%s)" % status.name, body)

        def on_notification(topic, change_log):
            _hold()
            self.host_call(rec, "on_notification(%d)" % change_log, None)

        def on_failure(status):
            _hold()
            return on_failure_noted(status)

        def on_failure_noted(status):
            def body():
                if rec.failed_epoch == rec.epoch:
                    self.violate("callback-twice", "failure callback twice in epoch %d"
                                 % rec.epoch)
                rec.failed_epoch = rec.epoch
            self.host_call(rec, "on_failure(%s)" % status.name, body)

        callbacks = (on_connection, on_notification, on_failure)
        if rec.app is not None:
            # The host's own bound methods: the manager keeps the host's
            # object, which keeps the manager.
            rec.app.handlers = callbacks
            callbacks = (rec.app.on_connection, rec.app.on_notification, rec.app.on_failure)
        return tuple(self.hand(rec, c, "%s's %s" % (rec, name)) for c, name in zip(
            callbacks, ("on_connection", "on_notification", "on_failure")))

    def op_callback(self, op):
        def callback(status):
            _hold()
            return callback_noted(status)

        def callback_noted(status):
            def body():
                op.calls.append(status)
                if len(op.calls) > 1:
                    self.violate("callback-twice", "%s#%d called back %s" % (
                        op.kind, op.id, [s.name for s in op.calls]))
                if op.kind == "purge":
                    self.check_purge_withdrew(op)
            self.host_call(op.rec, "%s#%d(%s)" % (op.kind, op.id, status.name), body)
        return self.hand(op.rec, callback, "%s#%d's callback" % (op.kind, op.id))

    def hand(self, rec, callable, what):
        """A callable for kobal to keep; on some seeds one whose finalizer acts.
        Not one handed by a finalizer's or the hook's own action: a host whose
        finalizers hand out more acting finalizers would never end."""
        if (self.finalizer_p and not self.here().acting
                and self.rng.random() < self.finalizer_p):
            return Acting(self, rec, callable, what)
        if self.scene_weight and self.rng.random() < 0.5:
            # Its finalizer is a place where a greenlet may park.
            return Acting(self, rec, callable, what, acts=False)
        return callable

    # ---- host operations on the manager

    def auth_choice(self, rec):
        if rec.auth and self.rng.random() < 0.6:
            return self.rng.choice(rec.auth)
        return TolmAuthData()

    def operate(self, rec, name):
        """Calls `name` on the manager of `rec`."""
        if rec.dropped:
            return
        if name == "drop":
            self.drop(rec)
            return
        lane = self.here()
        starts_over = name in self.LAST_OP
        if starts_over:
            rec.starting_over += 1
        # Until kobal has the operation, a finalizer that the bookkeeping's
        # allocations run leaves the managers alone.
        lane.entering = True
        try:
            self.call_manager(rec, name)
        finally:
            lane.entering = False
            if starts_over:
                rec.starting_over -= 1

    def call_manager(self, rec, name):
        if self.here().doomed is not None:
            return self.call_after_kill(rec, name)
        rng = self.rng
        if name == "Restart" and not rec.started:
            name = "Start"
        if name in ("Start", "Restart", "PurgeAuthData"):
            for op in rec.ops:
                if op.kind == "purge" and not op.calls and op.superseded_at is None:
                    op.superseded_at = self.step_no
        mgr = rec.mgr
        if mgr is None:
            # Dropped meanwhile, where kobal delivered what waited (the
            # host's bookkeeping calls kobal too) or by another thread.
            return
        if name == "Start":
            auth = self.auth_choice(rec)
            retries = rng.choice([-1, -1, 0, 1, 3])
            rec.epoch += 1
            rec.last_op = "start"
            rec.started = True
            self.start_auth[rec.index] = auth
            self.note("-> %s Start(retries=%d, %s) epoch %d" % (
                rec, retries, "reuse" if auth.token.value() else "empty", rec.epoch))
            on_connection, on_notification, on_failure = self.start_callbacks(rec)
            if self.scene_weight:
                self.armed(mgr.Start)(auth, retries, on_connection, on_notification, on_failure)
            else:
                mgr.Start(auth, retries, on_connection, on_notification, on_failure)
        elif name == "Restart":
            rec.epoch += 1
            rec.last_op = "restart"
            self.start_auth[rec.index] = None
            self.note("-> %s Restart epoch %d" % (rec, rec.epoch))
            if self.scene_weight:
                self.armed(mgr.Restart)()
            else:
                mgr.Restart()
        elif name == "PurgeAuthData":
            auth = self.auth_choice(rec)
            op = Op("purge", self.next_id(), rec)
            rec.ops.append(op)
            rec.epoch += 1
            rec.last_op = "purge"
            op.epoch = rec.epoch
            op.auth = self.purge_auth[rec.index] = auth
            retries = rng.choice([-1, 0, 2])
            self.note("-> %s PurgeAuthData#%d(retries=%d) epoch %d" % (
                rec, op.id, retries, rec.epoch))
            if self.scene_weight:
                self.armed(mgr.PurgeAuthData)(auth, retries, self.op_callback(op))
            else:
                mgr.PurgeAuthData(auth, retries, self.op_callback(op))
        elif name == "SubscribeToMyVessa":
            op = Op("subscribe", self.next_id(), rec)
            rec.ops.append(op)
            self.note("-> %s SubscribeToMyVessa#%d" % (rec, op.id))
            if self.scene_weight:
                self.armed(mgr.SubscribeToMyVessa)("access-token", "subscriber-%d" % op.id,
                                                   self.op_callback(op))
            else:
                mgr.SubscribeToMyVessa("access-token", "subscriber-%d" % op.id,
                                       self.op_callback(op))
        elif name == "probe":
            # A subscription with an empty token: the manager reports the
            # failed check, then goes on with it.
            op = Op("subscribe", self.next_id(), rec)
            rec.ops.append(op)
            empty_access = rec.probe_id == PROBE_EMPTY_ACCESS
            self.here().probes.append((rec, [r for r in rec.delegates[1].recs
                                             if r is not rec and not r.freed]))
            self.note("-> %s probe#%d (SubscribeToMyVessa, empty %s token)" % (
                rec, op.id, "access" if empty_access else "subscriber"))
            if self.scene_weight:
                self.armed(mgr.SubscribeToMyVessa)("" if empty_access else "access-token",
                                                   "subscriber-%d" % op.id if empty_access else "",
                                                   self.op_callback(op))
            else:
                mgr.SubscribeToMyVessa("" if empty_access else "access-token",
                                       "subscriber-%d" % op.id if empty_access else "",
                                       self.op_callback(op))

    # The operations that begin a new epoch, and what each records as the
    # manager's last operation.
    LAST_OP = {"Start": "start", "Restart": "restart", "PurgeAuthData": "purge"}

    def call_after_kill(self, rec, name):
        """call_manager's call where a greenlet parked on this thread was let
        go of on another thread. kobal asks greenlet for the running greenlet
        before anything of the operation begins, and greenlet kills the
        parked one there, running its code: what the greenlet's call into
        kobal does as it ends (calls into the host for this manager, the
        host's acts there, a failure callback of the run under way) comes
        before the operation. So the host makes the operation's arguments
        first, drawing as call_manager does, and notes the operation (its
        epoch, the last operation, the purges it supersedes) once the kill
        has ended (see Lane.switched), or at once when it already ran."""
        rng = self.rng
        lane = self.here()
        if name == "Restart" and not rec.started:
            name = "Start"
        mgr = rec.mgr
        if mgr is None:
            return
        op = None
        if name == "Start":
            auth = self.auth_choice(rec)
            retries = rng.choice([-1, -1, 0, 1, 3])
            what = "Start(retries=%d, %s)" % (retries,
                                             "reuse" if auth.token.value() else "empty")
            callbacks = self.start_callbacks(rec)

            def call():
                mgr.Start(auth, retries, *callbacks)
        elif name == "Restart":
            what = "Restart"
            call = mgr.Restart
        elif name == "PurgeAuthData":
            auth = self.auth_choice(rec)
            op = Op("purge", self.next_id(), rec)
            retries = rng.choice([-1, 0, 2])
            what = "PurgeAuthData#%d(retries=%d)" % (op.id, retries)
            callback = self.op_callback(op)

            def call():
                mgr.PurgeAuthData(auth, retries, callback)
        else:
            op = Op("subscribe", self.next_id(), rec)
            empty_access = name == "probe" and rec.probe_id == PROBE_EMPTY_ACCESS
            empty_subscriber = name == "probe" and not empty_access
            what = ("probe#%d (SubscribeToMyVessa, empty %s token)" % (
                op.id, "access" if empty_access else "subscriber") if name == "probe"
                    else "SubscribeToMyVessa#%d" % op.id)
            sharers = [r for r in rec.delegates[1].recs if r is not rec and not r.freed]
            callback = self.op_callback(op)

            def call():
                mgr.SubscribeToMyVessa("" if empty_access else "access-token",
                                       "" if empty_subscriber else "subscriber-%d" % op.id,
                                       callback)

        def begin():
            if name in self.LAST_OP:
                for other in rec.ops:
                    if (other.kind == "purge" and not other.calls
                            and other.superseded_at is None):
                        other.superseded_at = self.step_no
            if op is not None:
                rec.ops.append(op)
            if name == "probe":
                lane.probes.append((rec, sharers))
            if name in self.LAST_OP:
                rec.epoch += 1
                rec.last_op = self.LAST_OP[name]
                rec.started = rec.started or name == "Start"
                if name == "PurgeAuthData":
                    op.epoch = rec.epoch
                    op.auth = self.purge_auth[rec.index] = auth
                else:
                    self.start_auth[rec.index] = auth if name == "Start" else None
            self.note("-> %s %s%s" % (rec, what, " epoch %d" % rec.epoch
                                      if name in self.LAST_OP else ""))

        def after_kill():
            try:
                self.played["operation-noted-after-kill"] += 1
                self.note("   (the greenlet's kill ended: %s begins)" % name)
                begin()
            except Exception:
                self.harness_errors.append(traceback.format_exc())

        if lane.doomed is not None:
            self.note("-> %s %s, with the greenlet's kill pending: kobal runs it first"
                      % (rec, name))
            lane.doomed.after = after_kill
        else:
            begin()
        call()

    def armed(self, fn):
        """kobal's callable `fn` as the host calls it in runs that play
        greenlets: itself, or, when a step armed a greenlet entry for its
        first call into kobal, a function that runs it as the run of a new
        greenlet (see greenlet_lanes.py). Runs that play none call kobal
        directly, as they did: the same call made through here allocates
        otherwise, and their collections would come at other places."""
        if self.scene_weight:
            lane = self.here()
            # Only the step's own first call: a call nested in another (from a
            # report handler, a finalizer or the hook acting meanwhile) runs
            # inside a call into kobal this greenlet began, where a call
            # from a new greenlet is refused.
            if (lane.entry is not None and not lane.callouts and not lane.parked
                    and not lane.acting and len(lane.origins) <= 1):
                entry, lane.entry = lane.entry, None
                return lambda *args: self.greenlet_call(fn, args, entry)
        return fn

    def armed_call(self, fn, *args):
        """A call of kobal's callable `fn`, armed (see armed) when it is
        made, for the host's actions that make it later."""
        return lambda: self.armed(fn)(*args)

    def drop(self, rec):
        """The host's shutdown: its requests, closures and network reports
        stop, then it lets the manager go. What it still holds is kept aside
        to be poked later: it must do nothing once the manager is gone."""
        self.note("-> %s drop%s" % (rec, " (its cycle waits for the collector)"
                                    if rec.app is not None else ""))
        rec.dropped = True

        def let_go():
            rec.mgr = None
            rec.keep = []
        self.raw(let_go)

    def reentry_weights(self):
        weights = {"Restart": 3, "PurgeAuthData": 3, "Start": 2, "SubscribeToMyVessa": 2,
                   "drop": self.drop_weight, "probe": self.probe_weight}
        return list(weights), list(weights.values())

    def may_chain(self, lane):
        """Whether the host may act once more where kobal delivers (see
        MAX_CHAINED); counts the action. Seeds that keep their classic run
        are not held back."""
        if self.seed in CLASSIC_SEEDS:
            return True
        if lane.chained >= self.MAX_CHAINED:
            return False
        lane.chained += 1
        return True

    def maybe_reenter(self, rec, delivered=False):
        if self.depth >= self.MAX_DEPTH or self.rng.random() >= self.reenter_p:
            return
        name = self.rng.choices(*self.reentry_weights())[0]
        if delivered and not self.may_chain(self.here()):
            return
        target = rec
        if name == "drop" and self.group > 1:
            # Another manager of this thread, perhaps one that shares a
            # delegate with `rec`: its reports go, `rec`'s stay.
            target = self.rng.choice([r for r in self.here().recs if r.actable()] or [rec])
        sharers = [r for r in rec.delegates[1].recs if r is not rec and r.actable()
                   and r.lane is rec.lane] if name == "probe" else []
        if sharers and self.rng.random() < 0.5:
            # Both managers of a metrics delegate report, and the host drops
            # one before the boundary: the other's report comes all the same.
            other = sharers[0]
            self.note("   (probes %s and %s, then drops %s)" % (rec, other, other))
            for target, name in ((rec, "probe"), (other, "probe"), (other, "drop")):
                self.nested(lambda: self.operate(target, name), "op", target)
            return
        self.nested(lambda: self.operate(target, name), "op", target)

    def maybe_scene(self, rec, delivered=False):
        """Inside a call kobal makes into the host for `rec`'s manager (or
        while it is being built), now and then: the host drops another
        manager before or after it acts on this one or a third, or drops
        this one and then acts on others. Whether it played one."""
        lane = self.here()
        if (self.checking or self.over or self.depth >= self.MAX_DEPTH
                or self.rng.random() >= self.cross_p):
            return False
        if delivered and not self.may_chain(lane):
            return True
        rng = self.rng
        held = [r for r in lane.recs if r.actable()]
        others = [r for r in held if r is not rec]
        forms = ["drop another first", "drop another last"] if others else []
        if rec.actable():
            forms.append("drop this one first")
        if not forms:
            return False
        form = rng.choice(forms)
        victim = rec if form == "drop this one first" else rng.choice(others)
        acts = [rng.choice(["op", "op", "flush", "post"]) for _ in range(rng.randint(1, 2))]
        plan = acts + ["drop"] if form == "drop another last" else ["drop"] + acts
        self.played["self-drop-then-act" if victim is rec else "cross-drop"] += 1
        if delivered:
            self.played["cross-drop-in-report"] += 1
        self.note("   (inside the call for %s: %s, then %s)" % (
            rec, plan[0] if plan[0] != "drop" else "drop %s" % victim,
            ", ".join(a if a != "drop" else "drop %s" % victim for a in plan[1:])))
        for act in plan:
            self.scene_act(act, victim)
        return True

    def scene_act(self, act, victim):
        """One act of a scene (see maybe_scene): an operation on a manager of
        this thread that the host still holds, other than `victim`, a flush
        on a request of a manager of this thread, or a base call of
        ScheduleWork on one of this thread's executors."""
        rng = self.rng
        lane = self.here()
        if act == "drop":
            if victim.actable():
                self.nested(lambda: self.operate(victim, "drop"), "op", victim)
                if victim.freed:
                    self.played["cross-drop-freed"] += 1
        elif act == "op":
            targets = [r for r in lane.recs if r.actable() and r is not victim]
            if targets:
                target = rng.choice(targets)
                names, weights = self.reentry_weights()
                name = rng.choices(names[:4] + names[5:], weights[:4] + weights[5:])[0]
                self.nested(lambda: self.operate(target, name), "op", target)
        elif act == "flush":
            # A few of the latest requests of each manager, also of one
            # dropped, one ended or one whose Execute raised: a flush or a
            # read after the request ended is out of order, and answered all
            # the same.
            x = self.own_target([x for r in lane.recs for x in r.exchanges[-3:]])
            if x is not None:
                kind = rng.choice(OWN_KINDS)
                self.nested(lambda: self.own(x, kind), kind, x.rec, exchange=x)
        elif self.location is not None:
            # Any executor of this thread's, also one of a manager dropped
            # (not one whose manager's delegates are still being made).
            targets = [r for r in lane.recs if r.delegates is not None]
            # (Let go of at once, as a temporary would be: the collections
            # come where they came before the host played threads.)
            target = rng.choice(targets) if targets else None
            del targets
            if target is not None:
                self.nested(lambda: self.base_post(target), "base-post", target)

    def expect(self, work):
        self.work.setdefault(self.here().index, []).append(work)

    def own_target(self, xs):
        """A request whose delegate the host still holds, for one of its own
        callables: of each kind (its Execute raised, its manager dropped,
        open, ended cancelled, ended otherwise) as likely as of another."""
        kinds = {}
        for x in xs:
            if x.delegate is not None:
                kind = ("raised" if x.raised else "dropped" if x.rec.dropped
                        else "open" if not x.completed
                        else "cancelled" if x.ended_with == Status.CANCELLED else "ended")
                kinds.setdefault(kind, []).append(x)
        if not kinds:
            return None
        return self.rng.choice(kinds[self.rng.choice(sorted(kinds))])

    def request_states(self, x):
        """What request `x` went through, for the host's own callables: its
        Execute raised, its manager was dropped, it was cancelled (its flag
        rose, or the host ended it so), it ended; or none of these."""
        states = []
        if x.raised:
            states.append("raised")
        if x.rec.dropped:
            states.append("dropped")
        if x.ended_with == Status.CANCELLED or x.cancel_asked():
            states.append("cancelled")
        if x.completed:
            states.append("ended")
        return states or ["open"]

    def own(self, x, kind):
        """One of the host's own callables on the delegate of request `x`,
        whatever became of it: a flush of its received chunks, or an
        asynchronous read of its body (0 bytes once it is read, or when it has
        none). Each is answered exactly once, by the end of the host's
        outermost call into kobal; the answer belongs to no manager."""
        if x.delegate is None:
            # Let go of since it was chosen, by a finalizer that a collection
            # at the call's record ran (its action handed the baton to
            # another thread, which let go of it).
            self.played["own-target-let-go-meanwhile"] += 1
            return
        states = self.request_states(x)
        size = self.rng.choice([0, 16, 4096]) if kind == "read" else None
        work = HostWork(self, kind, "%r of %s (%s)" % (x, x.rec, ", ".join(states)),
                        size=size)
        self.expect(work)
        self.played[kind] += 1
        for state in states:
            self.played["own-%s-on-%s" % (kind, state)] += 1
        if kind == "read" and not x.has_body:
            # (A downstream request, which sends none.)
            self.played["own-read-without-a-body"] += 1
        if kind == "flush":
            self.note("-> flush %s" % work.what)
            x.delegate.FlushReceivedDataChunksAsync(work.done)
        else:
            self.note("-> read(%d) %s" % (size, work.what))
            x.delegate.OnRequestDataRequestedAsync(size, work.read)

    def base_post(self, rec):
        """The host's own base call of ScheduleWork on `rec`'s executor,
        which reaches that executor's ScheduleWork (see own_post_arrived)."""
        executor = rec.delegates[2]
        work = HostWork(self, "post", "#%d" % self.next_id(), executor,
                        at_once=self.rng.random() < 0.5)
        self.expect(work)
        self.played["base-post"] += 1
        self.note("-> TaskExecutor.ScheduleWork(executor of %s, task %s)" % (rec, work.what))
        task = work.task
        lane = self.here()
        # Until the executor has it, a finalizer that a collection runs
        # leaves the managers alone: their tasks are no part of it.
        lane.entering = True
        self.posting = work
        try:
            TaskExecutor.ScheduleWork(executor, 0, self.location, task)
        finally:
            self.posting = None
            lane.entering = False

    def own_post_arrived(self, executor, closure):
        """The host's own base call of ScheduleWork reached `executor`: the
        host calls the closure at once, or at the end of its outermost call."""
        work, self.posting = self.posting, None
        self.here().entering = False
        work.arrived += 1
        self.note("<- %s's executor: the host's own task %s" % (executor.rec, work.what))
        _let_go()
        if work.at_once:
            self.note("-> the host calls its own task %s" % work.what)
            closure()
        else:
            work.closure = closure

    def check_work(self, works):
        """What the host asked of kobal for no manager came back (see
        HostWork); a closure the host keeps it calls now."""
        for work in works:
            if work.kind != "post":
                if work.answered != 1:
                    self.violate("work-lost", "the %s of %s was answered %d times"
                                 % (work.kind, work.what, work.answered))
                continue
            if not work.arrived:
                self.violate("work-lost", "the host's own ScheduleWork of task %s never reached "
                             "the executor of %s" % (work.what, work.executor.rec))
                continue
            if work.closure is not None:
                closure, work.closure = work.closure, None
                self.note("-> the host calls its own task %s" % work.what)
                try:
                    closure()
                except Exception as e:
                    self.violate("raised", "the host's own task %s raised into the host: %r"
                                 % (work.what, e))
            if work.ran != 1:
                self.violate("work-lost", "the host's own task %s ran %d times"
                             % (work.what, work.ran))

    def nested(self, action, kind, rec, task=None, exchange=None, top=False):
        """Runs `action`, a call of the host into kobal; from inside a call
        kobal makes into the host, it is nested (at most MAX_DEPTH deep)."""
        depth = 0 if top else 1
        lane = self.here()
        lane.depth += depth
        # Made before the call is marked: a collection here may run a
        # finalizer that acts, whose call would be the outermost one.
        acted = self.outermost_acts
        origin = Origin(kind, rec, task, exchange)
        if rec.lane is not lane and kind != "base-post":
            # A call on another thread's manager: kobal logs it and runs it
            # all the same, and what it sends comes here.
            lane.foreign.add(rec)
            self.played["foreign-call"] += 1
            if acted != self.outermost_acts and not lane.origins:
                self.played["foreign-call-after-an-outermost-act"] += 1
        origins = lane.origins
        if origins:
            origins[0].touched.add(rec)
        origins.append(origin)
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
            if isinstance(e, RuntimeError) and "another greenlet" in str(e):
                self.violate("greenlet-refusal", "%s was refused as called from another "
                             "greenlet, with no greenlet parked inside kobal: %s" % (kind, e))
            else:
                self.violate("raised", "%s raised into the host: %r" % (kind, e))
        finally:
            # The stack this call began on, also when a greenlet parked inside.
            lane.origins.pop()
            lane.depth -= depth
        if not lane.origins and not lane.raw:
            self.check_deliveries()
        return origin

    def raw(self, action):
        """Runs `action`, in which the host calls into kobal other than by a
        bound operation (it builds a manager, lets go of one or of a callable
        kobal handed it, or collects): what kobal delivers at its end, the
        host's calls made meanwhile included, is checked then."""
        lane = self.here()
        lane.raw += 1
        try:
            return action()
        finally:
            lane.raw -= 1
            if not lane.origins and not lane.raw:
                self.check_deliveries()

    def check_deliveries(self):
        """The host's outermost call into kobal has ended: the report of
        every probe made in it has reached the host, unless its manager was
        freed first."""
        lane = self.here()
        if lane.acting:
            # A finalizer's or the hook's call, outermost among the host's:
            # the allocation that ran it may lie inside a call into kobal
            # the host makes in passing (a comparison of statuses, a
            # delegate's construction), whose end delivers what waits. And
            # the host may have marked the call it was about to make when
            # the allocation came. All of it is checked at the end of the
            # host's next outermost call.
            if lane.probes or self.work.get(lane.index):
                self.played["deliveries-checked-after-an-outermost-act"] += 1
            if lane.foreign:
                self.played["marks-kept-across-a-finalizer"] += 1
            lane.chained = 0
            return
        if lane.delivering:
            # A call the host made in its handler of a report that kobal
            # delivers at the end of a call the host cannot see end (one made
            # in passing, or a finalizer's): what the call made joins the end
            # of that delivery, and is checked with the rest.
            if lane.probes or self.work.get(lane.index):
                self.played["deliveries-checked-after-a-report-handler"] += 1
            lane.chained = 0
            return
        lost = [rec for rec, _ in lane.probes if not rec.freed]
        if lost and not lane.chain_cut:
            self.violate("report-lost", "the probe reports of %s never reached the host" % (
                ", ".join(map(repr, lost))))
        lane.probes = []
        lane.chain_cut = False
        lane.chained = 0
        if lane.foreign:
            lane.foreign = set()
        works = self.work.pop(lane.index, None)
        if works:
            self.check_work(works)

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
            return 200, b"{}" if x.rec.transport == "stream" else b""
        if x.kind == "pirou":
            return 200, b"{}"
        raise AssertionError(x.kind)

    def complete(self, x, status):
        # The status's name is a call into kobal, out of which a report's
        # error may come (a collection there runs a finalizer that acts): the
        # exchange ends only once the name is made.
        self.note("   %r ends %s" % (x, status.name))
        x.completed = True
        x.ended_with = status
        if x.raised:
            self.ended_before_the_raise(x)
        if self.scene_weight:
            self.armed(x.delegate.OnResponseComplete)(status)
        else:
            x.delegate.OnResponseComplete(status)

    def answer(self, x):
        """One step of the service on exchange `x`, hostile or calm."""
        if x.completed:
            return False
        rng = self.rng
        d = x.delegate
        if x.kind in DOWNSTREAM:
            if x.cancel_asked():
                if x.rec.starting_over:
                    # Ended inside a call that the host's Start, Restart or
                    # PurgeAuthData on its manager makes into the host.
                    self.played["flagged-end-inside-an-operation"] += 1
                self.complete(x, Status.CANCELLED if self.calm or rng.random() < 0.6
                              else Status.NETWORK_TRANSPORT_ERROR)
                return True
            if x.code is None:
                if self.calm:
                    x.code = 200
                else:
                    x.code = rng.choice([200] * 6 + [401, 500, 503])
                self.note("   %r code %d" % (x, x.code))
                if self.scene_weight:
                    self.armed(d.OnResponseCodeReceived)(x.code)
                else:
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
                if x.rec.transport == "stream" and rng.random() < 0.7:
                    self.note("   %r drain notice" % x)
                    d.OnResponseDataChunkReceived(stream_frame(
                        {"message_type": "control", "control_type": "CONNECTION_DRAINING"}))
                    if x.completed:
                        return True
                self.complete(x, Status.SUCCESS)
            elif r < 0.85:
                self.complete(x, rng.choice(TRANSPORT_FAILURES))
            elif r < 0.9 and x.rec.transport == "stream":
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
                # It names the manager, for the log lines that quote it.
                code, body = rng.choice([500, 401, 503, 429]), ERROR_BODY % x.rec.index
            x.code = code
            self.note("   %r code %d" % (x, code))
            if self.scene_weight:
                self.armed(d.OnResponseCodeReceived)(code)
            else:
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

    def end_inside_an_operation(self, rec):
        """Inside a call kobal makes into the host while the host's Start,
        Restart or PurgeAuthData on `rec`'s manager is under way (begun
        before the call, or inside another call out of kobal), now and then:
        the host's HTTP layer answers one of the manager's requests in
        flight well, or ends it with a status, whatever request it is and
        whichever run sent it. An earlier run's request gives way: what its
        end makes kobal send goes out for the later operation, or not at
        all (see check_registration)."""
        if self.calm or self.depth >= self.MAX_DEPTH or not rec.actable():
            return
        if self.rng.random() >= self.inside_op_p:
            return
        busy = [o.exchange for other in self.lanes for o in other.origins
                if o.exchange is not None]
        xs = [x for x in rec.exchanges if not x.completed and not x.raised and x not in busy]
        if not xs:
            return
        x = self.rng.choice(xs)
        how = self.rng.choice(INSIDE_AN_OPERATION)
        self.played["ended-inside-an-operation"] += 1
        self.played["%s-ended-inside-an-operation" % x.kind] += 1
        self.played["ended-%s-inside-an-operation" % how] += 1
        if x.epoch != rec.epoch:
            self.played["earlier-run-request-ended-inside-an-operation"] += 1
        self.note("   (inside the call for %s's operation: %r %s)" % (
            rec, x, "answered well" if how == "good" else "ends " + how))
        self.nested(lambda: self.end_now(x, how), "answer", rec, exchange=x)

    def end_now(self, x, how):
        """Ends request `x` at once (`how`: a status's name, or "good": a
        good answer; a downstream request's is its status code, or a
        message once it has one)."""
        if x.completed:
            return False
        if how != "good":
            self.complete(x, getattr(Status, how))
            return True
        d = x.delegate
        if x.kind in DOWNSTREAM:
            if x.code is None:
                x.code = 200
                self.note("   %r code 200" % x)
                self.armed(d.OnResponseCodeReceived)(200)
            elif x.code == 200 and not x.cancel_asked():
                self.message(x)
            else:
                self.complete(x, Status.SUCCESS)
            return True
        if x.code is None:
            code, body = self.good_reply(x)
            x.code = code
            self.note("   %r code %d" % (x, code))
            self.armed(d.OnResponseCodeReceived)(code)
            if x.completed:
                return True
            d.OnResponseHeaderReceived("Content-Type", "application/json")
            if body:
                d.OnResponseDataChunkReceived(body)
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
            if x.rec.transport == "stream":
                chunk += stream_frame({"message_id": mid, "from": "/topics/Vessa",
                                       "data": {"version": str(x.messages)}})
            else:
                chunk += stream_body(mid, "/topics/Vessa", str(x.messages))
        if self.scene_weight:
            self.armed(x.delegate.OnResponseDataChunkReceived)(chunk)
        else:
            x.delegate.OnResponseDataChunkReceived(chunk)

    # ---- managers

    def options(self, rec):
        o = PushNotificationManagerOptions()
        o.tolm_implementation_type = TRANSPORTS[rec.transport]
        o.tolm_web_api_key = "api-key"
        o.app_identifier = "org.vessa.test"
        o.wendle_stream_base_uri = service_uri("stream", rec.index)
        o.wendle_connection_base_uri = service_uri("conn", rec.index)
        o.device_checkin_base_uri = service_uri("checkin", rec.index)
        o.device_registration_base_uri = service_uri("reg", rec.index)
        o.pirou_base_uri = service_uri("pirou", rec.index)
        o.exponential_backoff_start_ms = 1000
        o.exponential_backoff_limit_ms = 8000
        o.exponential_backoff_multiplier = 2
        rec.options = o
        return o

    def new_manager(self, lane=None):
        lane = self.here() if lane is None else lane
        built = len(self.recs)
        rec = ManagerRecord(None, lane)
        # Its index once the record is made: a collection at one of the
        # record's allocations may run a finalizer whose action builds a
        # manager of its own (a step handed to another thread there).
        rec.index = len(self.recs)
        if rec.index != built:
            self.played["manager-built-while-recorded"] += 1
        self.recs.append(rec)
        lane.recs.append(rec)
        rec.transport = self.transport
        delegates = [Network(self, rec), Metrics(self, rec), Executor(self, rec),
                     Client(self, rec)]
        shares = []
        others = [r for r in self.recs if r is not rec and r.actable()]
        if self.share_p and others:
            # Executors are never shared: the one a task reaches names its
            # manager.
            for i, name in ((0, "network delegate"), (1, "metrics delegate"), (3, "client")):
                if i == 1 and self.watching:
                    # Each its own bare one (see Watch).
                    continue
                if self.rng.random() < self.share_p:
                    other = self.rng.choice(others)
                    if i == 1 and len(other.delegates[1].recs) > 1:
                        # Two probe checks: a metrics delegate is shared by
                        # two managers at most.
                        continue
                    delegates[i] = other.delegates[i]
                    delegates[i].recs.append(rec)
                    shares.append("%s of %s" % (name, "/".join(map(repr, delegates[i].recs[:-1]))))
            if delegates[0].recs[0] is not rec:
                # Its reports then name their manager, when two share it.
                first = delegates[0].recs[0]
                rec.transport = "connection" if first.transport == "stream" else "stream"
        rec.delegates = delegates
        if self.watching:
            # The manager alone holds its metrics delegate (see Watch).
            rec.watch = Watch(rec)
            rec.delegates = list(delegates)
            rec.delegates[1] = BareMetrics(rec.watch.recs)
            delegates[1] = MetricsDelegate()
            rec.watch.ref = weakref.ref(delegates[1], self.watch_metrics(rec.watch))
            self.watches.append(rec.watch)
        sharer = [r for r in rec.delegates[1].recs if r is not rec]
        if sharer:
            rec.probe_id = (PROBE_EMPTY_SUBSCRIBER if sharer[0].probe_id == PROBE_EMPTY_ACCESS
                            else PROBE_EMPTY_ACCESS)
        elif self.probe_weight:
            rec.probe_id = self.rng.choice([PROBE_EMPTY_ACCESS, PROBE_EMPTY_SUBSCRIBER])
        rec.cycle = bool(self.cycle_p) and self.rng.random() < self.cycle_p
        extra = []
        if self.threads > 1:
            extra.append("on %r" % lane)
        if rec.transport != self.transport:
            extra.append("%s transport" % rec.transport)
        if rec.cycle:
            extra.append("held through a cycle")
        if shares:
            extra.append("shares the " + ", the ".join(shares))
        self.note("-> new %s%s%s" % (rec, " (temporaries)" if self.temporaries else "",
                                     "".join(" (%s)" % e for e in extra)))
        lane.building = rec
        try:
            mgr = self.raw(lambda: PushNotificationManager(self.options(rec), *delegates))
        finally:
            lane.building = None
        gone = self.watch(rec)
        rec.weak = weakref.ref(mgr, gone)
        if rec.cycle:
            rec.app = App()
            rec.app.mgr = mgr
            # The manager's options, which kobal copied: an object already
            # made, which the collector does not track (see App).
            rec.app.mark, rec.options = rec.options, None
            rec.app_ref = weakref.ref(rec.app.mark, gone)
        else:
            rec.mgr = mgr
        rec.options = None
        del mgr, gone
        if not self.temporaries:
            # Not the metrics delegate of a watched manager (see Watch).
            rec.keep = delegates if not self.watching else [
                d for i, d in enumerate(delegates) if i != 1]
        del delegates
        return rec

    def watch(self, rec):
        """The callback of the weak reference to `rec`'s manager, and for a
        manager held through a cycle, of the one to its host object's mark
        (see App). From the manager's let-go on, nothing of it may reach the
        host. Its last reference gone, kobal let go of it before the
        callback; but the collector calls the callbacks of what it frees
        first, then the finalizers of the same garbage (which may still call
        the manager: on this thread, or on another one handed the baton
        there, or resurrect it), and only then clears it, where kobal lets
        go: a manager held through a cycle is freed once its host object's
        mark goes too, which the collector leaves to that clearing."""
        def gone(ref):
            if ref is rec.weak:
                rec.found = True
                if rec.app_ref is not None and rec.app_ref() is not None:
                    self.note("   %s unreachable: freed once its cycle is cleared" % rec)
                    return
            elif rec.weak() is not None:
                # Its host object went before the manager (it held no cycle
                # any more): the manager goes with its last reference.
                return
            rec.freed = True
            if rec.cycle:
                self.played["collected"] += 1
            self.note("   %s freed%s" % (rec, " by the collector" if rec.cycle else ""))
        return gone

    def track_collections(self, phase, info):
        self.collecting = phase == "start"

    # ---- destructions

    def watch_metrics(self, watch):
        """The callback of the weak reference to a watched metrics delegate:
        its managers were destroyed."""
        return lambda ref: self.destroyed(watch)

    def destroyed(self, watch):
        """A manager was destroyed (the last of the managers that shared
        its metrics delegate): nowhere a step of it runs, and not while a
        greenlet of the thread is parked inside kobal."""
        watch.ended = True
        names = "/".join(map(repr, watch.recs))
        lane = Lane.current()
        if lane is None or lane.ended:
            self.violate("destroyed-in-step", "%s destroyed on a thread of no lane" % names)
            return
        self.played["destroyed"] += 1
        self.note("   (%s destroyed)" % names)
        if self.over:
            return
        held = [r for r in watch.recs if not r.dropped]
        if held:
            self.violate("destroyed-held", "%s destroyed while the host holds %s" % (
                names, "/".join(map(repr, held))))
        if lane.callouts:
            self.violate("destroyed-in-step", "%s destroyed inside a call kobal makes into the "
                         "host on %r (of %s)" % (names, lane, lane.callouts[-1][0] or "m?"))
        if lane.parked:
            self.check_held_back(lane, "the destruction of " + names)
        for other in self.lanes:
            # Every stack of the thread that is not running: a parked
            # greenlet's, or a driver's while its greenlet runs.
            stacks = list(other.stacks.values())
            if other is not lane:
                stacks.append(None)
            for saved in stacks:
                stepping = [r for r in watch.recs if r in other.stepping(saved)]
                if stepping:
                    self.violate("destroyed-in-step", "%s destroyed on %r while a step of %s "
                                 "is under way on %r%s" % (
                                     names, lane, "/".join(map(repr, stepping)), other,
                                     " in a greenlet switched away from" if saved is not None
                                     else ""))
                elif other.after_step in watch.recs:
                    # While the host's call on it delivers, on that stack,
                    # what another manager's call inside it left for the
                    # boundary: the call's own step has ended.
                    self.played["destroyed-while-its-call-delivers"] += 1
        if lane.index != watch.recs[0].lane.index:
            self.played["destroyed-on-another-thread"] += 1

    def check_destroyed(self, when):
        """Every manager that the host let go of was destroyed once no call
        into kobal is under way on any thread: nothing holds it back any
        more. From the thread running now, when it and every other thread
        are outside kobal (a manager dropped or freed inside a call waits
        for that thread's outermost call to end)."""
        if not self.watching or self.over or self.collecting:
            # (In a collection, a manager it freed is destroyed once the
            # finalizers it runs, the host's code here among them, are done.)
            return
        if not all(self.idle(other) for other in self.lanes if other is not self.here()):
            return
        lane = self.here()
        if lane.callouts or lane.parked:
            return
        # A collection in the middle would free managers behind the check.
        enabled = gc.isenabled()
        gc.disable()
        try:
            stepping = set()
            for other in self.lanes:
                if other is not lane:
                    stepping |= other.stepping()
                for saved in other.stacks.values():
                    stepping |= other.stepping(saved)
            lost = [watch for watch in self.watches
                    if not (watch.ended or watch.reported
                            or not all(r.freed for r in watch.recs)
                            or any(r in stepping for r in watch.recs))]
        finally:
            if enabled:
                gc.enable()
        for watch in lost:
            watch.reported = True
            self.violate("destroy-lost", "%s, let go of by the host, not destroyed %s" % (
                "/".join(map(repr, watch.recs)), when))

    def live(self):
        return [r for r in self.recs if r.alive()]

    # ---- top-level steps

    def step(self, lane=None):
        rng = self.rng
        lane = self.lanes[0] if lane is None else lane
        live = [r for r in lane.recs if r.alive()]
        if not live:
            for _ in range(self.group):
                rec = self.new_manager(lane)
                self.top(lambda: self.operate(rec, "Start"), "op", rec)
            return
        rec = live[-1] if len(live) == 1 else rng.choice(live)
        pending_x = [x for x in rec.exchanges if not x.completed]
        pending_t = [t for t in rec.tasks if t.ran is None]
        stale = [r for r in lane.recs if r.dropped and (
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
            "probe": 0.3 * self.probe_weight,
            "foreign": self.foreign_weight if len(self.lanes) > 1 else 0,
            "greenlet": self.scene_weight if not lane.origins and not lane.callouts else 0,
        }
        if self.own_weight:
            # (Only then: the runs that call none allocate as they did.)
            choices["own"] = self.own_weight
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
            self.raw(gc.collect)
        elif what == "clear":
            if hasattr(rec.mgr, "__dict__"):
                self.note("-> %s vars().clear()" % rec)
                vars(rec.mgr).clear()
                self.raw(gc.collect)
        elif what == "probe":
            self.top(lambda: self.operate(rec, "probe"), "op", rec)
        elif what == "foreign":
            self.foreign_step(lane)
        elif what == "greenlet":
            self.scene_step(lane, rec)
        elif what == "own":
            x = self.own_target([x for r in lane.recs for x in r.exchanges])
            if x is not None:
                kind = rng.choice(OWN_KINDS)
                self.top(lambda: self.own(x, kind), kind, x.rec, exchange=x)

    # ---- threads that act inside each other's steps

    # What a thread does with the baton handed to it inside another's step
    # (see maybe_hand_over), and how often.
    HANDOVER_ACTS = ("drop", "op", "flush", "answer", "task", "delegate", "collect", "step")
    HANDOVER_WEIGHTS = (4, 3, 1, 1, 1, 2, 1, 1)
    # What the thread that handed the baton over does once it is back.
    HANDOVER_TAILS = ("", "end", "end+start", "drop", "end+drop", "end+start+drop", "start")
    HANDOVER_TAIL_WEIGHTS = (10, 2, 2, 3, 2, 2, 1)

    def maybe_hand_over(self, rec, what):
        """Inside a call kobal makes into the host for `rec`'s manager (not a
        report's delivery), now and then: this thread hands the baton to
        another and waits for it inside kobal's step, with the interpreter
        lock released, while the other acts (see lane_act); once the baton
        is back, still inside the step, this thread may end the other,
        start a new one, or drop the manager itself."""
        lane = self.here()
        if (self.calm or self.over or self.checking or lane.parked or self.handovers >= 2
                or self.rng.random() >= self.handover_p):
            return
        others = [other for other in self.lanes if other is not lane]
        if not others:
            return
        rng = self.rng
        other = rng.choice(others)
        acts = [rng.choices(self.HANDOVER_ACTS, self.HANDOVER_WEIGHTS)[0]
                for _ in range(rng.randint(1, 2))]
        tail = rng.choices(self.HANDOVER_TAILS, self.HANDOVER_TAIL_WEIGHTS)[0]
        self.played["handover"] += 1
        self.note("   (hands the baton to %r inside %s of %s: %s)" % (
            other, what, rec, ", ".join(acts)))
        interlude = lambda: self.interlude(other, lane, rec, acts)  # noqa: E731
        if other not in self.lanes:
            # A finalizer that a collection ran meanwhile (at any allocation
            # since it was chosen, the job's own included) ended it.
            return
        self.handovers += 1
        try:
            other.call(interlude)
        finally:
            self.handovers -= 1
        self.note("   (the baton is back, inside %s of %s)" % (what, rec))
        if ("end" in tail and other in self.lanes and other is not self.lanes[0]
                and self.idle(other)):
            self.retire(other)
        if ("start" in tail or len(self.lanes) < 2) and len(self.lanes) < 4:
            self.add_lane()
        if "drop" in tail and rec.actable() and lane.depth < self.MAX_DEPTH:
            self.played["drop-after-handover"] += 1
            self.nested(lambda: self.operate(rec, "drop"), "op", rec)

    def interlude(self, lane, owner, rec, acts):
        """What `lane` does with the baton while `owner` waits inside a step
        for `rec`'s manager."""
        self.note("   (while %r waits inside a step for %s)" % (owner, rec))
        for act in acts:
            self.lane_act(lane, rec, act)

    def lane_act(self, lane, rec, act):
        """`lane`, the thread running now, acts on `rec`'s manager, which is
        another thread's (or its own): it drops it, calls it (an operation,
        a flush, an answer, a task; kobal logs such a call and runs it all
        the same), lets go of a request delegate of it, or collects; or it
        takes a step of its own."""
        rng = self.rng
        top = not lane.origins
        busy = [o.exchange for other in self.lanes for o in other.origins
                if o.exchange is not None]
        if act == "drop":
            targets = [rec] if rec.actable() else [r for r in rec.lane.recs if r.actable()]
            if targets:
                target = rng.choice(targets)
                if target.lane is not lane:
                    self.played["drop-on-another-thread"] += 1
                    if target.lane.stepping() or target in self.stepping_anywhere():
                        self.played["drop-while-another-thread-steps"] += 1
                self.drop(target)
        elif act == "op":
            if rec.actable():
                name = rng.choice(["Restart", "PurgeAuthData", "Start", "SubscribeToMyVessa"])
                self.nested(lambda: self.operate(rec, name), "op", rec, top=top)
        elif act == "flush":
            x = self.own_target(rec.exchanges[-3:])
            if x is not None:
                kind = rng.choice(OWN_KINDS)
                self.nested(lambda: self.own(x, kind), kind, rec, exchange=x, top=top)
        elif act == "answer":
            xs = [x for x in rec.exchanges if not x.completed and x not in busy]
            if xs and not rec.dropped and lane.depth < self.MAX_DEPTH:
                x = rng.choice(xs)
                self.nested(lambda: self.answer(x), "answer", rec, exchange=x, top=top)
        elif act == "task":
            ts = [t for t in rec.tasks if t.ran is None]
            if ts and not rec.dropped and lane.depth < self.MAX_DEPTH:
                self.run_task(rng.choice(ts))
        elif act == "delegate":
            xs = [x for x in rec.exchanges
                  if x.completed and x.delegate is not None and x not in busy]
            if xs:
                self.let_go_delegate(rng.choice(xs))
        elif act == "collect":
            self.note("-> gc")
            self.raw(gc.collect)
        elif act == "step":
            if self.idle(lane):
                self.step(lane)

    def stepping_anywhere(self):
        recs = set()
        for other in self.lanes:
            recs |= other.stepping()
        return recs

    def let_go_delegate(self, x):
        """The host lets go of the delegate of request `x`, which ended: its
        last reference, here, unless kobal still holds it."""
        lane = self.here()
        if x.rec.lane is not lane:
            # Its destruction is a step of its manager: on another thread,
            # kobal may log it as it logs a call.
            lane.foreign.add(x.rec)
            self.played["delegate-let-go-on-another-thread"] += 1
        self.note("-> let go of the delegate of %r of %s" % (x, x.rec))

        def let_go():
            x.delegate = None
        self.raw(let_go)

    def foreign_step(self, lane):
        """A step on another thread's manager (see lane_act)."""
        recs = [r for other in self.lanes if other is not lane for r in other.recs
                if r.actable()]
        if recs:
            rec = self.rng.choice(recs)
            self.lane_act(lane, rec, self.rng.choice(
                ["op", "op", "answer", "task", "flush", "delegate", "drop"]))

    def idle(self, lane):
        """Whether `lane` waits between its turns: inside no call."""
        return not (lane.origins or lane.callouts or lane.raw or lane.parked)

    def retire(self, lane):
        """Ends `lane`: the host lets go of its managers on it, then its thread
        ends and is joined."""
        if lane not in self.lanes or not self.idle(lane):
            # A finalizer that a collection ran meanwhile ended it.
            return
        self.note("-> %r ends: the host lets go of its managers there" % lane)
        shut = lambda: self.shut_lane(lane)  # noqa: E731
        if lane not in self.lanes:
            # Ended by a finalizer that a collection at one of the
            # allocations since ran.
            return
        lane.call(shut)
        # No collection while the thread ends beside this one (see add_lane).
        enabled = gc.isenabled()
        gc.disable()
        try:
            lane.stop()
        finally:
            if enabled:
                gc.enable()
        self.lanes.remove(lane)
        self.played["lane-ended"] += 1

    def shut_lane(self, lane):
        for rec in lane.recs:
            if rec.actable():
                self.drop(rec)
        self.note("-> gc")
        self.raw(gc.collect)

    def add_lane(self):
        """Starts a new lane, from the thread running now."""
        lane = Lane(self.next_lane, home=self.lanes[0])
        self.next_lane += 1
        # A new thread allocates as it starts, beside this one: the
        # collector waits, so that it runs at the same places every time.
        enabled = gc.isenabled()
        gc.disable()
        try:
            lane.start()
        finally:
            if enabled:
                gc.enable()
        self.lanes.append(lane)
        self.played["lane-started"] += 1
        self.note("-> %r starts" % lane)

    def turnover(self):
        """Between steps: a lane ends, or a new one starts, or both."""
        rng = self.rng
        others = self.lanes[1:]
        if others and (len(self.lanes) >= 4 or rng.random() < 0.5):
            self.retire(rng.choice(others))
        if len(self.lanes) < 2 or (len(self.lanes) < 4 and rng.random() < 0.7):
            self.add_lane()

    def top(self, action, kind, rec, task=None, exchange=None):
        return self.nested(action, kind, rec, task, exchange, top=True)

    def run_task(self, task):
        task.ran = self.tick()
        if task.due > self.now():
            self.clock.advance_ms(task.due - self.now())
        self.note("-> run task#%d (%s, epoch %d)" % (task.id, task.where.rsplit(":", 1)[-1],
                                                     task.epoch))
        rec = task.rec
        # The closure may run as a greenlet's run.
        closure = self.armed_call(task.closure) if self.scene_weight else task.closure
        origin = self.top(closure, "task", rec, task=task)
        task.sends = [(x, e) for x, e in origin.sends]
        # A request ended at the task's end by a closure the executor refused
        # lets go on what waited for it: what follows is not the task's.
        if not origin.refused_end:
            self.check_retry(task)

    def set_online(self, rec, online):
        rec.online = online
        self.note("-> %s network %s" % (rec, "online" if online else "offline"))
        for listener in list(rec.listeners):
            if self.scene_weight:
                # The callable may run as a greenlet's run.
                origin = self.top(self.armed_call(listener, online), "network", rec)
            else:
                origin = self.top(lambda: listener(online), "network", rec)
            conn = [x for x, _ in origin.sends if x.kind in CONNECTION_PATH]
            # A request ended at the call's end by a closure the executor
            # refused lets go on what waited for it (a Restart made by the
            # hook there, say): what follows is not the report's (see
            # run_task).
            if len(conn) > 1 and origin.refused_end:
                self.played["network-report-then-refused-end"] += 1
            elif len(conn) > 1:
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
                self.raw(lambda: rec.listeners.remove(thing))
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
        if "EndRequestWhoseExecuteRaised" in task.where:
            # Not a retry: the end of a request whose Execute raised, standing
            # in for the completion that the host never delivers; what it
            # lets go on belongs to whoever waited.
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

    def refused_in_run(self, rec):
        """The executor refused a closure of the run under way: what waited
        for it waits until the host starts a new run."""
        return rec.refused_epoch is not None and rec.refused_epoch == rec.epoch

    def check_step(self):
        self.checking = True
        try:
            self.check_now()
        finally:
            self.checking = False

    def check_now(self):
        if self.watching:
            self.check_destroyed("between steps")
        # What the host asked for in a call that it did not see the end of
        # (a finalizer's, say).
        while self.work:
            self.check_work(self.work.popitem()[1])
        for e in self.raises:
            if not e.seen:
                self.violate("raised", "%s never reached the host" % e)
        self.raises = []
        for lane in self.lanes:
            waiting = [x for x in lane.ends if not x.rec.freed]
            if waiting:
                self.violate("end-executor", "no task ended %r, whose Execute raised" % waiting)
            lane.ends = []
        for rec in self.live():
            refused = self.refused_in_run(rec)
            if (rec.started and rec.last_op in ("start", "restart") and not refused
                    and rec.failed_epoch != rec.epoch and not self.going_on(rec)):
                self.violate("silent-stop", "%s epoch %d: nothing under way, no failure "
                             "callback" % (rec, rec.epoch))
                # Reported once per run.
                rec.failed_epoch = rec.epoch
            for op in rec.ops:
                if (op.kind == "purge" and not op.calls and op.superseded_at is not None
                        and not refused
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

    def calm_start(self, rec):
        if [op for op in rec.ops if op.kind == "subscribe" and not op.calls]:
            # A subscription queued behind one that failed for good waits
            # for the next one to ask for a token.
            self.top(lambda: self.operate(rec, "SubscribeToMyVessa"), "op", rec)
        if not rec.online:
            self.set_online(rec, True)

    def calm_answers(self, lane):
        """One answer to each request under way of each manager of `lane`;
        whether any did something. Only a manager's own answers change what
        the checks look at of it, so checking after the lane's turn is as
        checking after each manager's."""
        did = False
        for rec in lane.recs:
            for x in list(rec.exchanges):
                if not x.completed and rec.alive():
                    if self.top(lambda: self.answer(x), "answer", rec, exchange=x).result:
                        did = True
        return did

    def calm_phase(self):
        self.calm = True
        self.note("== calm")
        for rec in self.live():
            rec.lane.call(lambda: self.calm_start(rec))
            self.check_step()
        for _ in range(5000):
            did = False
            for lane in self.lanes:
                if lane.call(lambda: self.calm_answers(lane)):
                    did = True
                    self.check_step()
            if did:
                continue
            pending = [t for r in self.live() for t in r.tasks if t.ran is None]
            if not pending:
                break
            task = min(pending, key=lambda t: (t.due, t.id))
            task.rec.lane.call(lambda: self.run_task(task))
            self.check_step()
        else:
            self.violate("unsettled", "the calm phase did not settle")

    def final_checks(self):
        for rec in self.recs:
            refused = self.refused_in_run(rec)
            for op in rec.ops:
                if rec.alive() and not op.calls and not refused:
                    self.violate("no-callback", "%s#%d never called back" % (op.kind, op.id))
            if not rec.alive() or not rec.started or refused:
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

    def let_go_here(self, lane):
        """The end of the run on one thread: the host lets go of its managers
        and collects, so that they go on their own thread."""
        for rec in lane.recs:
            if self.watching:
                rec.dropped = True
            rec.mgr = None
            rec.keep = []
        gc.collect()

    def execute_run(self):
        life = self.life()
        self.note("seed %d: %s transport, %d steps, temporaries %s, reenter %.2f, "
                  "answer in Execute %.2f, drops %.1f%s" % (
                      self.seed, self.transport, self.steps, self.temporaries, self.reenter_p,
                      self.execute_answer_p, self.drop_weight, "; " + life if life else ""))
        threshold = gc.get_threshold()
        # The host's records follow its greenlets on this thread.
        follow_greenlets()
        self.sink.lines = self
        _process["run"] = self
        if self.scene_weight:
            gc.callbacks.append(self.track_collections)
        try:
            for lane in self.lanes[1:]:
                lane.start()
            # From the same start on every run, the collections come at the
            # same allocations: what the process made before the run is set
            # aside where no collection looks, the generations are empty, and
            # a full collection empties the interpreter's free lists.
            gc.collect()
            gc.freeze()
            gc.collect()
            if self.gc_threshold:
                gc.set_threshold(self.gc_threshold, *threshold[1:])
            for self.step_no in range(1, self.steps + 1):
                _let_go()  # a call the host left without noting it
                # The host's time passes between its steps.
                self.clock.advance_ms(self.rng.choice([0, 0, 5, 50, 400, 3000]))
                if len(self.lanes) == 1:
                    self.step()
                else:
                    # The job first: a collection at its allocation may run
                    # a finalizer that ends a lane.
                    step = lambda: self.step(lane)  # noqa: E731
                    lane = self.rng.choice(self.lanes)
                    lane.call(step)
                self.check_step()
                if self.turnover_p and self.rng.random() < self.turnover_p:
                    self.turnover()
                    self.check_step()
            self.step_no += 1
            self.calm_phase()
            self.final_checks()
            self.over = True
            for lane in self.lanes:
                lane.call(lambda: self.raw(lambda: self.let_go_here(lane)))
        finally:
            self.over = True
            for lane in self.lanes[1:]:
                lane.stop()
            _let_go()
            gc.set_threshold(*threshold)
            gc.unfreeze()
            gc.collect()
            self.sink.lines = None
            _process["run"] = None
            if self.track_collections in gc.callbacks:
                gc.callbacks.remove(self.track_collections)
        for rec in self.recs:
            if rec.reports:
                self.note("   %s's reports: %s" % (rec, ", ".join(
                    "%s %d" % kv for kv in sorted(rec.reports.items()))))
        return self.violations


# A run that plays everything at once.
# Neither threads acting inside each other's steps nor greenlets.
NO_LANES = {"handover_p": 0.0, "foreign_weight": 0.0, "turnover_p": 0.0, "scene_weight": 0.0,
            "framed_p": 0.0}
WARM_UP_LIFE = dict(NO_LANES, gc_threshold=1, cycle_p=0.5, finalizer_p=0.5, hook_act_p=0.5,
                    threads=2, group=2, share_p=0.7, refuse_p=0.05, probe_weight=1.0,
                    raise_p=0.08, cross_p=0.1, own_weight=1.0, inside_op_p=0.3)
# And runs that play them too, everything at once.
WARM_UP_LANES = dict(WARM_UP_LIFE, threads=3, handover_p=0.2, foreign_weight=0.3,
                     turnover_p=0.05, scene_weight=1.5, framed_p=0.3,
                     kill_triggers=("greenlet.getcurrent()",))


def warm_up():
    """Runs a few seeds that play everything, and forgets them. A process's
    first run makes the interpreter's caches and the binding library's
    records that later runs find made; so it allocates more, and collects
    at other places than a later run of the same seed. After the warm-up,
    a seed runs the same way in a batch of seeds as alone."""
    for seed in range(4):
        Run(seed, steps=40, life=WARM_UP_LIFE).execute_run()
    for seed in range(10 ** 6, 10 ** 6 + 4):
        Run(seed, life=NO_LANES).execute_run()
    for seed in range(4):
        Run(seed, steps=40, life=WARM_UP_LANES).execute_run()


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


def reproduce_command(seed, script="random_host.py", args=None):
    """The command that runs `seed` again, traced, from the source folder
    (or `script` of the tests with `args`)."""
    python = os.path.relpath(os.path.dirname(os.path.abspath(kobal.__file__)))
    env = ""
    if os.environ.get("KOBAL_SANITIZED"):
        env = "".join('%s="%s" ' % (k, os.environ[k]) for k in (
            "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC") if k in os.environ)
    return "%sPYTHONPATH=%s:tests %s tests/%s %s" % (
        env, python, sys.executable, script, args or "--seed %d --trace" % seed)


def _run_one(seed):
    violations, run = run_seed(seed)
    print("PLAYED %d %s %s" % (seed, run.digest(), ";".join(
        "%s=%d" % kv for kv in sorted(run.played.items()))), flush=True)
    if violations:
        kinds = sorted({v[1] for v in violations})
        step, kind, detail = violations[0]
        print("FAIL %d %s %s step %d %s: %s" % (seed, ",".join(kinds), run.transport, step,
                                                kind, detail.replace("\n", " | ")),
              flush=True)
    else:
        print("OK %d" % seed, flush=True)


# How long one seed may run in a child before the child ends, naming it: a
# seed runs in well under a second (a few with the sanitizers), and one that
# goes on much longer no longer moves (kobal waits or loops for ever).
# Scaled like every other wait of the suites (see children.budget), as the
# child begins.
SEED_SECONDS = 60


def _worker(seeds):
    # Greenlets park inside kobal here (each lane's thread does the same).
    follow_greenlets()
    # Taken once, before the warm-up: a seed's run allocates the same each
    # time, whatever the machine's load reads.
    seed_timeout = budget(SEED_SECONDS)
    # The warm-up too ends the child, naming where it was, if it no longer
    # moves (a sanitizer's report that itself waits for good, say).
    faulthandler.dump_traceback_later(seed_timeout, exit=True)
    warm_up()
    for seed in seeds:
        print("BEGIN %d" % seed, flush=True)
        # A watchdog of the interpreter's own, which needs no lock: it ends
        # the child, with every thread's stack, also when a thread loops in
        # native code holding the lock.
        faulthandler.dump_traceback_later(seed_timeout, exit=True)
        _run_one(seed)
    faulthandler.cancel_dump_traceback_later()


def _crash_report(stderr):
    """The part of a dying child's error output that says what happened."""
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        if ("ERROR: AddressSanitizer" in line or "runtime error:" in line
                or "Fatal Python error" in line or line.startswith("Timeout (")):
            return "\n".join(lines[i:i + 30])
    return "\n".join(lines[-30:])


def run_many(seeds, deadline=None, env=None, on_result=None, details=None):
    """Runs `seeds` in child processes; returns {seed: (kinds, text)} of the
    failing ones (a crash is the kind "crash", a seed that ran
    longer than its budget "hang") and the number of seeds run.
    Stops starting new children after `deadline` (time.monotonic()).
    `details`, a dict, receives {seed: (trace digest, {what it played: count})}."""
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
            elif word == "PLAYED":
                seed, digest, played = (rest.split(" ") + [""])[:3]
                if details is not None:
                    details[int(seed)] = (digest, dict(
                        (k, int(v)) for k, v in (kv.split("=") for kv in played.split(";") if kv)))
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
                kind = "hang" if "\nTimeout (" in "\n" + err else "crash"
                failures[current] = ([kind], "%s (exit %d)\n%s" % (
                    kind, proc.returncode, tail))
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


def contend(interval):
    """Sets the interpreter's switch interval to `interval` and starts a
    thread that asks for the interpreter lock all the time, allocating
    nothing: as on a loaded machine, where a thread that could go on is kept
    waiting, a lane that handed the baton on then waits for the lock (at
    most `interval`) before it waits for the baton, while the lane it handed
    it to takes its step. A run must come out the same all the same."""
    sys.setswitchinterval(interval)
    _thread.start_new_thread(_ask_for_the_lock, ())


def _ask_for_the_lock():
    while True:
        pass


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, help="run one seed in this process")
    p.add_argument("--trace", action="store_true", help="print the run's events")
    p.add_argument("--steps", type=int, help="with --seed: stop the hostile phase after "
                   "this many steps")
    p.add_argument("--shrink", action="store_true", help="with --seed: find the fewest "
                   "steps after which the seed still fails the same way")
    p.add_argument("--again", type=int, default=1, help="with --seed: run it this many times "
                   "in this process, and print each run's digest")
    p.add_argument("--switch-interval", type=float, help="the interpreter's switch interval, "
                   "with a thread beside the runs that asks for the interpreter lock all the "
                   "time (see contend)")
    p.add_argument("--seeds", help="A:B or a list: run these seeds in child processes")
    p.add_argument("--seconds", type=float, help="with --seeds A:, stop after this long")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("-v", "--verbose", action="store_true", help="print every failing seed")
    args = p.parse_args(argv)
    if args.worker is not None:
        _worker(parse_seeds(args.worker))
        return 0
    if args.switch_interval:
        contend(args.switch_interval)
    if args.seed is not None:
        warm_up()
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
        failed = False
        for _ in range(args.again):
            violations, run = run_seed(args.seed, trace=args.trace, steps=args.steps)
            for step, kind, detail in violations:
                print("step %d %s: %s" % (step, kind, detail))
            print("trace digest %s" % run.digest(), flush=True)
            failed = failed or bool(violations)
        print("seed %d: %s" % (args.seed, "FAIL" if failed else "OK"))
        return 1 if failed else 0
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

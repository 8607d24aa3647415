"""Hosts on greenlets that switch away inside a call kobal makes into them.

Calls into kobal on one thread must end in the order they began. A greenlet
that switches away inside a call-out (Execute, ScheduleWork, a callback, a
report or a finalizer kobal delivers) leaves its call into kobal suspended;
a call into kobal from any other greenlet of the thread is then refused with
RuntimeError and does nothing, and what waits for the thread's boundary
(reports, destructions) waits for the suspended call, delivered once its
greenlet ends, resumed or killed. Never an abort. A greenlet whose run is
kobal's own callable (a bound method, a closure kobal handed out, a
delegate's method; gevent's compiled Greenlet.run calling a closure) enters
kobal with no Python frame below it, and is told apart like any other.

A broken boundary ends the process (a native stack of calls that no longer
nests), so the rows run in a child process: this file run as a script, all
rows in one child, one more child after each row that ended its process.
Each row drives managers on the scripted service (as test_host_boundary.py
does) with the plain greenlet module; everything is deterministic.

Every function the binding library made for kobal, found through the module
tree as a host finds it, is refused while a greenlet is parked inside kobal:
the table finds its members itself, so a binding added later is covered."""

import gc
import json
import os
import sys
import traceback
import types
import weakref

import greenlet
import pytest

from kobal.client.base.instrumentation import Instrumentation
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import TolmAuthData

from children import answer_with_greenlets, budget, run_rows, where
from greenlet_shadow import clear_stack_shadow, clear_stack_shadow_on_switch, sanitizer_env
from host_parts import STREAM_BASE, OnlineNetwork, QuietProvider, frame, options

HERE = os.path.abspath(__file__)

# ---- The child's side ---------------------------------------------------------------


class Thread:
    """What the host is doing, as its own code sees it: how deep each
    greenlet is inside call-outs of kobal, how many switching finalizers are
    under way, every log line with the state it came in, and the reports
    that went to sys.unraisablehook."""

    def __init__(self):
        self.depth = weakref.WeakKeyDictionary()   # greenlet -> call-outs entered
        self.finalizing = 0
        self.lines = []          # (line, call-outs in progress, finalizers under way)
        self.log_park = {}       # greenlet -> what its next Log does
        self.unraisable = []

    def enter(self, step):
        current = greenlet.getcurrent()
        self.depth[current] = self.depth.get(current, 0) + step

    def state(self):
        """(call-outs in progress on the thread, finalizers under way)."""
        return sum(self.depth.values()), self.finalizing

    def count(self, text):
        return sum(text in line for line, _, _ in self.lines)


THREAD = Thread()


class Lines(QuietProvider):
    def Log(self, log_level, line):
        THREAD.lines.append((line,) + THREAD.state())
        act = THREAD.log_park.pop(greenlet.getcurrent(), None)
        if act is not None:
            clear_stack_shadow()   # it switches away with kobal's frames on the stack
            act()


class Rig:
    """One manager on the scripted service with delegates of its own.
    Every call-out is journaled; `park[name]` runs inside the next call-out
    of that name. The manager's metrics delegate is held by it alone: its
    finalizer tells when the manager was destroyed (and runs
    `on_destroyed`)."""

    def __init__(self, name):
        self.name = name
        self.journal = []
        self.tasks = []
        self.exchanges = []          # [url, delegate, how far it was answered]
        self.notifications = []
        self.park = {}
        self.destroyed = []          # THREAD.state() when the manager let go of its delegate
        self.on_destroyed = None
        self.messages = 0
        rig = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                rig.tasks.append(closure)
                rig.call_out("ScheduleWork")

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                url = request_context.url[len(STREAM_BASE):].split("?")[0]
                rig.exchanges.append([url, delegate, 0])
                rig.call_out("Execute", url)

        class Metrics(MetricsDelegate):
            def RecordAssertionId(self, id):
                rig.call_out("RecordAssertionId", id)

            def __del__(self):
                rig.destroyed.append(THREAD.state())
                if rig.on_destroyed is not None:
                    rig.on_destroyed()

        self.manager = PushNotificationManager(options(), OnlineNetwork(), Metrics(),
                                               Executor(), Client())

    def call_out(self, name, *detail):
        self.journal.append((name,) + detail)
        # No reference to the greenlet is kept across `act`: a greenlet
        # parked here must be freed once the host drops it.
        THREAD.enter(1)
        try:
            act = self.park.pop(name, None)
            if act is not None:
                clear_stack_shadow()   # it switches away with kobal's frames on the stack
                act()
        finally:
            THREAD.enter(-1)

    def on_connection(self, status, auth_data):
        self.call_out("on_connection")

    def on_notification(self, topic, change_log):
        self.notifications.append((topic, change_log))
        self.call_out("on_notification")

    def on_failure(self, status):
        self.call_out("on_failure")

    def open(self, url):
        for exchange in self.exchanges:
            if exchange[0] == "/wendle/connect/" + url:
                return exchange
        return None

    def drop(self):
        """The host lets go of the manager and of everything it handed out."""
        self.manager = None
        self.tasks = []
        self.exchanges = []


# The host's calls into kobal. Each can be made again after it was refused:
# an exchange leaves the rig once its delegate has taken everything. A call
# is written as its last call into kobal: `..._last(rig)` makes the calls
# before that one and returns it (kobal's callable and its arguments) with
# what the host does once it returned, so that a greenlet can run kobal's
# callable itself, with no Python frame below it.

def make_call(last, *args):
    """Makes the whole host call whose last call into kobal `last` gives."""
    function, arguments, after = last(*args)
    function(*arguments)
    after()


def nothing_after():
    pass


def start_last(rig, on_connection=None):
    return (rig.manager.Start, (TolmAuthData(), -1, on_connection or rig.on_connection,
                                rig.on_notification, rig.on_failure), nothing_after)


def answer_last(rig, url, code, body):
    exchange = rig.open(url)
    delegate = exchange[1]
    delegate.OnResponseCodeReceived(code)
    if body:
        delegate.OnResponseDataChunkReceived(body)
    return delegate.OnResponseComplete, (Status.SUCCESS,), lambda: rig.exchanges.remove(exchange)


def subscribe_last(rig):
    return answer_last(rig, "subscribe", 200, b'{"token": "tok:1/2"}')


def refuse_subscribe_last(rig):
    return answer_last(rig, "subscribe", 503, b"")


def ack_last(rig):
    return answer_last(rig, "ack", 200, b"{}")


def bind_code_last(rig):
    exchange = rig.open("bind")
    return exchange[1].OnResponseCodeReceived, (200,), lambda: exchange.__setitem__(2, 1)


def run_task_last(rig):
    return rig.tasks[0], (), lambda: rig.tasks.pop(0)


def start(rig, on_connection=None):
    make_call(start_last, rig, on_connection)


def subscribe(rig):
    make_call(subscribe_last, rig)


def refuse_subscribe(rig):
    make_call(refuse_subscribe_last, rig)


def ack(rig):
    make_call(ack_last, rig)


def bind_code(rig):
    make_call(bind_code_last, rig)


def bind_frame(rig):
    exchange = rig.open("bind")
    rig.messages += 1
    exchange[1].OnResponseDataChunkReceived(frame("%s-%d" % (rig.name, rig.messages), "4"))
    exchange[2] = 2


def run_task(rig):
    make_call(run_task_last, rig)


def settle(rig):
    """Answers what is open and runs the tasks until the rig has a
    notification."""
    for _ in range(12):
        if rig.notifications:
            return
        bind = rig.open("bind")
        if rig.tasks:
            run_task(rig)
        elif rig.open("subscribe"):
            subscribe(rig)
        elif rig.open("ack"):
            ack(rig)
        elif bind and bind[2] == 0:
            bind_code(rig)
        elif bind and bind[2] == 1:
            bind_frame(rig)
        else:
            break
    assert rig.notifications, (rig.name, rig.journal, rig.exchanges)


def refused(error):
    return isinstance(error, RuntimeError) and "another greenlet" in str(error)


def attempt(call, *args):
    """The exception `call` raised, or None."""
    try:
        call(*args)
    except Exception as e:
        return e
    return None


LIVE = []   # the greenlets a row made, ended after it whatever happened


def spawn(run):
    g = greenlet.greenlet(run)
    LIVE.append(weakref.ref(g))
    return g


# ---- Row 1: two greenlets that each switch away inside a call-out ----------------------

def nothing(rig):
    pass


def started(rig):
    start(rig)


def refused_once(rig):
    start(rig)
    refuse_subscribe(rig)


def subscribed(rig):
    start(rig)
    subscribe(rig)


def bound(rig):
    subscribed(rig)
    bind_code(rig)
    bind_frame(rig)


# (name, how far the rig is brought before the call, the call as its last
# call into kobal, the call-out inside which its greenlet switches away)
CALLS = [
    ("Start", nothing, start_last, "Execute"),
    ("closure", refused_once, run_task_last, "Execute"),
    ("refused-subscribe", started, refuse_subscribe_last, "ScheduleWork"),
    ("bind", subscribed, bind_code_last, "on_connection"),
    ("ack", bound, ack_last, "on_notification"),
    ("subscribe", started, subscribe_last, "Log"),
]
ORDERS = ["first-resumes-first", "first-resumes-last"]
# Which of the two greenlets, a (it switches away inside the call-out) and b
# (it calls meanwhile), runs kobal's callable itself as its `run`, entered
# with no Python frame below it: greenlet.greenlet(manager.Start), a closure
# kobal handed to ScheduleWork, a delegate's bound method.
FRAMELESS = ["neither", "a", "b", "both"]
# The same for the one greenlet that switches away in the rows below.
ENTRIES = ["framed", "frameless"]


def parked_recording(main, outcome):
    """An act for park(): switches to `main`, and records in
    outcome["parked"] how the switch back ended (the name of what was thrown
    in, GreenletExit for a kill) before it goes on."""
    def hold():
        try:
            main.switch()
        except BaseException as e:
            outcome["parked"] = type(e).__name__
            raise
    return hold


def park(rig, at, act, parked=None):
    """Runs `act` inside the next call-out `at` of the rig; a Log inside the
    greenlet `parked` (the current one by default)."""
    if at == "Log":
        # (A greenlet not yet started is false.)
        THREAD.log_park[greenlet.getcurrent() if parked is None else parked] = act
    else:
        rig.park[at] = act


def made(rig, at, journal_length, lines):
    """How often the call-out `at` was made since."""
    if at == "Log":
        return len(THREAD.lines) - lines
    return sum(entry[0] == at for entry in rig.journal[journal_length:])


def two_greenlets(call_name, order, frameless):
    _, prepare, last, at = next(c for c in CALLS if c[0] == call_name)
    a, b = Rig("a"), Rig("b")
    prepare(a)
    prepare(b)
    main = greenlet.getcurrent()
    outcome = {}
    again = {}   # the rig's call, made again

    def framed(rig):
        def run():
            park(rig, at, main.switch)
            outcome[rig.name] = attempt(make_call, last, rig)
            main.switch()   # waits for its next turn, outside kobal
        g = spawn(run)
        again[rig.name] = lambda: make_call(last, rig)
        return g, g.switch

    def bare(rig):
        # The calls before the last one are made now, before anything
        # switched away.
        function, arguments, after = last(rig)
        g = spawn(function)
        park(rig, at, main.switch, g)
        first = [arguments]

        def resume():
            try:
                g.switch(*(first.pop() if first else ()))
            except Exception as e:
                outcome[rig.name] = e
                return
            if g.dead:
                outcome[rig.name] = None
                after()
        again[rig.name] = lambda: make_call(lambda: (function, arguments, after))
        return g, resume

    (ga, resume_a), (gb, resume_b) = [(bare if frameless in (name, "both") else framed)(rig)
                                      for name, rig in (("a", a), ("b", b))]
    resume_a()
    assert not ga.dead and "a" not in outcome, ("a did not switch away inside " + at, outcome)
    b_journal = len(b.journal)
    resume_b()
    for g, resume in ([(ga, resume_a), (gb, resume_b)] if order == "first-resumes-first"
                      else [(gb, resume_b), (ga, resume_a)]):
        while not g.dead:
            resume()
    assert outcome["a"] is None, outcome
    assert refused(outcome["b"]), outcome
    # Nothing of the refused call ran.
    assert b.journal[b_journal:] == [], b.journal[b_journal:]
    # Made again, it works; both managers go on to a notification.
    b.park.clear()
    THREAD.log_park.pop(gb, None)
    b_journal, lines = len(b.journal), len(THREAD.lines)
    again["b"]()
    assert made(b, at, b_journal, lines), b.journal[b_journal:]
    settle(a)
    settle(b)


# ---- Row 2: a greenlet parked inside a call-out for good --------------------------------

def parked_for_good(kill, dropped, entered):
    a, b, c = Rig("a"), Rig("b"), Rig("c")
    subscribed(a)
    started(c)
    main = greenlet.getcurrent()
    outcome = {}

    # Switched away inside on_connection, just after kobal made the log line
    # of the connection.
    hold = parked_recording(main, outcome)

    # A frameless call of another greenlet, its arguments made beforehand:
    # a kobal record made meanwhile is a call into kobal too.
    start_b, start_arguments, _ = start_last(b)
    start_b = spawn(start_b)
    park(a, "on_connection", hold)
    if entered == "framed":
        def run():
            try:
                bind_code(a)
                outcome["a"] = None
            except BaseException as e:
                outcome["a"] = type(e).__name__
                raise

        ga = spawn(run)
        ga.switch()
    else:
        # The bind delegate's own method is the greenlet's run.
        function, arguments, _ = bind_code_last(a)
        ga = spawn(function)
        ga.switch(*arguments)
    assert not ga.dead and a.journal[-1][0] == "on_connection"
    parked_at = len(a.journal)
    connected = b"TOLM successfully connected."
    lines = len(THREAD.lines)
    assert THREAD.count(connected) == 0

    # Every other greenlet's call is refused and does nothing: the main
    # one's and a new one's, also one entered with no Python frame; a bound
    # method, a delegate call.
    errors = [attempt(subscribe, c), attempt(start, b)]
    gc_ = spawn(lambda: errors.append(attempt(subscribe, c)))
    gc_.switch()
    errors.append(attempt(start_b.switch, *start_arguments))
    assert all(refused(e) for e in errors), errors
    assert c.journal == [("Execute", "/wendle/connect/subscribe")] and b.journal == []
    # A manager the host drops meanwhile waits, also the one whose step is
    # parked; and so do the reports.
    victim = a if dropped == "parked" else b
    victim.drop()
    gc.collect()
    assert victim.destroyed == []
    assert len(THREAD.lines) == lines

    if kill == "thrown":
        ended = ga.throw(greenlet.GreenletExit)
        assert isinstance(ended, greenlet.GreenletExit), ended
    else:
        del ga
        gc.collect()
    # Its call ends with the GreenletExit that came through kobal, and what
    # waited is delivered; nothing of a manager the host dropped, its log
    # line included.
    assert outcome["parked"] == "GreenletExit", outcome
    assert outcome.get("a", "GreenletExit") == "GreenletExit", outcome
    assert victim.destroyed == [(0, 0)], victim.destroyed
    assert THREAD.count(connected) == (0 if victim is a else 1)
    # Later calls work, from any greenlet.
    subscribe(c)
    g = spawn(lambda: settle(c))
    g.switch()
    assert g.dead
    if victim is a:
        assert a.journal[parked_at:] == []
    else:
        settle(a)


# ---- Row 2b: a greenlet parked inside a call-out of a manager that leads back to it ---

def parked_in_a_cycle(ending):
    """The host's delegate keeps the greenlet that parks inside its
    Execute, so the greenlet's stack (Start's call) and the manager lead
    back to each other. A suspended greenlet is not tracked by the
    collector: dropped parked, the cycle stays, the manager with it, and the
    thread's other greenlets are refused for good. Killed before the host
    lets go of it, everything goes."""
    a, c = Rig("a"), Rig("c")
    started(c)
    main = greenlet.getcurrent()
    outcome = {}
    hold = parked_recording(main, outcome)

    def keep_and_hold():
        a.waiting = greenlet.getcurrent()   # the host's own record of who waits
        hold()

    park(a, "Execute", keep_and_hold)
    g = spawn(lambda: start(a))
    g.switch()
    assert not g.dead and a.journal[-1] == ("Execute", "/wendle/connect/subscribe")
    if ending == "killed, then dropped":
        g.throw(greenlet.GreenletExit)
        assert outcome["parked"] == "GreenletExit", outcome
    destroyed = a.destroyed
    a.drop()
    del a, g, hold, keep_and_hold
    gc.collect()
    if ending == "dropped parked":
        assert destroyed == [], "the parked greenlet was collected"
        assert refused(attempt(subscribe, c))
        # Only its end lets go: killed through the host's last way to it.
        leaked = LIVE[-1]()
        assert leaked is not None and not leaked.dead
        leaked.throw(greenlet.GreenletExit)
        del leaked
        gc.collect()
        assert outcome["parked"] == "GreenletExit", outcome
    assert destroyed == [(0, 0)], destroyed
    settle(c)


# ---- Row 3: a finalizer that switches greenlets as kobal delivers it ------------------

class Finalizing:
    """A connection callback whose finalizer runs `act`."""

    def __init__(self, rig, act):
        self.rig, self.act = rig, act

    def __call__(self, status, auth_data):
        self.rig.on_connection(status, auth_data)

    def __del__(self):
        self.act()


def switching_finalizer(fin):
    """A finalizer's body that switches to another greenlet, which calls
    into `other` and drops the manager of `victim`, and back."""
    back = greenlet.getcurrent()
    THREAD.finalizing += 1

    def away():
        fin["call"] = attempt(start, fin["other"])
        fin["victim"].drop()
        back.switch()   # left parked, outside kobal

    fin["away"] = spawn(away)
    clear_stack_shadow()   # kobal delivers the finalizer: its frames are on the stack
    fin["away"].switch()
    THREAD.finalizing -= 1
    fin["done"] = True


def finalizer_switches(source, entered):
    """`entered`: how the host call that delivers the finalizer was entered;
    frameless, from a greenlet whose run is kobal's Start, or the builtin
    setattr that drops the manager."""
    m, other = Rig("m"), Rig("other")
    fin = {"other": other}
    if source == "replaced-callback":
        # The second Start lets go of the first one's connection callback; the
        # finalizer drops the manager whose Start it was.
        fin["victim"] = m
        start(m, Finalizing(m, lambda: switching_finalizer(fin)))
        subscribe(m)
        bind_code(m)
        if entered == "framed":
            start(m)
        else:
            function, arguments, _ = start_last(m)
            g = spawn(function)
            del function   # the bound method holds the manager the finalizer drops
            g.switch(*arguments)
            assert g.dead
    else:
        # The manager, destroyed, lets go of its delegates; the finalizer of
        # one drops another manager.
        fin["victim"] = other
        subscribed(m)
        m.on_destroyed = lambda: switching_finalizer(fin)
        if entered == "framed":
            m.drop()
        else:
            g = spawn(setattr)
            g.switch(m, "manager", None)
            assert g.dead
            m.drop()
    victim = fin["victim"]
    assert fin.get("done"), "the finalizer did not run"
    assert refused(fin["call"]), fin
    assert other.journal == []
    # Destroyed at the boundary once the finalizer came back, under no step.
    assert victim.destroyed == [(0, 0)], victim.destroyed
    fin["away"].switch()
    assert fin["away"].dead
    # Later reports on the thread still come.
    later = Rig("later")
    before = THREAD.count(b"TOLM successfully initiated.")
    subscribed(later)
    assert THREAD.count(b"TOLM successfully initiated.") == before + 1
    # No line came inside a call-out or while the finalizer was away.
    assert [l for l in THREAD.lines if l[1:] != (0, 0)] == []
    settle(later)


# ---- Row 4: gevent's greenlets, whose run is compiled ------------------------------

def gevent_spawned(spawn_with):
    """A gevent host that runs each closure kobal hands it in a greenlet of
    its own and whose Execute waits on the hub, the mistake the README warns
    of. gevent's Greenlet.run is compiled: kobal's closure is entered with no
    Python frame below it. While the closure that ran first waits inside
    Execute, the other one's greenlet is refused; made again once the first
    returned, it runs."""
    import gevent
    hub = gevent.get_hub()
    hub.exception_stream = None   # the refused greenlet's error is looked at below
    a, b = Rig("a"), Rig("b")
    refused_once(a)
    refused_once(b)
    sent = {rig.name: len(rig.journal) for rig in (a, b)}
    spawned = {}
    for rig in (a, b):
        rig.park["Execute"] = lambda: gevent.sleep(0)
        closure = rig.tasks.pop(0)
        g = gevent.spawn_later(0, closure) if spawn_with == "spawn_later" else gevent.spawn(closure)
        LIVE.append(weakref.ref(g))
        spawned[g] = rig, closure
    gevent.joinall(list(spawned), timeout=budget(30))
    assert all(g.dead for g in spawned), where()
    ran = [g for g in spawned if g.successful()]
    refused_ones = [g for g in spawned if refused(g.exception)]
    assert len(ran) == 1 and len(refused_ones) == 1, [(g.dead, g.exception) for g in spawned]
    first, (second, closure) = spawned[ran[0]][0], spawned[refused_ones[0]]
    assert first.journal[sent[first.name]:] == [("Execute", "/wendle/connect/subscribe")]
    assert second.journal[sent[second.name]:] == [], second.journal
    second.park.clear()
    closure()
    assert second.journal[sent[second.name]:] == [("Execute", "/wendle/connect/subscribe")]
    settle(a)
    settle(b)


# ---- Row 5: every function the binding library made for kobal, refused ----------------

def made_by_binding(function):
    """A function the binding library made: a builtin function whose self is
    its record (a capsule)."""
    return (isinstance(function, types.BuiltinFunctionType)
            and type(function.__self__).__name__ == "PyCapsule")


def of_kobal(name):
    return name == "kobal" or name.startswith("kobal.")


def bound_functions():
    """{where: function} for every function the binding library made for
    kobal's modules, reached as a host reaches it: the functions of the
    modules and, in the dictionary of each class (nested ones too), its
    methods, static and class methods, and the accessors of its properties,
    class-level ones (an enum's __members__) included."""
    import kobal
    found, seen = {}, set()

    def visit(holder, path):
        if id(holder) in seen:
            return
        seen.add(id(holder))
        for name, value in vars(holder).items():
            where = "%s.%s" % (path, name)
            if isinstance(value, types.ModuleType):
                if of_kobal(value.__name__):
                    visit(value, value.__name__)
                continue
            if isinstance(value, type):
                if of_kobal(value.__module__):
                    visit(value, where)
                continue
            if isinstance(value, property):
                reached = [(where + "." + accessor, getattr(value, accessor))
                           for accessor in ("fget", "fset", "fdel")]
            else:
                reached = [(where, value)]
            for w, f in reached:
                # An instance method (a property's accessor may be one), a
                # static or a class method holds the function.
                f = f.__func__ if hasattr(type(f), "__func__") else f
                if made_by_binding(f):
                    found[w] = f

    visit(kobal, "kobal")
    return found


BOUND = bound_functions()


def every_binding_refused(where):
    """One of them, called from the main greenlet while a greenlet is parked
    inside a manager's Execute: refused before anything of it runs, its
    arguments (none here) not even looked at."""
    rig = Rig("parked")
    main = greenlet.getcurrent()
    park(rig, "Execute", main.switch)
    g = spawn(lambda: start(rig))
    g.switch()
    assert not g.dead and rig.journal[-1][0] == "Execute", rig.journal
    error = attempt(BOUND[where])
    # Killed, the parked Start's request ends from a closure kobal hands the
    # executor: dropped with the rig, before the collector would take the
    # rig apart under it.
    g.throw(greenlet.GreenletExit)
    rig.drop()
    assert refused(error), "%s was not refused: %r" % (where, error)


KILLS = ["thrown", "collected"]
DROPPED = ["another", "parked"]
CYCLE_ENDINGS = ["dropped parked", "killed, then dropped"]
SOURCES = ["replaced-callback", "manager-destroyed"]
GEVENT_SPAWNS = ["spawn", "spawn_later"]
ROWS = {}
for _function, _table in [(two_greenlets, [(c[0], o, f) for c in CALLS for o in ORDERS
                                           for f in FRAMELESS]),
                          (parked_for_good, [(k, d, e) for k in KILLS for d in DROPPED
                                             for e in ENTRIES]),
                          (parked_in_a_cycle, [(e,) for e in CYCLE_ENDINGS]),
                          (finalizer_switches, [(s, e) for s in SOURCES for e in ENTRIES]),
                          (gevent_spawned, [(w,) for w in GEVENT_SPAWNS]),
                          (every_binding_refused, [(w,) for w in BOUND])]:
    for _args in _table:
        ROWS[":".join((_function.__name__,) + _args)] = (_function,) + _args


def end_row():
    """Ends the greenlets a row left, the latest first, and forgets its
    garbage."""
    for ref in reversed(LIVE):
        g = ref()
        if g is not None and not g.dead:
            g.throw(greenlet.GreenletExit)
    LIVE.clear()
    THREAD.log_park.clear()
    gc.collect()


def child(names):
    global PROVIDER
    clear_stack_shadow_on_switch()
    answer_with_greenlets()
    PROVIDER = Lines()
    Instrumentation.Initialize(PROVIDER)
    Logger.SetSeverity(LogLevel.kInfo)
    sys.unraisablehook = lambda report: THREAD.unraisable.append(
        "%s: %s (%r)" % (report.exc_type.__name__, report.exc_value, report.object))
    for name in names:
        print("BEGIN " + name, flush=True)
        function, *args = ROWS[name]
        THREAD.unraisable.clear()
        THREAD.lines.clear()
        try:
            function(*args)
            end_row()
            assert THREAD.unraisable == [], THREAD.unraisable
            result = {"row": name, "ok": True}
        except BaseException:
            result = {"row": name, "ok": False, "error": traceback.format_exc(limit=-3)}
            end_row()
        print("END " + json.dumps(result), flush=True)


# ---- The test's side -------------------------------------------------------------------

@pytest.fixture(scope="module")
def outcomes():
    """Each row's outcome: runs the rows in a child, and the rows after one
    that ended the process in another."""
    return run_rows([sys.executable, HERE], ROWS, 30, env=sanitizer_env(os.environ),
                    greenlets=True)


def check(outcomes, *key):
    result = outcomes[":".join(key)]
    assert result["ok"], result["error"]


@pytest.mark.parametrize("frameless", FRAMELESS)
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("call", [c[0] for c in CALLS])
def test_a_second_greenlet_is_refused_while_the_first_is_suspended_inside_kobal(
        outcomes, call, order, frameless):
    check(outcomes, "two_greenlets", call, order, frameless)


@pytest.mark.parametrize("entered", ENTRIES)
@pytest.mark.parametrize("dropped", DROPPED)
@pytest.mark.parametrize("kill", KILLS)
def test_a_parked_greenlet_holds_the_boundary_until_it_ends(outcomes, kill, dropped, entered):
    check(outcomes, "parked_for_good", kill, dropped, entered)


@pytest.mark.parametrize("ending", CYCLE_ENDINGS)
def test_a_parked_greenlet_that_its_manager_leads_back_to_is_never_collected(outcomes, ending):
    check(outcomes, "parked_in_a_cycle", ending)


@pytest.mark.parametrize("entered", ENTRIES)
@pytest.mark.parametrize("source", SOURCES)
def test_a_finalizer_that_switches_greenlets_as_kobal_delivers_it(outcomes, source, entered):
    check(outcomes, "finalizer_switches", source, entered)


@pytest.mark.parametrize("spawn_with", GEVENT_SPAWNS)
def test_gevent_greenlets_that_run_kobal_closures_are_told_apart(outcomes, spawn_with):
    check(outcomes, "gevent_spawned", spawn_with)


def test_the_walk_reaches_every_kind_of_bound_function():
    # A walk that went wrong would leave the table below short, not fail it.
    assert {"kobal.client.proto.status_proto.Status.__members__.fget",
            "kobal.client.proto.status_proto.Status.__doc__.fget",
            "kobal.client.proto.status_proto.Status.__eq__",
            "kobal.client.proto.status_proto.Status.name.fget",
            "kobal.client.base.logging.Logger.SetSeverity",
            "kobal.client.common.http_client.RequestContext.url.fget",
            "kobal.client.common.http_client.RequestContext.url.fset",
            "kobal.invalidations.push_notification_manager.PushNotificationManager.__init__",
            "kobal.invalidations.push_notification_manager.PushNotificationManager.Start",
            } <= set(BOUND)
    assert len(BOUND) >= 150


@pytest.mark.parametrize("where", BOUND)
def test_every_function_kobal_binds_is_refused_while_a_greenlet_is_parked_inside(outcomes,
                                                                                 where):
    check(outcomes, "every_binding_refused", where)


if __name__ == "__main__":
    child(sys.argv[1:])

"""Another thread's collector and a manager's own thread.

Two threads each run a host whose manager is held only in a reference cycle
(the host part that keeps it is the manager's callback). Thread T waits
inside one of its manager's call-outs with the lock released (Execute, or its
notification callback), or inside another manager's Execute, or between
calls; thread U lets go of what it holds and runs the collector, which frees
both managers. A manager whose step runs on T when U frees it is destroyed
on T, at the end of T's call into kobal; any other is destroyed at once, on
U, inside the collection.

A manager's destruction shows as the end of its metrics delegate, which
nothing else holds: a bare MetricsDelegate, which the collector does not
track, so only the manager letting go of it ends it (a weak reference's
callback journals the thread it ends on)."""

import gc
import json
import threading
import weakref

import pytest

from kobal.client.base.instrumentation import Instrumentation
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import TolmAuthData

from conftest import STRICT_UNRAISABLE
from greenlet_shadow import clear_stack_shadow_on_switch
from host_parts import STREAM_BASE, OnlineNetwork, QuietProvider, frame, options

pytestmark = STRICT_UNRAISABLE

# Only so that a broken run fails instead of hanging: every wait ends at an
# event the other thread sets.
TIMEOUT = 60


@pytest.fixture(autouse=True)
def quiet_and_manual_collector():
    provider = QuietProvider()  # the logger holds it weakly
    Instrumentation.Initialize(provider)
    # Only U's gc.collect() collects: an automatic collection on either
    # thread would free the managers somewhere else.
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()
    Instrumentation.Cleanup()


class Host:
    """One thread's host: the delegates it keeps (it holds them for as long
    as the thread runs) and the requests and tasks kobal handed it. `wait`
    names the call-out, and the manager, in which the host waits for
    `release` once `inside` is set."""

    def __init__(self, journal):
        self.journal = journal
        self.requests = []
        self.tasks = []
        self.wait = None
        self.inside = threading.Event()
        self.release = threading.Event()
        # (thread, call-out, manager) -> (inside, release): that thread sets
        # `inside` in the next such call-out and waits there for `release`.
        self.stops = {}
        self.kept = []
        self.alone = {}   # name -> a manager held by nothing else (see build)
        self.network = ListeningNetwork()

    def delegates(self, name):
        host = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                host.tasks.append(closure)
                host.waiting("ScheduleWork", name)

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                host.requests.append((request_context.url, delegate))
                host.waiting("Execute", name)

        # Held by the host: the collector frees nothing of them.
        self.kept.extend([Executor(), Client()])
        return self.kept[-2:]

    def waiting(self, call_out, name):
        stop = self.stops.pop((threading.current_thread().name, call_out, name), None)
        if stop is not None:
            self.note("inside " + call_out)
            stop[0].set()
            assert stop[1].wait(TIMEOUT)
            self.note(call_out + " returns")
        if self.wait == (call_out, name):
            self.wait = None
            self.note("inside " + call_out)
            self.inside.set()
            assert self.release.wait(TIMEOUT)
            self.note(call_out + " returns")

    def note(self, what):
        self.journal.append((threading.current_thread().name, what))

    def on_connection(self, name):
        return lambda status, auth_data: self.waiting("on_connection", name)

    def on_notification(self, name):
        return lambda topic, change_log: self.waiting("on_notification", name)

    def take(self, path):
        for i, (url, delegate) in enumerate(self.requests):
            if url.startswith(STREAM_BASE + path):
                del self.requests[i]
                return delegate
        raise AssertionError("no open request " + path)

    def build(self, name, cycle=True, alone=False):
        """Builds and starts the manager `name`, held only in a cycle (or by
        the host; or, `alone`, only by self.alone[name], with callbacks that
        do not lead back to it). Returns a weak reference to it."""
        metrics = MetricsDelegate()
        self.kept.append(weakref.ref(metrics, lambda _: self.note("destroyed " + name)))
        manager = PushNotificationManager(options(), self.network, metrics,
                                          *self.delegates(name))
        owner = Owner(None if alone else manager)
        # The callback T may wait in holds nothing that leads to the manager.
        manager.Start(TolmAuthData(), -1, self.on_connection(name), self.on_notification(name),
                      owner.on_failure)
        if alone:
            self.alone[name] = manager
        elif not cycle:
            self.kept.append(manager)
        return weakref.ref(manager)


class Owner:
    """The host part that keeps a manager and whose own methods are its
    callbacks: the two refer to each other."""

    def __init__(self, manager):
        self.manager = manager

    def on_connection(self, status, auth_data):
        pass

    def on_failure(self, status):
        pass


class ListeningNetwork(OnlineNetwork):
    """An online network that keeps each network-status callback kobal hands
    it."""

    def __init__(self):
        super().__init__()
        self.callbacks = []

    def ListenForNetworkStatusChange(self, callback):
        self.callbacks.append(callback)
        callback(True)


def token_reply(delegate, token):
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseDataChunkReceived(json.dumps({"token": token}).encode())


# ---- What thread T does while U collects -------------------------------------------
#
# Each builds T's manager (held only in a cycle) and ends in a host call into
# kobal inside which T waits, or waits between calls.


def in_execute(host, watches):
    watches["T's manager"] = host.build("T's manager")
    subscribe = host.take("/wendle/connect/subscribe")
    token_reply(subscribe, "tok:1/2")
    # The registration completes; the manager then opens its stream.
    host.wait = ("Execute", "T's manager")
    host.note("calls kobal")
    subscribe.OnResponseComplete(Status.SUCCESS)
    host.note("returned from kobal")


def in_notification(host, watches):
    watches["T's manager"] = host.build("T's manager")
    subscribe = host.take("/wendle/connect/subscribe")
    token_reply(subscribe, "tok:1/2")
    subscribe.OnResponseComplete(Status.SUCCESS)
    bind = host.take("/wendle/connect/bind")
    bind.OnResponseCodeReceived(200)
    bind.OnResponseDataChunkReceived(frame("m1", "4"))
    # The notification comes once its acknowledgement is answered.
    ack = host.take("/wendle/connect/ack")
    ack.OnResponseCodeReceived(200)
    ack.OnResponseDataChunkReceived(b"{}")
    host.wait = ("on_notification", "T's manager")
    host.note("calls kobal")
    ack.OnResponseComplete(Status.SUCCESS)
    host.note("returned from kobal")


def between_calls(host, watches):
    watches["T's manager"] = host.build("T's manager")
    host.note("inside nothing")
    host.inside.set()
    assert host.release.wait(TIMEOUT)
    host.note("goes on")


def in_another_managers_execute(host, watches):
    watches["T's manager"] = host.build("T's manager")
    host.build("T's other manager", cycle=False)
    _, subscribe = host.requests.pop()  # the other manager's registration
    token_reply(subscribe, "tok:3/4")
    host.wait = ("Execute", "T's other manager")
    host.note("calls kobal")
    subscribe.OnResponseComplete(Status.SUCCESS)
    host.note("returned from kobal")


def collect(host, watches, t_host):
    """Thread U: its own manager held only in a cycle; once T waits, it
    collects, then lets T go on."""
    watches["U's manager"] = host.build("U's manager")
    assert t_host.inside.wait(TIMEOUT)
    host.note("collects")
    gc.collect()
    # Both managers were freed: what is left is their destruction.
    freed = watches["T's manager"]() is None and watches["U's manager"]() is None
    host.note("collected" + (" both" if freed else ""))
    t_host.release.set()


# (T's part, the story of the run: what each thread journals, in order; the
# destructions made by one collection come in no particular order)
ROWS = [
    (in_execute, [("T", "calls kobal"), ("T", "inside Execute"), ("U", "collects"),
                  {("U", "destroyed U's manager")}, ("U", "collected both"),
                  ("T", "Execute returns"), {("T", "destroyed T's manager")},
                  ("T", "returned from kobal")]),
    (in_notification, [("T", "calls kobal"), ("T", "inside on_notification"), ("U", "collects"),
                       {("U", "destroyed U's manager")}, ("U", "collected both"),
                       ("T", "on_notification returns"), {("T", "destroyed T's manager")},
                       ("T", "returned from kobal")]),
    (between_calls, [("T", "inside nothing"), ("U", "collects"),
                     {("U", "destroyed U's manager"), ("U", "destroyed T's manager")},
                     ("U", "collected both"), ("T", "goes on")]),
    (in_another_managers_execute,
     [("T", "calls kobal"), ("T", "inside Execute"), ("U", "collects"),
      {("U", "destroyed U's manager"), ("U", "destroyed T's manager")}, ("U", "collected both"),
      ("T", "Execute returns"), ("T", "returned from kobal")]),
]


def story(journal):
    """The journal with each run of destructions as one set."""
    told = []
    for entry in journal:
        if entry[1].startswith("destroyed"):
            if told and isinstance(told[-1], set):
                told[-1].add(entry)
                continue
            entry = {entry}
        told.append(entry)
    return told


@pytest.mark.parametrize("t_part, expected", ROWS, ids=[r[0].__name__ for r in ROWS])
def test_a_manager_whose_step_runs_on_another_thread_is_destroyed_there(t_part, expected):
    journal = []
    watches = {}
    failures = []
    t_host, u_host = Host(journal), Host(journal)

    def run(part, *args):
        def body():
            try:
                part(*args)
            except BaseException as e:  # reported by the main thread
                failures.append(e)
                t_host.inside.set()
                t_host.release.set()
        return body

    t = threading.Thread(target=run(t_part, t_host, watches), name="T")
    u = threading.Thread(target=run(collect, u_host, watches, t_host), name="U")
    t.start()
    u.start()
    u.join(TIMEOUT)
    t.join(TIMEOUT)
    assert not t.is_alive() and not u.is_alive()
    assert failures == []
    told = story(journal)
    t_host.kept.clear()
    assert told == expected


# ---- A manager named on another thread ------------------------------------------------
#
# A call on a manager from another thread than its own only logs and runs all
# the same; so does a call of a callable the manager handed out, and one of
# its request delegates may be destroyed there. None of it moves where the
# manager's step runs: while T waits inside a step of its manager, the
# manager is destroyed on T at the end of T's call into kobal, whether the
# thread U that named it drops it, or it is dropped once U ended (and once a
# new thread started meanwhile). A drop while steps of the manager run on
# two threads waits for both.


def connected(host, shared):
    """Builds T's manager (held as the drop needs it) and registers it:
    returns its stream's delegate, and leaves the registration's delegate,
    completed, held by `shared` alone."""
    shared["watch"] = host.build("T's manager", alone=shared["alone"])
    subscribe = host.take("/wendle/connect/subscribe")
    token_reply(subscribe, "tok:1/2")
    subscribe.OnResponseComplete(Status.SUCCESS)
    shared["old delegate"] = subscribe
    return host.take("/wendle/connect/bind")


def calls_kobal(host, call_out, call, *args):
    """T's call into kobal, inside which it waits in the call-out `call_out`
    of its manager."""
    host.wait = (call_out, "T's manager")
    host.note("calls kobal")
    call(*args)
    host.note("returned from kobal")


# What T does: each builds T's manager and ends in a call into kobal inside
# which T waits in a call-out of that manager's step (T_STEPS names it).

def in_a_closures_execute(host, shared):
    # The registration is refused; the retry closure sends it again.
    shared["watch"] = host.build("T's manager", alone=shared["alone"])
    subscribe = host.take("/wendle/connect/subscribe")
    subscribe.OnResponseCodeReceived(503)
    subscribe.OnResponseComplete(Status.SUCCESS)
    shared["old delegate"] = subscribe
    del subscribe
    calls_kobal(host, "Execute", host.tasks.pop())


def in_on_connection(host, shared):
    bind = connected(host, shared)
    calls_kobal(host, "on_connection", bind.OnResponseCodeReceived, 200)


def in_the_acknowledgements_execute(host, shared):
    bind = connected(host, shared)
    bind.OnResponseCodeReceived(200)
    calls_kobal(host, "Execute", bind.OnResponseDataChunkReceived, frame("m1", "4"))


def in_on_notification(host, shared):
    bind = connected(host, shared)
    bind.OnResponseCodeReceived(200)
    bind.OnResponseDataChunkReceived(frame("m1", "4"))
    ack = host.take("/wendle/connect/ack")
    ack.OnResponseCodeReceived(200)
    ack.OnResponseDataChunkReceived(b"{}")
    calls_kobal(host, "on_notification", ack.OnResponseComplete, Status.SUCCESS)


T_STEPS = [(in_a_closures_execute, "Execute"), (in_on_connection, "on_connection"),
           (in_the_acknowledgements_execute, "Execute"), (in_on_notification, "on_notification")]


# What U does on T's manager meanwhile: each is made for that manager and
# only logs the thread it was made on.

def subscribes(t_host, shared):
    shared["watch"]().SubscribeToMyVessa(b"access", b"subscriber", lambda status: None)


def restarts(t_host, shared):
    shared["watch"]().Restart()


def calls_its_network_callback(t_host, shared):
    t_host.network.callbacks[-1](True)


def calls_an_old_delegate(t_host, shared):
    shared["old delegate"].OnResponseComplete(Status.SUCCESS)


def drops_an_old_delegate(t_host, shared):
    del shared["old delegate"]


NAMERS = [subscribes, restarts, calls_its_network_callback, calls_an_old_delegate,
          drops_an_old_delegate]
# How the host lets go of T's manager: the collector frees the cycle that
# held it, or the last reference goes.
DROPS = ["collected", "last-reference"]


def drop(t_host, shared):
    """Lets go of T's manager on the calling thread."""
    t_host.note("drops")
    if shared["alone"]:
        del t_host.alone["T's manager"]
    else:
        gc.collect()
    t_host.note("dropped")


def let_all_go(host, *events):
    for event in (host.inside, host.release) + events:
        event.set()
    for stop in host.stops.values():
        for event in stop:
            event.set()


def guarded(failures, host, part, *args):
    """A thread's body: a failure is reported by the main thread, and lets
    every waiting thread go on."""
    def body():
        try:
            part(*args)
        except BaseException as e:
            failures.append(e)
            let_all_go(host)
    return body


def joined(*threads):
    for thread in threads:
        thread.join(TIMEOUT)
    return not any(thread.is_alive() for thread in threads)


# Who drops T's manager: U, which named it; the main thread once U ended; a
# thread V started once U ended.
DROPPERS = ["U", "main-once-U-ended", "V-started-once-U-ended"]


@pytest.mark.parametrize("drop_kind", DROPS)
@pytest.mark.parametrize("dropper", DROPPERS)
@pytest.mark.parametrize("namer", NAMERS, ids=[n.__name__ for n in NAMERS])
@pytest.mark.parametrize("t_step, call_out", T_STEPS, ids=[t[0].__name__ for t in T_STEPS])
def test_a_manager_named_on_another_thread_is_still_destroyed_where_its_step_runs(
        t_step, call_out, namer, dropper, drop_kind):
    """T waits inside a step of its manager; U makes a call for that manager
    (which only logs that it is made on another thread) and then drops it,
    or it is dropped once U ended: it is destroyed on T, at the end of T's
    call into kobal."""
    journal = []
    failures = []
    shared = {"alone": drop_kind == "last-reference"}
    t_host = Host(journal)

    def u_part():
        assert t_host.inside.wait(TIMEOUT)
        t_host.note("names T's manager")
        namer(t_host, shared)
        if dropper == "U":
            drop(t_host, shared)

    t = threading.Thread(target=guarded(failures, t_host, t_step, t_host, shared), name="T")
    u = threading.Thread(target=guarded(failures, t_host, u_part), name="U")
    t.start()
    u.start()
    try:
        assert joined(u)
        if dropper == "main-once-U-ended":
            drop(t_host, shared)
        elif dropper == "V-started-once-U-ended":
            v = threading.Thread(target=guarded(failures, t_host, drop, t_host, shared), name="V")
            v.start()
            assert joined(v)
    finally:
        let_all_go(t_host)
    assert joined(t)
    assert failures == []
    dropped_on = {"U": "U", "main-once-U-ended": "MainThread"}.get(dropper, "V")
    assert story(journal) == [
        ("T", "calls kobal"), ("T", "inside " + call_out), ("U", "names T's manager"),
        (dropped_on, "drops"), (dropped_on, "dropped"),
        ("T", call_out + " returns"), {("T", "destroyed T's manager")},
        ("T", "returned from kobal")]
    t_host.kept.clear()


# Which thread's step of the manager ends last.
LAST = ["T", "U"]


@pytest.mark.parametrize("drop_kind", DROPS)
@pytest.mark.parametrize("last", LAST)
@pytest.mark.parametrize("t_step, call_out", T_STEPS, ids=[t[0].__name__ for t in T_STEPS])
def test_a_drop_while_steps_of_the_manager_run_on_two_threads_waits_for_both(
        t_step, call_out, last, drop_kind):
    """T waits inside a step of its manager; U, inside the ScheduleWork of
    one of the manager's closures, which it runs (a topic subscription U
    asked for handed it out). The main thread drops the manager: it is
    destroyed at the end of the call into kobal of the thread released
    last."""
    journal = []
    failures = []
    shared = {"alone": drop_kind == "last-reference"}
    t_host = Host(journal)
    u_inside, u_release = threading.Event(), threading.Event()

    def u_part():
        assert t_host.inside.wait(TIMEOUT)
        subscribes(t_host, shared)
        closure = t_host.tasks.pop(0)
        t_host.stops[("U", "ScheduleWork", "T's manager")] = u_inside, u_release
        t_host.note("calls kobal")
        closure()
        t_host.note("returned from kobal")

    t = threading.Thread(target=guarded(failures, t_host, t_step, t_host, shared), name="T")
    u = threading.Thread(target=guarded(failures, t_host, u_part), name="U")
    t.start()
    u.start()
    try:
        assert u_inside.wait(TIMEOUT)
        drop(t_host, shared)
        first, then = (u_release, u), (t_host.release, t)
        if last == "U":
            first, then = then, first
        first[0].set()
        assert joined(first[1])
        then[0].set()
        assert joined(then[1])
    finally:
        let_all_go(t_host, u_inside, u_release)
    assert failures == []

    def call(thread, call_out):
        ended = [(thread, call_out + " returns")]
        if thread == last:
            ended.append({(thread, "destroyed T's manager")})
        return ended + [(thread, "returned from kobal")]

    assert story(journal) == (
        [("T", "calls kobal"), ("T", "inside " + call_out), ("U", "calls kobal"),
         ("U", "inside ScheduleWork"), ("MainThread", "drops"), ("MainThread", "dropped")]
        + (call("U", "ScheduleWork") + call("T", call_out) if last == "T"
           else call("T", call_out) + call("U", "ScheduleWork")))
    t_host.kept.clear()


# Greenlets left parked inside kobal by threads that ended: their steps never
# end, and nothing may touch them again.
PARKED_FOR_GOOD = []


def test_a_drop_that_waited_for_a_thread_that_ended_with_its_step_parked_goes_on():
    """T runs a step of its manager on a greenlet that switches away inside
    Execute, and T ends with that greenlet parked: the step never ends. A drop
    of the manager on the main thread while T runs waits for that step; once
    T has ended, the main thread's next call into kobal destroys the manager
    there, and nothing reaches the host from it."""
    import greenlet
    journal = []
    host = Host(journal)
    held = {}
    parked, dropped = threading.Event(), threading.Event()
    failures = []

    def t_part():
        clear_stack_shadow_on_switch()
        home = greenlet.getcurrent()

        class ParkingClient(HttpClient):
            def Execute(self, request_context, delegate):
                host.requests.append((request_context.url, delegate))
                if "/wendle/connect/bind" in request_context.url:
                    host.note("parks inside Execute")
                    home.switch()
                    host.note("resumed")  # never

        metrics = MetricsDelegate()
        host.kept.append(weakref.ref(metrics, lambda _: host.note("destroyed T's manager")))
        executor = host.delegates("T's manager")[0]
        client = ParkingClient()
        host.kept.append(client)
        manager = PushNotificationManager(options(), host.network, metrics, executor, client)
        manager.Start(TolmAuthData(), -1, lambda *_: None, lambda *_: None, lambda *_: None)
        held["manager"] = manager
        del manager
        subscribe = host.take("/wendle/connect/subscribe")
        token_reply(subscribe, "tok:1/2")
        # The registration's end opens the stream, whose Execute parks.
        g = greenlet.greenlet(subscribe.OnResponseComplete)
        PARKED_FOR_GOOD.append(g)
        g.switch(Status.SUCCESS)
        assert not g.dead
        parked.set()
        assert dropped.wait(TIMEOUT)
        host.note("ends")

    t = threading.Thread(target=guarded(failures, host, t_part), name="T")
    t.start()
    try:
        assert parked.wait(TIMEOUT)
        host.note("drops")
        held.clear()
        gc.collect()
        host.note("dropped")
        dropped.set()
        assert joined(t)
    finally:
        dropped.set()
    assert failures == []
    # T's end is seen once its thread has gone: calls into kobal until then
    # find the drop still waiting.
    for _ in range(TIMEOUT * 100):
        if ("MainThread", "destroyed T's manager") in journal:
            break
        assert Status.SUCCESS.name == "SUCCESS"
        threading.Event().wait(0.01)
    assert [entry for entry in journal if entry[1] != "resumed"] == [
        ("T", "parks inside Execute"), ("MainThread", "drops"), ("MainThread", "dropped"),
        ("T", "ends"), ("MainThread", "destroyed T's manager")]
    host.kept.clear()


# ---- A manager's last step inside a report handler ------------------------------------
#
# T's outermost call into kobal is another manager's step; the reports it
# made are delivered as that call returns, and T's report handler makes a
# step of T's manager there, waiting inside its Execute. U drops T's
# manager meanwhile: the drop waits for that step, and once the step ends
# the manager is destroyed on T, before T's outermost call returns, not at
# some later call into kobal.


class HandlingNetwork(ListeningNetwork):
    """A network delegate whose RecordBrascoHttpError runs `host.handle`."""

    def __init__(self, host):
        super().__init__()
        self.host = host

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        self.host.handle("RecordBrascoHttpError")


class HandlingProvider(QuietProvider):
    def __init__(self, host):
        super().__init__()
        self.host = host

    def Log(self, log_level, line):
        self.host.handle("Log")


REPORTS = ["Log", "RecordBrascoHttpError"]


@pytest.mark.parametrize("drop_kind", DROPS)
@pytest.mark.parametrize("report", REPORTS)
def test_a_manager_whose_last_step_runs_in_a_report_handler_is_destroyed_before_the_call_returns(
        report, drop_kind):
    journal = []
    failures = []
    shared = {"alone": drop_kind == "last-reference"}
    t_host = Host(journal)
    t_host.network = HandlingNetwork(t_host)
    provider = HandlingProvider(t_host)  # the logger holds it weakly
    Instrumentation.Initialize(provider)
    handler = {}

    def handle(name):
        # The first report of that kind on T, once armed: a step of T's
        # manager, which waits inside Execute.
        if name != report or threading.current_thread().name != "T" or not handler:
            return
        step = handler.pop("step")
        t_host.note("handles " + name)
        step()
        t_host.note("handler returns")

    t_host.handle = handle

    def t_part():
        t_host.build("the other manager", cycle=False)
        shared["watch"] = t_host.build("T's manager", alone=shared["alone"])
        other = t_host.take("/wendle/connect/subscribe")
        token_reply(other, "tok:3/4")
        other.OnResponseComplete(Status.SUCCESS)
        other = t_host.take("/wendle/connect/bind")
        mine = t_host.take("/wendle/connect/subscribe")
        token_reply(mine, "tok:1/2")
        # The registration of T's manager completes in the handler; its
        # stream's Execute waits.
        handler["step"] = lambda: mine.OnResponseComplete(Status.SUCCESS)
        t_host.wait = ("Execute", "T's manager")
        # The other manager's stream is refused: log lines and a report of
        # the HTTP error.
        t_host.note("calls kobal")
        other.OnResponseCodeReceived(503)
        t_host.note("returned from kobal")
        assert handler == {}, "no %s report came" % report

    def u_part():
        assert t_host.inside.wait(TIMEOUT)
        drop(t_host, shared)
        t_host.release.set()

    t = threading.Thread(target=guarded(failures, t_host, t_part), name="T")
    u = threading.Thread(target=guarded(failures, t_host, u_part), name="U")
    t.start()
    u.start()
    try:
        assert joined(u, t)
    finally:
        let_all_go(t_host)
    assert failures == []
    assert story(journal) == [
        ("T", "calls kobal"), ("T", "handles " + report), ("T", "inside Execute"),
        ("U", "drops"), ("U", "dropped"), ("T", "Execute returns"),
        ("T", "handler returns"), {("T", "destroyed T's manager")},
        ("T", "returned from kobal")]
    t_host.kept.clear()


# ---- A drop inside a call into kobal on another thread -----------------------------------
#
# The main thread drops T's manager inside a call into kobal of its own (a
# call-out of a host call into kobal there) while T waits inside a step of
# that manager, and lets T go on before its own call returns: T's step ends
# last, and the manager is destroyed on T, not at the end of the main
# thread's call.


@pytest.mark.parametrize("drop_kind", DROPS)
@pytest.mark.parametrize("t_step, call_out", T_STEPS, ids=[t[0].__name__ for t in T_STEPS])
def test_a_drop_inside_a_call_waits_for_the_step_on_another_thread(t_step, call_out, drop_kind):
    import kobal_test_hooks as hooks
    journal = []
    failures = []
    shared = {"alone": drop_kind == "last-reference"}
    t_host = Host(journal)
    t = threading.Thread(target=guarded(failures, t_host, t_step, t_host, shared), name="T")

    class Dropping(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            drop(t_host, shared)
            t_host.release.set()
            assert joined(t)
            t_host.note("its call returns")

    t.start()
    try:
        assert t_host.inside.wait(TIMEOUT)
        hooks.post_task(Dropping())
        t_host.note("returned from its call")
    finally:
        let_all_go(t_host)
    assert joined(t)
    assert failures == []
    assert story(journal) == [
        ("T", "calls kobal"), ("T", "inside " + call_out), ("MainThread", "drops"),
        ("MainThread", "dropped"), ("T", call_out + " returns"),
        {("T", "destroyed T's manager")}, ("T", "returned from kobal"),
        ("MainThread", "its call returns"), ("MainThread", "returned from its call")]
    t_host.kept.clear()

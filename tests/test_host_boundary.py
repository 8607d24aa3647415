"""The host boundary, call-out by call-out: a host that raises, drops the
manager or calls into it again from inside any call kobal makes into it.

One script drives a manager on the stream transport through every call-out
kobal makes (a log line, the two push-service records, a failed check's
record, ScheduleWork, Execute, IsOnline, the connection, notification and
purge callbacks). Each row of the table acts once, the first time its
call-out is made; the run is compared with the run of a host that did not
act."""

import gc
import sys
import weakref

import pytest

import kobal_test_hooks as hooks
from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

from host_parts import frame

STREAM = "https://stream.example"


class Acted(Exception):
    """What the acting host raises."""


class Host:
    """Every call kobal makes into it is journaled, in order; `act` runs
    inside the first call named `target`."""

    def __init__(self, target=None, act=None):
        self.target = target
        self.act = act
        self.acted = False
        self.journal = []
        self.tasks = []
        self.exchanges = []
        self.manager = None
        self.out = []
        self.step = None
        self.dropped = False
        # How many call-outs still raise (see the side doors below).
        self.raising = 0
        self.replaceable = None
        host = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                host.tasks.append(closure)
                host.call_out("ScheduleWork")

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                url = request_context.url[len(STREAM):].split("?")[0]
                host.exchanges.append((url, delegate))
                host.call_out("Execute", url)

        class Network(NetworkDelegate):
            def IsOnline(self):
                host.call_out("IsOnline")
                return True

            def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
                host.call_out("RecordBrascoHttpError", http_code)

            def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
                host.call_out("RecordBrascoConnectionTimeout")

            def ListenForNetworkStatusChange(self, callback):
                callback(True)

        class Metrics(MetricsDelegate):
            def RecordAssertionId(self, id):
                host.call_out("RecordAssertionId", id)

        self.delegates = (Network(), Metrics(), Executor(), Client())

    def call_out(self, name, *detail):
        self.journal.append((name,) + detail)
        if name == self.target and not self.acted:
            self.acted = True
            self.journal.append(("acted",))
            self.act(self)
        if self.raising and name in ("on_connection", "ScheduleWork", "Execute"):
            self.raising -= 1
            raise Acted(name)

    def log(self, line):
        if b"Assertion failed" in line or b"TOLM" in line or b"WendleStream" in line:
            self.call_out("Log", line.split(b" ", 1)[-1])

    # Callbacks of Start and of the purge.
    def on_connection(self, status, auth_data):
        self.call_out("on_connection", status)

    def on_notification(self, topic, change_log):
        self.call_out("on_notification", change_log)

    def on_failure(self, status):
        self.call_out("on_failure", status)

    def on_purge(self, status):
        self.call_out("on_purge", status)


class Sink(InstrumentationProvider):
    host = None

    def Log(self, log_level, line):
        if Sink.host is not None:
            Sink.host.log(line)


class CollectingSink(Sink):
    """Collects garbage when kobal looks up its Log, once armed: host code
    that runs in an attribute lookup (see the side doors below)."""
    armed = False

    def __getattribute__(self, name):
        if name == "Log" and CollectingSink.armed:
            CollectingSink.armed = False
            gc.collect()
        return object.__getattribute__(self, name)


@pytest.fixture(scope="module", autouse=True)
def sink():
    provider = CollectingSink()
    Instrumentation.Initialize(provider)
    Logger.SetSeverity(LogLevel.kInfo)
    yield provider
    Instrumentation.Cleanup()


def options():
    o = PushNotificationManagerOptions()
    o.wendle_stream_base_uri = STREAM
    o.exponential_backoff_start_ms = 1000
    o.exponential_backoff_limit_ms = 8000
    o.exponential_backoff_multiplier = 2
    return o


def take(host, url):
    for i, (u, delegate) in enumerate(host.exchanges):
        if u.startswith(url):
            del host.exchanges[i]
            return delegate
    return None


def script(host):
    """The host's calls into kobal, in order, in steps; what comes out of a
    call is kept in host.out, and the host goes on."""
    def call(function, *args):
        try:
            function(*args)
        except Exception as e:
            host.out.append((host.step, e))
            host.journal.append(("raised", type(e).__name__))
        host.journal.append(("return",))

    def start():
        def build():
            manager = PushNotificationManager(options(), *host.delegates)
            # Dropped while it was built: the host lets go of it at once.
            host.manager = None if host.dropped else manager
        call(build)
        if host.manager is None:
            return
        # The first connection callback is one that the second Start lets go
        # of.
        on_connection = Replaceable(host)
        host.replaceable = weakref.ref(on_connection)
        call(host.manager.Start, TolmAuthData(), -1, on_connection, host.on_notification,
             host.on_failure)

    def answer(url, code=200, body=b"", status=Status.SUCCESS, complete=True):
        def step():
            d = take(host, url)
            if d is None:
                return
            call(d.OnResponseCodeReceived, code)
            if body:
                call(d.OnResponseDataChunkReceived, body)
            if complete:
                call(d.OnResponseComplete, status)
            else:
                host.exchanges.append((url, d))  # still open
        return step

    def bind_chunk(body):
        def step():
            for u, d in host.exchanges:
                if u.startswith("/wendle/connect/bind"):
                    call(d.OnResponseDataChunkReceived, body)
                    return
        return step

    def bind_end(status):
        def step():
            d = take(host, "/wendle/connect/bind")
            if d is not None:
                call(d.OnResponseComplete, status)
        return step

    def run_tasks():
        tasks, host.tasks = host.tasks, []
        for task in tasks:
            call(task)

    def second_start():
        if host.manager is not None:
            # Logs failed checks: the manager holds the callbacks of its first
            # Start.
            call(host.manager.Start, TolmAuthData(), -1, host.on_connection,
                 host.on_notification, host.on_failure)

    def purge():
        if host.manager is not None:
            call(host.manager.PurgeAuthData, TolmAuthData(), 0, host.on_purge)

    return [
        ("start", start),
        ("subscribe", answer("/wendle/connect/subscribe", body=b'{"token": "tok:1/2"}')),
        ("bind", answer("/wendle/connect/bind", complete=False)),
        ("message", bind_chunk(frame("m1", "4"))),
        ("ack", answer("/wendle/connect/ack", body=b"{}")),
        ("timeout", bind_end(Status.TIMEOUT_EXCEEDED)),
        ("retry", run_tasks),
        ("refused", answer("/wendle/connect/bind", code=503)),
        ("retry", run_tasks),
        ("restart", second_start),
        ("cancelled", bind_end(Status.CANCELLED)),
        ("subscribe", answer("/wendle/connect/subscribe", body=b'{"token": "tok:3/4"}')),
        ("bind", answer("/wendle/connect/bind", complete=False)),
        ("purge", purge),
        ("cancelled", bind_end(Status.CANCELLED)),
        ("unregister", answer("/wendle/connect/subscribe", body=b"{}")),
        ("tasks", run_tasks),
    ]


def drive(host):
    """Runs the script; returns the journal with each step's name and what
    came out of it."""
    Sink.host = host
    try:
        for name, step in script(host):
            host.step = name
            host.journal.append(("step", name))
            step()
    finally:
        Sink.host = None
    return host.out


def call_outs():
    host = Host()
    assert drive(host) == []
    return sorted({entry[0] for entry in host.journal} - {"step", "return"})


CALL_OUTS = ["Execute", "IsOnline", "Log", "RecordAssertionId", "RecordBrascoConnectionTimeout",
             "RecordBrascoHttpError", "ScheduleWork", "on_connection", "on_notification",
             "on_purge"]


def test_the_script_makes_every_call_out():
    assert call_outs() == CALL_OUTS


def raise_(host):
    raise Acted("raised")


@pytest.mark.parametrize("target", CALL_OUTS)
def test_a_raise_comes_out_of_the_hosts_call_and_kobal_goes_on(target):
    baseline = Host()
    drive(baseline)
    host = Host(target, raise_)
    out = drive(host)
    # Once, out of the step in which it was raised.
    assert len(out) == 1 and isinstance(out[0][1], Acted), out
    acted = host.journal.index(("acted",))
    step = [e for e in host.journal[:acted] if e[0] == "step"][-1]
    assert step == ("step", out[0][0])
    journal = [e for e in host.journal if e[0] not in ("acted", "raised")]
    if target in ("Execute", "IsOnline", "ScheduleWork"):
        # What the raise means differs (see test_an_execute_that_raises);
        # the run goes on.
        assert ("step", "tasks") in journal
        return
    # Everything else is as for a host that returned.
    assert journal == baseline.journal


def test_an_execute_that_raises_ends_its_request_from_a_task():
    host = Host("Execute", raise_)
    Sink.host = host
    try:
        steps = dict(script(host))
        host.step = "start"
        steps["start"]()
        [(step, error)] = host.out
        assert step == "start" and isinstance(error, Acted)
        [(url, delegate)] = host.exchanges
        assert url.startswith("/wendle/connect/subscribe")
        assert ("return",) in host.journal
        # Asked to cancel, not ended inside Execute; the host's answer now is
        # ignored.
        assert delegate.ShouldCancelRequest()
        assert [e for e in host.journal if e[0] == "on_connection"] == []
        delegate.OnResponseCodeReceived(200)
        delegate.OnResponseComplete(Status.SUCCESS)
        assert [e for e in host.journal if e[0] == "on_connection"] == []
        [task] = host.tasks
        host.tasks = []
        task()
        assert ("Log", b"TOLM initialize failure: NETWORK_TRANSPORT_ERROR") in [
            (e[0], e[1].split(b"operator() ")[-1]) for e in host.journal if e[0] == "Log"]
    finally:
        Sink.host = None


def drop(host):
    host.dropped = True
    host.manager = None
    host.tasks = []
    host.exchanges = []


def restart(host):
    if host.manager is not None:
        host.manager.Restart()


def purge(host):
    if host.manager is not None:
        host.manager.PurgeAuthData(TolmAuthData(), 0, host.on_purge)


def start(host):
    if host.manager is not None:
        host.manager.Start(TolmAuthData(), -1, host.on_connection, host.on_notification,
                           host.on_failure)


def subscribe(host):
    if host.manager is not None:
        host.manager.SubscribeToMyVessa("access", "subscriber", host.on_purge)


def is_subsequence(part, whole):
    it = iter(whole)
    return all(any(entry == other for other in it) for entry in part)


@pytest.mark.parametrize("action", [drop, restart, purge, start, subscribe],
                         ids=lambda a: a.__name__)
@pytest.mark.parametrize("target", CALL_OUTS)
def test_acting_inside_a_call_out_finishes_what_kobal_was_doing(target, action):
    baseline = Host()
    drive(baseline)
    host = Host(target, action)
    out = drive(host)
    # Nothing raises into the host.
    assert out == []
    acted = host.journal.index(("acted",))
    # Up to the action, the run is the baseline's.
    assert host.journal[:acted] == baseline.journal[:acted]

    # What kobal was doing: the rest of the host's call into kobal in which
    # the host acted (a report comes as that call returns, between steps).
    def rest_of_step(journal, start):
        end = next((i for i in range(start, len(journal))
                    if journal[i][0] in ("step", "return")), len(journal))
        return journal[start:end]
    theirs = rest_of_step(baseline.journal, acted)
    mine = rest_of_step(host.journal, acted + 1)
    if action is drop:
        # What was under way ends without reaching the host, which let go.
        assert is_subsequence(mine, theirs), (mine, theirs)
        assert [e for e in host.journal[acted + 1 + len(mine):]
                if e[0] not in ("step", "return")] == []
    else:
        # What kobal was doing finishes: its requests, callbacks and log
        # lines all come, beside what the action brings.
        assert is_subsequence(theirs, mine), (theirs, mine)


# ---- Side doors: host code that runs where no call-out is ----------------------------
#
# The collector (which frees a manager held only in a cycle, and runs the
# finalizers of garbage), a finalizer of a host object that kobal lets go of,
# and sys.unraisablehook: each runs host code that acts, and each must wait
# until the step under way has finished, at the end of the host's call.

class Finalizing:
    """A reference cycle whose finalizer acts: the collector frees it (and a
    manager it holds) wherever it runs."""

    def __init__(self, act, manager=None):
        self.act = act
        self.manager = manager
        self.cycle = self

    def __del__(self):
        self.act()


def arm_collection(host, act, dropping):
    """Leaves garbage whose finalizer acts, and collects it at kobal's next
    log line. Dropping, the host lets go of the manager, which the garbage
    holds in a cycle."""
    manager = host.manager if dropping else None
    if dropping:
        host.manager = None
    Finalizing(act, manager)
    CollectingSink.armed = True


def arm_hook(host, act, unraisable_acts):
    """The step's first two call-outs raise (Execute, then the ScheduleWork
    of the closure that ends its request): the second failure goes to
    sys.unraisablehook, which acts."""
    host.raising = 2
    unraisable_acts.append(act)


class Replaceable:
    """A connection callback whose finalizer acts once armed."""

    def __init__(self, host):
        self.host = host
        self.act = None

    def __call__(self, status, auth_data):
        self.host.on_connection(status, auth_data)

    def __del__(self):
        if self.act is not None:
            self.act()


def arm_finalizer(host, act, dropping):
    """The connection callback that the second Start replaces finalizes
    acting; dropping, it lets go of the manager."""
    host.replaceable().act = act


# (door, step at which it opens, a report the step makes before the door
# opens: the door's work is queued behind it)
SIDE_DOORS = [("collection", "subscribe", None),
              ("hook", "subscribe", b"TOLM successfully initiated."),
              ("finalizer", "restart", b"Assertion failed: !on_connection_callback_")]


def callouts_of_step(journal, step_index):
    """The call-outs (not reports) a run made in its step_index-th step."""
    steps = [i for i, e in enumerate(journal) if e[0] == "step"] + [len(journal)]
    part = journal[steps[step_index] + 1:steps[step_index + 1]]
    return [e for e in part if e[0] in ("Execute", "ScheduleWork", "IsOnline", "on_connection",
                                        "on_notification", "on_purge")]


@pytest.mark.parametrize("action", [drop, restart, purge, start, subscribe],
                         ids=lambda a: a.__name__)
@pytest.mark.parametrize("door, at, behind", SIDE_DOORS, ids=[d for d, _, _ in SIDE_DOORS])
def test_a_side_door_acts_once_the_step_has_finished(door, at, behind, action):
    baseline = Host()
    drive(baseline)
    index = [name for name, _ in script(baseline)].index(at)
    host = Host()

    def act():
        host.journal.append(("acted",))
        action(host)

    acts = []

    def hook(report):
        if acts:
            acts.pop()()

    previous = sys.unraisablehook
    sys.unraisablehook = hook
    steps = script(host)
    Sink.host = host
    try:
        for i, (name, step) in enumerate(steps):
            host.step = name
            host.journal.append(("step", name))
            if i == index:
                if door == "collection":
                    arm_collection(host, act, action is drop)
                elif door == "hook":
                    arm_hook(host, act, acts)
                else:
                    arm_finalizer(host, act, action is drop)
            step()
    finally:
        Sink.host = None
        sys.unraisablehook = previous
        CollectingSink.armed = False
    assert ("acted",) in host.journal, door
    acted = host.journal.index(("acted",))
    # Every call-out of the step comes before the host acts: the step
    # finished first.
    mine = host.journal[:acted]
    assert is_subsequence(callouts_of_step(baseline.journal, index),
                          [e for e in mine if e[0] != "step"]), (mine, baseline.journal)
    # In order with the reports.
    assert behind is None or any(e[0] == "Log" and e[1].endswith(behind) for e in mine), mine
    if action is drop:
        # Nothing of the manager reaches the host once it let go (log lines
        # go to the process's provider).
        assert [e for e in host.journal[acted + 1:]
                if e[0] not in ("step", "return", "raised", "Log")] == []


def test_a_purge_from_a_finalizer_is_not_overtaken_by_the_start_that_let_go_of_it():
    # The second Start lets go of the first connection callback, whose
    # finalizer purges: the host's purge comes after its Start, so it is the
    # purge that goes on, and the stream stays closed.
    host = Host()
    steps = script(host)
    Sink.host = host
    try:
        for name, step in steps[:3]:  # start, subscribe, bind: connected
            host.step = name
            step()
        host.replaceable().act = lambda: purge(host)
        start(host)
        host.journal.append(("started",))
        assert ("on_purge", Status.CANCELLED) not in host.journal
        # The connection ends as asked, and the purge (of empty auth data:
        # nothing to unregister) completes; the Start's stream never opens.
        take(host, "/wendle/connect/bind").OnResponseComplete(Status.CANCELLED)
        run_tasks = dict(steps)["tasks"]
        run_tasks()
    finally:
        Sink.host = None
    assert host.out == []
    assert [e for e in host.journal if e[0] == "on_purge"] == [("on_purge", Status.SUCCESS)]
    assert host.exchanges == []


# ---- Side doors held shut in the middle of a step -----------------------------------
#
# Each case opens a side door at a known point inside a step and asks where
# the host code behind it ran. The oracle is the host's own stack, not what an
# action there brings about: that depends on the step, where the code ran
# does not, and the answer is the same on every run.

def frames(frame):
    while frame is not None:
        yield frame
        frame = frame.f_back


def with_lookup_hook(host, name, arm):
    """Gives the host's delegate that kobal asks for `name` a lookup of that
    name which runs what `arm` holds, once: host code that runs while kobal
    prepares the call-out, before it makes the call's arguments."""
    delegates = list(host.delegates)
    index = next(i for i, d in enumerate(delegates) if name in type(d).__dict__)

    class LookingUp(type(delegates[index])):
        def __getattribute__(self, attribute):
            found = object.__getattribute__(self, attribute)
            if attribute == name and arm:
                arm.pop()()
            return found

    delegates[index] = LookingUp()
    host.delegates = tuple(delegates)


class Counted:
    """An object the collector counts when it is made."""


def allocate(host):
    host.allocated = Counted()


# (step, the first call-out of its name: kobal makes host objects of its
# arguments, a scheduled closure or a request's delegate)
PREPARED_CALL_OUTS = [("timeout", "ScheduleWork"), ("start", "Execute")]


@pytest.mark.parametrize("at, name", PREPARED_CALL_OUTS, ids=[n for _, n in PREPARED_CALL_OUTS])
def test_the_collector_waits_while_kobal_makes_a_call_outs_arguments(at, name):
    # The lookup leaves garbage whose finalizer notes the stack, and sets the
    # collector to start at the very next allocation it counts: the count is
    # kept above a threshold of 1, so none is guessed. That allocation is
    # kobal's, as it makes the call's arguments; were the collector let run
    # there, a finalizer (one that restarts the manager, say) would act in the
    # middle of the step, and the host would get the call-out of the run it
    # replaced. Held, it starts at the host's first allocation in its
    # override (the host allocates there on purpose): the finalizer runs
    # under the override's frame.
    host = Host(name, allocate)
    notes = []
    previous = gc.get_threshold()

    def note():
        gc.set_threshold(*previous)
        notes.append(name in [f.f_code.co_name for f in frames(sys._getframe())])

    def arm():
        gc.collect()  # the count starts from nothing
        garbage = Finalizing(note)
        # Counted objects that the garbage keeps: the count stays above the
        # threshold, whatever kobal frees before its next allocation.
        garbage.manager = [Counted(), Counted(), Counted()]
        del garbage
        gc.set_threshold(1)

    arming = []
    with_lookup_hook(host, name, arming)
    steps = script(host)
    Sink.host = host
    try:
        for step_name, step in steps[:[n for n, _ in steps].index(at) + 1]:
            host.step = step_name
            if step_name == at:
                arming.append(arm)
            step()
    finally:
        Sink.host = None
        gc.set_threshold(*previous)
    # The lookup armed the collector, and the override allocated.
    assert arming == [] and host.acted
    assert notes == [True]


# (step, the call-out whose override lookup lets go of the manager: the first
# of that name in the step)
DROPPING_LOOKUPS = [("subscribe", "Execute"), ("timeout", "ScheduleWork"),
                    ("timeout", "RecordBrascoConnectionTimeout")]


@pytest.mark.parametrize("at, name", DROPPING_LOOKUPS, ids=[n for _, n in DROPPING_LOOKUPS])
def test_a_manager_dropped_while_kobal_looks_up_its_call_out_gets_no_call_out(at, name):
    # The host's lookup of the override is host code, which may let go of
    # the manager the call-out is made for: the call-out then does not go
    # out, though kobal had decided to make it before the lookup ran.
    baseline = Host()
    drive(baseline)
    host = Host()

    def act():
        host.journal.append(("acted",))
        drop(host)

    arming = []
    with_lookup_hook(host, name, arming)
    Sink.host = host
    try:
        for step_name, step in script(host):
            host.step = step_name
            host.journal.append(("step", step_name))
            if step_name == at and not host.dropped:
                arming.append(act)
            step()
    finally:
        Sink.host = None
    assert arming == [] and host.out == []
    acted = host.journal.index(("acted",))
    # Up to the lookup the run is the baseline's, where the call-out came
    # next; here nothing of the manager does.
    assert host.journal[:acted] == baseline.journal[:acted]
    assert baseline.journal[acted][0] == name
    assert [e for e in host.journal[acted + 1:] if e[0] not in ("step", "return")] == []


def switch_collector(host):
    if gc.isenabled():
        gc.disable()
    else:
        gc.enable()


@pytest.mark.parametrize("before", ["enabled", "disabled"])
@pytest.mark.parametrize("target", ["Execute", "ScheduleWork", "on_connection"])
def test_the_hosts_own_collector_switch_inside_a_call_out_stands(target, before):
    # kobal holds the collector off while it prepares a call-out and gives it
    # back as the host has it: a host that switches it inside the call-out
    # finds it as it left it once kobal's call returns.
    host = Host(target, switch_collector)
    steps = script(host)
    if before == "disabled":
        gc.disable()
    try:
        Sink.host = host
        for name, step in steps:
            host.step = name
            step()
            if host.acted:
                break
        Sink.host = None
        assert host.acted and host.out == []
        assert gc.isenabled() == (before == "disabled")
    finally:
        Sink.host = None
        gc.enable()


# ---- A report of a manager let go of before the boundary ------------------------------


class BareNetwork(NetworkDelegate):
    """A network delegate without the two push-service records: a report of
    either fails with the pure-call error when it is delivered."""

    def __init__(self, host):
        super().__init__()
        self.host = host

    def IsOnline(self):
        self.host.call_out("IsOnline")
        return True

    def ListenForNetworkStatusChange(self, callback):
        callback(True)


def refused_ack(host):
    delegate = take(host, "/wendle/connect/ack")
    delegate.OnResponseCodeReceived(503)
    delegate.OnResponseComplete(Status.SUCCESS)


def timed_out(host):
    take(host, "/wendle/connect/bind").OnResponseComplete(Status.TIMEOUT_EXCEEDED)


# (the step, the report it makes, a call-out that comes after the report in
# the same step)
QUEUED_REPORTS = [(refused_ack, "NetworkDelegate::RecordBrascoHttpError", "on_notification"),
                  (timed_out, "NetworkDelegate::RecordBrascoConnectionTimeout", "on_connection")]


@pytest.mark.parametrize("dropped", [False, True], ids=["kept", "dropped"])
@pytest.mark.parametrize("step, report, target", QUEUED_REPORTS,
                         ids=[r.split(":")[-1] for _, r, _ in QUEUED_REPORTS])
def test_a_report_waiting_for_a_dropped_manager_raises_nothing(step, report, target, dropped,
                                                              unraisable):
    # The report waits for the end of the step; the host lets go of the
    # manager meanwhile, in a later call-out of that step. Kept, the report
    # fails as the host's class lacks its override; dropped, it does not go
    # out at all, and so neither does its failure.
    host = Host()
    host.delegates = (BareNetwork(host),) + host.delegates[1:]
    steps = script(host)
    Sink.host = host
    raised = None
    try:
        with unraisable.capture() as caught:
            for name, setup in steps[:4]:  # started, connected, a message's ack open
                host.step = name
                setup()
            assert host.out == []
            host.target, host.act = target, drop if dropped else (lambda host: None)
            try:
                step(host)
            except Exception as e:
                raised = e
    finally:
        Sink.host = None
    assert host.acted and caught == []
    if dropped:
        assert raised is None
    else:
        assert isinstance(raised, RuntimeError) and report in str(raised), raised


class Chaining(InstrumentationProvider):
    """Reports again from inside each report, through a call into kobal: a
    log line's handler makes a trace event, whose handler logs. `inside`
    counts the handlers' calls into kobal under way."""

    def __init__(self):
        super().__init__()
        self.handled = 0
        self.inside = 0

    def again(self, report):
        self.handled += 1
        self.inside += 1
        try:
            report()
        finally:
            self.inside -= 1

    def Log(self, log_level, line):
        self.again(lambda: hooks.record_trace_event(self, "again"))

    def RecordTraceEvent(self, event):
        self.again(lambda: hooks.log(LogLevel.kError, b"again"))


def test_the_hook_at_a_cut_report_chain_waits_for_the_boundary(sink):
    # The report made 8 handlers deep is dropped, and its error goes to
    # sys.unraisablehook, host code that may act: not inside the handler's
    # call into kobal in which kobal dropped the report, but once it has
    # returned, among the work delivered at the end of the test's own call.
    provider = Chaining()
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: seen.append((report.exc_type, provider.inside))
    Instrumentation.Initialize(provider)
    try:
        hooks.log(LogLevel.kError, b"first")
    finally:
        Instrumentation.Initialize(sink)
        sys.unraisablehook = previous
    assert provider.handled == 8
    assert seen == [(RuntimeError, 0)]

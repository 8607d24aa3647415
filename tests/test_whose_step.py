"""Whose step: a manager that the host drops from inside one of its own
call-outs goes silent at once, and only it.

Two managers live on one thread: M1, which the host keeps, and M2, which the
host drops (its last reference) from inside one of M2's call-outs: its
connection or notification callback, or a report it made (a log line, a
failed check's record). In the same call-out, before or after the drop, the
host acts on M1: it flushes one of M1's requests, subscribes M1 to a topic
(the subscription waits for its turn until the host purges M1, which calls
it back), starts M1 again (which fails two checks), posts a task through
M1's executor, or answers one of M1's requests with an error. All of M1's
work arrives, as it does for a host that never built M2, and nothing of M2
does once it is dropped, its log lines included."""

import json
import weakref

import pytest

from kobal.client.base.instrumentation import Instrumentation
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

from conftest import STRICT_UNRAISABLE
from host_parts import OnlineNetwork, QuietProvider, frame, options, a_location

pytestmark = STRICT_UNRAISABLE

# Each manager's stream token; a log line shows its first and last four
# characters.
TOKENS = {"M1": "one-token-1111", "M2": "two-token-2222"}

# The ids of the checks a Start of a started manager fails.
START_CHECKS = [0x504E0006, 0x504E0007]


class Lines(QuietProvider):
    """Journals every log line (without its call site) into the run under
    way."""
    run = None

    def Log(self, log_level, line):
        if Lines.run is not None:
            Lines.run.log(line)


@pytest.fixture(autouse=True)
def lines():
    provider = Lines()  # the logger holds it weakly
    Instrumentation.Initialize(provider)
    Logger.SetSeverity(LogLevel.kFine)
    yield
    Lines.run = None
    Logger.SetSeverity(LogLevel.kInfo)
    Instrumentation.Cleanup()


class Loop(TaskExecutor):
    """The host's one event loop: the managers' executors hand their tasks
    to it."""

    def __init__(self):
        super().__init__()
        self.tasks = []

    def ScheduleWork(self, delay_ms, location, closure):
        self.tasks.append(closure)


def delegates(run, tag):
    """A manager's four delegates, which journal each call under `tag`."""

    class Forwarding(TaskExecutor):
        # The host's own base call, made from inside its override, hands the
        # task on to its loop.
        def ScheduleWork(self, delay_ms, location, closure):
            run.note(tag, "ScheduleWork", location.ToString().split(":")[0])
            TaskExecutor.ScheduleWork(run.loop, delay_ms, location, closure)

    class Client(HttpClient):
        def Execute(self, request_context, delegate):
            run.note(tag, "Execute", request_context.url)
            run.requests.append((request_context.url, delegate))
            run.inside("Execute")

    class Network(NetworkDelegate):
        def IsOnline(self):
            run.note(tag, "IsOnline")
            return True

        def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
            run.note(tag, "RecordBrascoHttpError", http_code)

        def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
            run.note(tag, "RecordBrascoConnectionTimeout")

        def ListenForNetworkStatusChange(self, callback):
            callback(True)

    class Metrics(MetricsDelegate):
        def RecordAssertionId(self, id):
            run.note(tag, "RecordAssertionId", id)
            run.inside("RecordAssertionId")

    return Network(), Metrics(), Forwarding(), Client()


class Run:
    """The host of one row: its journal, its loop, the requests it holds
    open, and the managers it keeps."""

    def __init__(self, shared=False):
        self.journal = []
        self.loop = Loop()
        self.requests = []  # (url, delegate) of every request still open
        self.managers = {}
        self.acting = None  # (call-out, act) waiting for M2's call-out
        self.location = a_location()
        own = {name: delegates(self, name) for name in TOKENS}
        if shared:
            both = delegates(self, "shared")
            own = {name: both for name in TOKENS}
        self.delegates = own

    # ---- what reaches the host

    def note(self, *entry):
        self.journal.append(entry)

    def log(self, line):
        # The text after the thread and the call site.
        self.note("Log", line.split(b" ", 2)[-1])
        if line.endswith(b"TOLM successfully connected."):
            self.inside("Log")

    def inside(self, call_out):
        if self.acting is not None and self.acting[0] == call_out:
            act, self.acting = self.acting[1], None
            act()

    def callbacks(self, name):
        def on_connection(status, auth_data):
            self.note(name, "on_connection", status)
            self.inside("on_connection")

        def on_notification(topic, change_log):
            self.note(name, "on_notification", change_log)
            self.inside("on_notification")

        def on_failure(status):
            self.note(name, "on_failure", status)

        return on_connection, on_notification, on_failure

    # ---- the host's calls into kobal

    def take(self, prefix):
        for i, (url, delegate) in enumerate(self.requests):
            if url.startswith(prefix):
                del self.requests[i]
                return delegate
        raise AssertionError("no open request " + prefix)

    def peek(self, prefix):
        return next(d for url, d in self.requests if url.startswith(prefix))

    def answer(self, prefix, code, body=b""):
        delegate = self.take(prefix)
        delegate.OnResponseCodeReceived(code)
        if body:
            delegate.OnResponseDataChunkReceived(body)
        delegate.OnResponseComplete(Status.SUCCESS)

    def base(self, name, service):
        return "https://%s%s.example" % (service, name[1])

    def build(self, name):
        o = options()
        for field, service in (("wendle_stream_base_uri", "stream"),
                               ("pirou_base_uri", "pirou")):
            setattr(o, field, self.base(name, service))
        self.managers[name] = PushNotificationManager(o, *self.delegates[name])
        self.managers[name].Start(TolmAuthData(), -1, *self.callbacks(name))

    def connect(self, name):
        stream = self.base(name, "stream")
        token = json.dumps({"token": TOKENS[name]}).encode()
        self.answer(stream + "/wendle/connect/subscribe", 200, token)
        self.peek(stream + "/wendle/connect/bind").OnResponseCodeReceived(200)

    def message(self, name, number):
        bind = self.peek(self.base(name, "stream") + "/wendle/connect/bind")
        bind.OnResponseDataChunkReceived(frame("m%d" % number, str(number)))

    def run_tasks(self):
        tasks, self.loop.tasks = self.loop.tasks, []
        for task in tasks:
            task()

    def drive(self):
        """The host's next steps: its loop runs what is due, then it purges
        M1's auth data, which ends what M1 has under way (a topic request
        waits for its turn longer than a test does), and ends the requests
        that M1 asks to cancel."""
        self.run_tasks()
        self.managers["M1"].PurgeAuthData(TolmAuthData(), 0,
                                          lambda status: self.note("purged", status))
        for url, delegate in list(self.requests):
            if delegate.ShouldCancelRequest():
                self.requests.remove((url, delegate))
                delegate.OnResponseComplete(Status.CANCELLED)
        self.run_tasks()


# ---- The acts on M1 -------------------------------------------------------------


def flush(run):
    bind = run.peek(run.base("M1", "stream") + "/wendle/connect/bind")
    bind.FlushReceivedDataChunksAsync(lambda: run.note("flushed"))


def subscribe(run):
    run.managers["M1"].SubscribeToMyVessa("access", "subscriber",
                                          lambda status: run.note("subscribed", status))


def start(run):
    run.managers["M1"].Start(TolmAuthData(), -1, *run.callbacks("M1"))


def post(run):
    # The host posts a task of its own through M1's executor.
    TaskExecutor.ScheduleWork(run.delegates["M1"][2], 0, run.location,
                              lambda: run.note("host task ran"))


def report(run):
    # The service refuses M1's acknowledgement.
    run.answer(run.base("M1", "stream") + "/wendle/connect/ack", 503)


# (act, what of M1 must arrive after it, in order)
ACTS = [
    (flush, [("flushed",)]),
    (subscribe, [("subscribed", Status.CANCELLED)]),
    (start, [("RecordAssertionId", START_CHECKS[0]),
             ("Log", b"Assertion failed: !on_connection_callback_"),
             ("RecordAssertionId", START_CHECKS[1]),
             ("Log", b"Assertion failed: !notification_callback_")]),
    (post, [("ScheduleWork", "kobal_test_hooks.cc"), ("host task ran",)]),
    (report, [("RecordBrascoHttpError", 503),
              ("Log", b"Brasco Ack got unexpected response code 503")]),
]


def drop(run):
    run.note("drop")
    del run.managers["M2"]


# The step in which M2 makes the call-out. Before it, M1 is connected and has
# had a message (whose acknowledgement stays open), and M2 is built.
def connection_step(run):
    run.peek(run.base("M2", "stream") + "/wendle/connect/bind").OnResponseCodeReceived(200)


def notification_step(run):
    # The notification comes once its acknowledgement is answered.
    run.answer(run.base("M2", "stream") + "/wendle/connect/ack", 200, b"{}")


def check_step(run):
    # An acknowledgement that ends without a status code fails a check. The
    # host enters through the request, not through one of M2's methods: a
    # method's own call holds M2 until it returns, and the host's del inside
    # a report delivered at its end would not let go of M2.
    run.take(run.base("M2", "stream") + "/wendle/connect/ack").OnResponseComplete(Status.SUCCESS)


CALL_OUTS = {"on_connection": connection_step, "on_notification": notification_step,
             "Log": connection_step, "RecordAssertionId": check_step}


def set_up(run, call_out, alone=False):
    Lines.run = run
    run.build("M1")
    run.connect("M1")
    run.message("M1", 1)
    if alone:
        return
    run.build("M2")
    stream = run.base("M2", "stream")
    token = json.dumps({"token": TOKENS["M2"]}).encode()
    run.answer(stream + "/wendle/connect/subscribe", 200, token)
    if CALL_OUTS[call_out] is not connection_step:
        connection_step(run)
        run.message("M2", 7)


TAGS = ("M1", "M2", "shared")


def untagged(entries):
    return [e[1:] if e[0] in TAGS else e for e in entries]


def since(journal, *markers):
    """The journal from the first of `markers` on, without the markers."""
    first = min(journal.index((m,)) for m in markers)
    return [e for e in journal[first:] if e not in [(m,) for m in markers]]


def matches(entry, pattern):
    return len(entry) == len(pattern) and all(
        p is None or p == e for e, p in zip(entry, pattern))


def in_order(patterns, entries):
    it = iter(entries)
    return all(any(matches(e, p) for e in it) for p in patterns)


def alone_with(act):
    """What M1 does after the act, for a host that never built M2."""
    run = Run()
    set_up(run, None, alone=True)
    run.note("act")
    act(run)
    run.drive()
    Lines.run = None
    return untagged(since(run.journal, "act"))


@pytest.mark.parametrize("shared", [False, True], ids=["own delegates", "shared delegates"])
@pytest.mark.parametrize("order", ["drop, act", "act, drop"])
@pytest.mark.parametrize("act, arrives", ACTS, ids=[a.__name__ for a, _ in ACTS])
@pytest.mark.parametrize("call_out", CALL_OUTS)
def test_a_dropped_manager_silences_only_itself(call_out, act, arrives, order, shared):
    expected = alone_with(act)
    # The act brings what it should for M1 alone.
    assert in_order(arrives, expected), expected

    run = Run(shared)
    set_up(run, call_out)
    watch = weakref.ref(run.managers["M2"])

    def acting():
        for part in order.split(", "):
            if part == "drop":
                drop(run)
            else:
                run.note("act")
                act(run)

    run.acting = (call_out, acting)
    CALL_OUTS[call_out](run)
    # It acted, and M2 is gone once the step is over.
    assert run.acting is None
    assert watch() is None
    run.drive()
    Lines.run = None
    after = since(run.journal, "drop", "act")
    after_drop = run.journal[run.journal.index(("drop",)):]
    # Nothing of M2 reaches the host once it is dropped: no call-out, no
    # report, no log line (its token shows in the one after "TOLM
    # successfully connected.").
    assert [e for e in after_drop if e[0] == "M2"] == []
    assert [e for e in after_drop if e[0] == "Log" and TOKENS["M2"][-4:].encode() in e[1]] == []
    # Everything of M1 does, as for a host that never built M2.
    assert untagged(after) == expected


@pytest.mark.parametrize("when", ["inside the call-out", "after the step"])
def test_the_answer_to_a_flush_of_a_dropped_managers_request_still_comes(when):
    # The answer is the host's own callable, of no manager: a host that waits
    # for it before it goes on would otherwise wait for good.
    run = Run()
    set_up(run, "on_notification")
    bind = run.peek(run.base("M2", "stream") + "/wendle/connect/bind")

    def flush_it():
        bind.FlushReceivedDataChunksAsync(lambda: run.note("flushed"))

    def acting():
        drop(run)
        if when == "inside the call-out":
            flush_it()

    run.acting = ("on_notification", acting)
    notification_step(run)
    assert run.acting is None
    if when == "after the step":
        flush_it()
    assert ("flushed",) in run.journal


# ---- A nested call ends with the outer step's manager named again -------------------


def two_messages_step(run):
    # One chunk of M2's stream brings two messages: M2 sends the first one's
    # acknowledgement (Execute, a call-out of the host's client, not of a
    # callback), then goes on to the second in the same step, which lacks its
    # change log, and logs that.
    bind = run.peek(run.base("M2", "stream") + "/wendle/connect/bind")
    bind.OnResponseDataChunkReceived(frame("first", "5") + frame("second", ""))


NO_CHANGE_LOG = b"Notification didn't contain change log, using 0"


def drop_m1(run):
    run.note("drop")
    del run.managers["M1"]


def of_m2_from(journal, marker):
    """What of M2 reaches the host from `marker` on: its call-outs and
    reports, and its line of the second message."""
    return [e for e in journal[journal.index((marker,)):]
            if e[0] == "M2" or e == ("Log", NO_CHANGE_LOG)]


def two_messages(acting):
    """A run in which `acting` runs inside the Execute of M2's first
    acknowledgement."""
    run = Run()
    set_up(run, "Log")  # M2 built, its stream not yet answered
    connection_step(run)
    run.acting = ("Execute", lambda: acting(run))
    two_messages_step(run)
    assert run.acting is None
    Lines.run = None
    return run


# The host's call into kobal made inside M2's call-out before the drop: into
# a delegate of M1, a method of M1, or for no manager (its own task posted
# through M1's executor).
@pytest.mark.parametrize("nested", [flush, subscribe, post], ids=lambda a: a.__name__)
@pytest.mark.parametrize("dropped", ["M2", "M1"])
def test_a_nested_call_leaves_the_outer_step_to_its_own_manager(nested, dropped):
    # What M2's step sends after the nested call has returned is M2's again:
    # dropping M2 there silences the rest of its step, and dropping M1 there
    # (whose call has ended) does not.
    def act(run):
        run.note("act")
        nested(run)

    expected = of_m2_from(two_messages(act).journal, "act")
    assert ("Log", NO_CHANGE_LOG) in expected, expected

    def act_and_drop(run):
        act(run)
        (drop if dropped == "M2" else drop_m1)(run)

    run = two_messages(act_and_drop)
    if dropped == "M2":
        assert of_m2_from(run.journal, "drop") == []
    else:
        assert of_m2_from(run.journal, "drop") == expected
        assert [e for e in run.journal[run.journal.index(("drop",)):] if e[0] == "M1"] == []


# ---- A manager that never was ---------------------------------------------------


class Unreachable(Exception):
    """What the host's IsOnline raises."""


class RaisingNetwork(OnlineNetwork):
    def IsOnline(self):
        raise Unreachable("no route")


class NetworkWithoutIsOnline(NetworkDelegate):
    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        pass

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        pass

    def ListenForNetworkStatusChange(self, callback):
        callback(True)


# (the network delegate, what the construction raises)
NETWORKS = [(OnlineNetwork, None), (RaisingNetwork, Unreachable),
            (NetworkWithoutIsOnline, RuntimeError)]


@pytest.mark.parametrize("network, raises", NETWORKS, ids=[n.__name__ for n, _ in NETWORKS])
def test_a_manager_whose_construction_fails_sends_no_log_line(network, raises):
    # The construction fails where it asks the host whether it is online:
    # the host never gets the manager, nor anything made for it, though the
    # construction logged before it failed (as it does when it succeeds).
    run = Run()
    Lines.run = run
    _, metrics, executor, client = run.delegates["M1"]
    try:
        PushNotificationManager(options(), network(), metrics, executor, client)
    except Exception as e:
        assert raises is not None and isinstance(e, raises), e
    else:
        assert raises is None
    Lines.run = None
    lines = [e for e in run.journal if e[0] == "Log"]
    if raises is None:
        assert ("Log", b"Using WENDLE Stream implementation.") in lines
    else:
        assert lines == []


# ---- What a destruction reports ---------------------------------------------------


class Unsent(HttpClient):
    def Execute(self, request_context, delegate):
        raise RuntimeError("no route")


class Keeping(TaskExecutor):
    """Keeps the closures kobal hands it as they are (a forwarding executor
    would keep a closure of its own base call, made for no manager)."""

    def __init__(self):
        super().__init__()
        self.tasks = []

    def ScheduleWork(self, delay_ms, location, closure):
        self.tasks.append(closure)


# What the manager logs when a registration request ends with
# NETWORK_TRANSPORT_ERROR.
FAILED_REGISTRATION = [b"TOLM initialize failure: NETWORK_TRANSPORT_ERROR",
                       b"TOLM failed with error NETWORK_TRANSPORT_ERROR, schedule retry",
                       b"Scheduling HandleStatus with delay 1000 (ms)"]


@pytest.mark.parametrize("manager", ["kept", "let go"])
def test_what_the_destruction_of_a_managers_closure_reports_is_the_managers(manager):
    # The closure that ends a request whose Execute raised is made for the
    # manager that sent it, and destroyed unrun it ends the request. The host
    # drops it inside a call into kobal, and then, or not, the manager: the
    # closure is destroyed at that call's end, before the manager, and its
    # destruction's step is the manager's. So what the manager logs there
    # reaches the host only while the host keeps the manager.
    run = Run()
    Lines.run = run
    network, metrics, _, _ = run.delegates["M1"]
    executor = Keeping()
    held = [PushNotificationManager(options(), network, metrics, executor, Unsent())]
    with pytest.raises(RuntimeError, match="^no route$"):
        held[0].Start(TolmAuthData(), -1, *run.callbacks("M1"))
    assert len(executor.tasks) == 1, executor.tasks

    class Dropping(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            executor.tasks.clear()
            if manager == "let go":
                held.clear()

    mark = len(run.journal)
    TaskExecutor.ScheduleWork(Dropping(), 0, run.location, None)
    Lines.run = None
    lines = [e[1] for e in run.journal[mark:] if e[0] == "Log"]
    assert lines == (FAILED_REGISTRATION if manager == "kept" else [])

"""The host's own callables: a callable the host hands into kobal for no
manager is called whatever manager's step calls it, a dropped manager's
included.

The callback of a request delegate's OnRequestDataRequestedAsync and of its
FlushReceivedDataChunksAsync, the closure of the base
TaskExecutor.ScheduleWork and the callback of the base
NetworkDelegate.ListenForNetworkStatusChange belong to the host. A host that
waits for one of them before it goes on would wait for good if kobal let it
fall silent with the manager whose delegate it went through. What the
manager itself makes in that step (a failed check, a log line) still does
not reach the host once it let go of the manager."""

import gc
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
from host_parts import QuietProvider, STREAM_BASE, frame, options, a_location

pytestmark = STRICT_UNRAISABLE

# The check a body read into a buffer smaller than the body fails.
BODY_FITS_BUFFER = 0x3C5E0A02


class Host:
    """One manager on the stream transport, its four delegates and the
    process's provider, each journaling what reaches it. `inside` runs once
    inside the Execute of the first acknowledgement."""

    def __init__(self):
        self.journal = []
        self.requests = []  # (url, delegate), every request handed out
        self.body_sizes = {}  # url: the request_body_size of its latest request
        self.tasks = []
        self.listeners = []
        self.inside = None
        self.raising = None  # Execute raises for this URL once
        host = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                host.journal.append(("ScheduleWork",))
                host.tasks.append(closure)

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                url = request_context.url[len(STREAM_BASE):].split("?")[0]
                host.requests.append((url, delegate))
                host.body_sizes[url] = request_context.request_body_size
                if url == "/wendle/connect/ack" and host.inside is not None:
                    act, host.inside = host.inside, None
                    act()
                if host.raising is not None and request_context.url.startswith(host.raising):
                    host.raising = None
                    raise RuntimeError("the host's Execute failed")

        class Network(NetworkDelegate):
            def IsOnline(self):
                return True

            def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
                host.journal.append(("RecordBrascoHttpError", http_code))

            def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
                host.journal.append(("RecordBrascoConnectionTimeout",))

            def ListenForNetworkStatusChange(self, callback):
                host.journal.append(("ListenForNetworkStatusChange",))
                host.listeners.append(callback)

        class Metrics(MetricsDelegate):
            def RecordAssertionId(self, id):
                host.journal.append(("RecordAssertionId", id))

        self.network, self.metrics, self.executor, self.client = (
            Network(), Metrics(), Executor(), Client())
        self.manager = PushNotificationManager(options(), self.network, self.metrics,
                                               self.executor, self.client)
        self.manager.Start(TolmAuthData(), -1, lambda status, auth_data: None,
                           lambda topic, change_log: None, lambda status: None)

    def delegate(self, url):
        return next(d for u, d in self.requests if u == url)

    def connect_and_message(self):
        """Connects, then the service sends a message: the manager hands the
        host its acknowledgement, a request with a body and no status code
        yet. The host enters through the stream's delegate, not through one
        of the manager's methods: a method's own call would hold the manager
        until it returns."""
        subscribe = self.delegate("/wendle/connect/subscribe")
        subscribe.OnResponseCodeReceived(200)
        subscribe.OnResponseDataChunkReceived(json.dumps({"token": "tok-en-1234"}).encode())
        subscribe.OnResponseComplete(Status.SUCCESS)
        bind = self.delegate("/wendle/connect/bind")
        bind.OnResponseCodeReceived(200)
        bind.OnResponseDataChunkReceived(frame("m1", "3"))


class Journal(QuietProvider):
    host = None

    def Log(self, log_level, line):
        if Journal.host is not None:
            Journal.host.journal.append(("Log", line.split(b" ", 2)[-1]))


@pytest.fixture(autouse=True)
def provider():
    journal = Journal()  # the logger holds it weakly
    Instrumentation.Initialize(journal)
    Logger.SetSeverity(LogLevel.kInfo)
    yield
    Journal.host = None
    Instrumentation.Cleanup()


# ---- The calls, each handing the host's own callable in ---------------------------
#
# Each makes one call; the host's callable appends what it is called with to
# `answers`. What kobal hands back for the callable (a scheduled closure, a
# network-status callback) the host calls at once.

def read_body(host, answers):
    # A buffer smaller than the body: the manager's check of the buffer size
    # fails, and the first bytes come all the same.
    host.delegate("/wendle/connect/ack").OnRequestDataRequestedAsync(
        4, lambda count, body: answers.append((count, len(body))))


def flush(host, answers):
    # Before the status code: the manager logs the flush out of order, and
    # answers it.
    host.delegate("/wendle/connect/ack").FlushReceivedDataChunksAsync(
        lambda: answers.append(()))


def schedule(host, answers):
    location = a_location()
    TaskExecutor.ScheduleWork(host.executor, 0, location, lambda: answers.append(()))
    tasks, host.tasks = host.tasks, []
    for task in tasks:
        task()


def listen(host, answers):
    listening = len(host.listeners)
    NetworkDelegate.ListenForNetworkStatusChange(
        host.network, lambda online: answers.append((online,)))
    for callback in host.listeners[listening:]:
        callback(False)


# (the call, what the host's callable is called with, what of the manager
# reaches the host in that call while the host keeps it)
CALLS = [
    (read_body, [(4, 4)],
     [("RecordAssertionId", BODY_FITS_BUFFER),
      ("Log", b"Assertion failed: size >= request_data_.length()")]),
    (flush, [()], [("Log", b"FlushReceivedDataChunksAsync before the status code: ignored")]),
    (schedule, [()], []),
    (listen, [(False,)], []),
]

# The host's own call-outs of these calls (its executor and network delegate
# called for no manager) reach it whatever became of the manager.
HOSTS_OWN = {schedule: [("ScheduleWork",)], listen: [("ListenForNetworkStatusChange",)]}

MANAGER = ["alive", "dropped before the call", "dropped in the step of the call"]


@pytest.mark.parametrize("manager", MANAGER)
@pytest.mark.parametrize("call, answer, of_manager", CALLS, ids=[c.__name__ for c, _, _ in CALLS])
def test_the_hosts_own_callable_is_answered_whatever_became_of_the_manager(call, answer,
                                                                         of_manager, manager):
    host = Host()
    Journal.host = host
    answers = []
    marks = []

    def drop_and_call():
        marks.append(len(host.journal))
        host.manager = None
        call(host, answers)

    if manager == "dropped in the step of the call":
        # The host drops the manager inside the Execute of its
        # acknowledgement and makes the call right there: the manager's
        # destruction waits for the end of that step.
        host.inside = drop_and_call
        host.connect_and_message()
        assert marks, "the acknowledgement was not sent"
    else:
        host.connect_and_message()
        if manager == "alive":
            marks.append(len(host.journal))
            call(host, answers)
        else:
            drop_and_call()
    Journal.host = None
    # Answered once, whatever became of the manager.
    assert answers == answer
    # What the manager itself made in the call (a failed check, a log line)
    # reaches the host only while the host keeps it.
    after = host.journal[marks[0]:]
    expected = HOSTS_OWN.get(call, []) + (of_manager if manager == "alive" else [])
    assert after == expected


# ---- Every kind of request ---------------------------------------------------------------
#
# The host's own callables of a request's delegate are answered whatever
# became of the request: open, ended (the host called OnResponseComplete),
# cancelled (ShouldCancelRequest is true), of a dropped manager, or one whose
# Execute raised, which kobal ends in the host's place and whose later
# answers it ignores. A host that waits for the answer before it goes on
# (reads the next piece of the body, tears the exchange down) would wait for
# good otherwise.

def execute_raises(host, path):
    """The host's Execute raises for the next request to `path`, once it
    kept the delegate."""
    host.raising = STREAM_BASE + path


def acknowledgement(host, kind):
    """The acknowledgement of the stream's first message, a request with a
    body, brought to `kind`; returns its delegate."""
    if kind == "Execute raised":
        execute_raises(host, "/wendle/connect/ack")
        with pytest.raises(RuntimeError, match="the host's Execute failed"):
            host.connect_and_message()
    else:
        host.connect_and_message()
    ack = host.delegate("/wendle/connect/ack")
    if kind == "ended":
        ack.OnResponseCodeReceived(200)
        ack.OnResponseDataChunkReceived(b"{}")
        ack.OnResponseComplete(Status.SUCCESS)
    elif kind == "manager dropped":
        host.manager = None
    return ack


def stream(host, kind):
    """The stream's downstream request, which has no body, brought to `kind`;
    returns its delegate."""
    subscribe = host.delegate("/wendle/connect/subscribe")
    subscribe.OnResponseCodeReceived(200)
    subscribe.OnResponseDataChunkReceived(json.dumps({"token": "tok-en-1234"}).encode())
    if kind == "Execute raised":
        execute_raises(host, "/wendle/connect/bind")
        with pytest.raises(RuntimeError, match="the host's Execute failed"):
            subscribe.OnResponseComplete(Status.SUCCESS)
    else:
        subscribe.OnResponseComplete(Status.SUCCESS)
    bind = host.delegate("/wendle/connect/bind")
    if kind == "Execute raised":
        return bind
    bind.OnResponseCodeReceived(200)
    bind.OnResponseDataChunkReceived(frame("m1", "3"))
    if kind == "ended":
        bind.OnResponseComplete(Status.SUCCESS)
    elif kind == "cancelled":
        # The manager's restart asks the host to cancel its stream.
        host.manager.Restart()
        assert bind.ShouldCancelRequest()
    elif kind == "manager dropped":
        host.manager = None
    return bind


KINDS = [(acknowledgement, "open"), (acknowledgement, "Execute raised"),
         (acknowledgement, "ended"), (acknowledgement, "manager dropped"),
         (stream, "open"), (stream, "Execute raised"), (stream, "ended"),
         (stream, "cancelled"), (stream, "manager dropped")]


def read_body_of(delegate, answers):
    delegate.OnRequestDataRequestedAsync(4, lambda count, body: answers.append((count, body)))


def flush_of(delegate, answers):
    delegate.FlushReceivedDataChunksAsync(lambda: answers.append(()))


@pytest.mark.parametrize("callable_", [read_body_of, flush_of],
                         ids=["OnRequestDataRequestedAsync", "FlushReceivedDataChunksAsync"])
@pytest.mark.parametrize("request_, kind", KINDS,
                         ids=["%s-%s" % (r.__name__, k) for r, k in KINDS])
def test_the_hosts_own_callables_are_answered_on_every_kind_of_request(request_, kind,
                                                                       callable_):
    host = Host()
    Journal.host = host
    delegate = request_(host, kind)
    answers = []
    mark = len(host.journal)
    callable_(delegate, answers)
    # Answered once, before the host's call returned: with no more than the
    # buffer holds; the first bytes of the body while the request is
    # kobal's, and nothing read from a request without a body or one whose
    # Execute raised.
    assert len(answers) == 1, answers
    if callable_ is read_body_of:
        count, body = answers[0]
        assert count == len(body) <= 4, answers
        if request_ is acknowledgement and kind != "Execute raised":
            assert count == 4, answers
        else:
            assert answers == [(0, b"")]
    else:
        assert answers == [()]
    if kind == "Execute raised":
        # The request is no longer kobal's: nothing of it was read or asked
        # (no failed check of the buffer's size, no line of a flush out of
        # order).
        assert host.journal[mark:] == []
    # A host's raise from Execute cancels the request and leaves its end to a
    # closure: it still comes.
    if kind == "Execute raised":
        assert delegate.ShouldCancelRequest()
        tasks, host.tasks = host.tasks, []
        for task in tasks:
            task()


# A host that reads every request alike passes the request's own
# request_body_size: -1 on the downstream request, which has no body, reads
# nothing, and is answered as where nothing is left.
@pytest.mark.parametrize("request_, path, has_body", [
    (acknowledgement, "/wendle/connect/ack", True),
    (stream, "/wendle/connect/bind", False),
], ids=["acknowledgement", "stream"])
def test_a_read_of_the_requests_own_size(request_, path, has_body):
    host = Host()
    delegate = request_(host, "open")
    size = host.body_sizes[path]
    answers = []
    delegate.OnRequestDataRequestedAsync(size, lambda count, body: answers.append((count, body)))
    [(count, body)] = answers
    if has_body:
        assert size > 0 and count == len(body) == size
    else:
        assert size == -1 and (count, body) == (0, b"")


# ---- The collector and the host's own callables -------------------------------------
#
# kobal's callable that carries one of the host's own (the closure the host's
# executor receives, the callback its network delegate receives) hides it
# from the collector: a cycle through it stays until the host drops what it
# keeps.

def executor_keeps_the_closure(mine):
    class Keeping(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            self.kept = closure

    mine.keeper = Keeping()
    TaskExecutor.ScheduleWork(mine.keeper, 0, a_location(), mine.act)


def network_keeps_the_callback(mine):
    class Keeping(NetworkDelegate):
        def ListenForNetworkStatusChange(self, callback):
            self.kept = callback

    mine.keeper = Keeping()
    NetworkDelegate.ListenForNetworkStatusChange(mine.keeper, mine.act)


@pytest.mark.parametrize("keep", [executor_keeps_the_closure, network_keeps_the_callback])
def test_a_cycle_through_the_hosts_own_callable_stays_until_the_host_breaks_it(keep):
    class Mine:
        def act(self, *args):
            pass

    mine = Mine()
    keep(mine)
    gone = weakref.ref(mine)
    del mine
    gc.collect()
    assert gone() is not None
    gone().keeper.kept = None
    gc.collect()
    assert gone() is None

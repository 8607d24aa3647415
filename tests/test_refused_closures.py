"""A host's executor that refuses a closure: its ScheduleWork raises. kobal
keeps the error and raises it out of the host's call into kobal that asked
for the closure, and the closure is lost. That costs only the work the
closure would have done; a Restart then ends whatever still waits for it
(with CANCELLED), topic operations asked for afterwards go out, and the
manager connects again."""

import ctypes
import heapq
import json

import pytest

import kobal
from conftest import STRICT_UNRAISABLE
from host_parts import OnlineNetwork
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from kobal.invalidations.tolm import TolmAuthData

STREAM = "https://stream.example"
PIROU = "https://pirou.example"

pytestmark = STRICT_UNRAISABLE


class Refused(Exception):
    pass


class VirtualClock:
    """kobal's steady clock, moved by the executor: the token bucket's
    windows pass as the executor's time does, without sleeping."""

    _SYMBOL = "_ZN5kobal8platform24SetSteadyClockForTestingEPFlvE"

    def __init__(self):
        self.ms = 10 ** 6
        self._read = ctypes.CFUNCTYPE(ctypes.c_int64)(lambda: self.ms * 1000000)
        self._setter = getattr(ctypes.CDLL(kobal.__file__), self._SYMBOL)
        self._setter.argtypes = [ctypes.c_void_p]
        self._setter(ctypes.cast(self._read, ctypes.c_void_p))

    def close(self):
        self._setter(None)


class Executor(TaskExecutor):
    """Runs the closures in due order on the virtual clock; once armed, it
    refuses the next closure asked for (`where`: the function that asks)."""

    def __init__(self, clock):
        super().__init__()
        self.clock = clock
        self.tasks = []
        self.asked = 0
        self.armed = None
        self.refused = []

    def ScheduleWork(self, delay_ms, location, closure):
        self.asked += 1
        where = location.ToString().rsplit(":", 1)[-1]
        if self.armed is not None and self.armed in ("", where):
            self.armed = None
            self.refused.append(where)
            raise Refused(where)
        heapq.heappush(self.tasks, (self.clock.ms + delay_ms, self.asked, closure))


class Exchange:
    def __init__(self, request, delegate):
        self.request, self.delegate = request, delegate
        self.answered = self.ended = False

    def kind(self):
        url = self.request.url
        for part, kind in (("/wendle/connect/subscribe", "registration"),
                           ("/wendle/connect/bind", "bind"), ("/wendle/connect/ack", "ack"),
                           ("/perusertopics/", "topic")):
            if part in url:
                return kind
        return url


class Client(HttpClient):
    def __init__(self):
        super().__init__()
        self.exchanges = []

    def Execute(self, request_context, delegate):
        self.exchanges.append(Exchange(request_context, delegate))


class Metrics(MetricsDelegate):
    def RecordAssertionId(self, id):
        pass


class Host:
    """A manager over the executor and a service that answers each request
    as it comes: it registers, accepts every bind and keeps it open until
    kobal raises its flag, acknowledges, and subscribes topics, except the
    requests a test fails itself (`hold`)."""

    def __init__(self, clock):
        self.executor = Executor(clock)
        self.client = Client()
        self.network, self.metrics = OnlineNetwork(), Metrics()
        options = PushNotificationManagerOptions()
        options.wendle_stream_base_uri = STREAM
        options.pirou_base_uri = PIROU
        options.exponential_backoff_start_ms = 1000
        options.exponential_backoff_limit_ms = 8000
        options.exponential_backoff_multiplier = 2
        self.manager = PushNotificationManager(options, self.network, self.metrics,
                                               self.executor, self.client)
        self.connections, self.failures, self.results = [], [], {}
        self.hold = set()      # kinds of request the service leaves to the test
        self.raised = []       # the errors kobal raised out of the host's calls

    def call(self, action):
        """A call of the host into kobal: an error of the host's executor
        comes out of it."""
        try:
            action()
        except Refused as e:
            self.raised.append(str(e))

    def start(self):
        self.call(lambda: self.manager.Start(
            TolmAuthData(), -1, lambda s, a: self.connections.append(s),
            lambda topic, change_log: None, self.failures.append))

    def subscribe(self, name):
        self.results[name] = []
        self.call(lambda: self.manager.SubscribeToMyVessa("acc", "sub-" + name,
                                                          self.results[name].append))

    def waiting(self, kind):
        """The request of `kind` that the service left unanswered."""
        [exchange] = [x for x in self.client.exchanges
                      if x.kind() == kind and not x.answered]
        exchange.answered = True
        return exchange

    def latest(self, kind):
        return [x for x in self.client.exchanges if x.kind() == kind][-1]

    def serve(self):
        busy = True
        while busy:
            busy = False
            for x in list(self.client.exchanges):
                if x.ended:
                    continue
                if x.answered:
                    if x.delegate.ShouldCancelRequest():
                        x.ended = busy = True
                        self.call(lambda: x.delegate.OnResponseComplete(Status.CANCELLED))
                    continue
                kind = x.kind()
                if kind in self.hold:
                    continue
                x.answered = busy = True
                if kind == "bind":
                    self.call(lambda: x.delegate.OnResponseCodeReceived(200))
                    continue
                x.ended = True
                body = {"registration": json.dumps({"token": "tok"}), "ack": "",
                        "topic": "{}"}[kind].encode()
                self.call(lambda: self.reply(x, 200, body))

    @staticmethod
    def reply(x, code, body=b"", status=Status.SUCCESS):
        x.delegate.OnResponseCodeReceived(code)
        if body:
            x.delegate.OnResponseDataChunkReceived(body)
        x.delegate.OnResponseComplete(status)

    def run_for(self, ms):
        """Runs the due closures and serves the requests for `ms` of the
        executor's time."""
        clock, end = self.executor.clock, self.executor.clock.ms + ms
        self.serve()
        while self.executor.tasks and self.executor.tasks[0][0] <= end:
            due, _, closure = heapq.heappop(self.executor.tasks)
            clock.ms = max(clock.ms, due)
            self.call(closure)
            self.serve()
        clock.ms = end


@pytest.fixture
def host():
    clock = VirtualClock()
    h = Host(clock)
    yield h
    # No closure of the manager's runs once the test is over.
    h.executor.tasks.clear()
    h.client.exchanges.clear()
    del h.manager
    clock.close()


def refuse_token_wait(host):
    """The token bucket's wait before a subscription goes out."""
    host.executor.armed = "GetTokenInternal"
    host.subscribe("S1")
    assert host.raised == ["GetTokenInternal"]
    host.run_for(60000)
    # A later one waits behind the lost wait.
    host.subscribe("S2")
    host.run_for(60000)
    assert host.results == {"S1": [], "S2": []}
    return ["S2", "S1"]


def refuse_connection_retry(host):
    """The retry after a connection broke."""
    bind = host.latest("bind")
    host.executor.armed = "HandleStatus"
    host.call(lambda: bind.delegate.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR))
    bind.ended = True
    assert host.raised == ["HandleStatus"]
    binds = len([x for x in host.client.exchanges if x.kind() == "bind"])
    host.run_for(120000)
    # Disconnected: nothing is retried, and the host is told no more.
    assert len([x for x in host.client.exchanges if x.kind() == "bind"]) == binds
    assert host.connections == [Status.SUCCESS, Status.NETWORK_TRANSPORT_ERROR]
    return []


def refuse_subscription_retry(host):
    """The retry after a subscription's request failed."""
    host.hold.add("topic")
    host.subscribe("S1")
    host.run_for(60000)
    topic = host.waiting("topic")
    host.hold.discard("topic")
    host.executor.armed = "HandleStatus"
    host.call(lambda: host.reply(topic, 503, b"busy"))
    assert host.raised == ["HandleStatus"]
    host.run_for(120000)
    assert host.results == {"S1": []}
    return ["S1"]


CASES = {
    "a subscription's token wait": refuse_token_wait,
    "a connection's retry": refuse_connection_retry,
    "a subscription's retry": refuse_subscription_retry,
}


@pytest.mark.parametrize("refuse", CASES.values(), ids=list(CASES))
def test_restart_recovers_from_a_refused_closure(host, refuse):
    host.hold.add("bind")
    host.start()
    host.run_for(1000)
    host.waiting("bind").delegate.OnResponseCodeReceived(200)
    host.hold.discard("bind")
    assert host.connections == [Status.SUCCESS]

    waiting = refuse(host)
    connections = len(host.connections)
    host.call(host.manager.Restart)
    # What waited for the lost closure calls back CANCELLED, the newest first.
    assert [name for name in waiting if host.results[name]] == waiting
    assert all(host.results[name] == [Status.CANCELLED] for name in waiting)
    host.run_for(10000)
    assert host.connections[connections:] == [Status.SUCCESS]
    host.subscribe("later")
    host.run_for(60000)
    assert host.results["later"] == [Status.SUCCESS]
    assert host.failures == []
    assert len(host.raised) == 1, "only the refused closure's call raised"
    assert all(len(r) == 1 for r in host.results.values())


def test_a_refused_closure_that_ends_a_failed_request_still_ends_it(host, unraisable):
    # The host's Execute raises for a reconnection, and its executor refuses
    # the closure that would end that request: the request ends all the same
    # when the closure goes, and the manager reconnects.
    host.hold.add("bind")
    host.start()
    host.run_for(1000)
    bind = host.waiting("bind")
    bind.delegate.OnResponseCodeReceived(200)
    failing = Client.Execute

    def execute(client, request_context, delegate):
        failing(client, request_context, delegate)
        if "/wendle/connect/bind" in request_context.url:
            Client.Execute = failing
            host.executor.armed = "EndRequestWhoseExecuteRaised"
            raise Refused("Execute")

    Client.Execute = execute
    try:
        with unraisable.capture() as reports:
            host.call(lambda: bind.delegate.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR))
            bind.ended = True
            for _ in range(3):
                host.run_for(20000)
    finally:
        Client.Execute = failing
    assert host.executor.refused == ["EndRequestWhoseExecuteRaised"]
    assert [r[0] for r in reports] == [Refused]
    host.hold.discard("bind")
    host.run_for(20000)
    assert host.connections[-1] == Status.SUCCESS and len(host.connections) >= 3
    assert host.failures == []

"""Managers that share the host's delegates, and a construction that fails.

A host may build several managers with one HttpClient, NetworkDelegate or
MetricsDelegate. What one manager sends stays its own: a request whose
Execute raised ends on its own manager's executor, and the reports of a
manager still held are not lost when another one sharing the delegate goes."""

import json

import pytest

from kobal.client.base.instrumentation import Instrumentation
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

from conftest import STRICT_UNRAISABLE
from host_parts import QuietProvider, options

pytestmark = STRICT_UNRAISABLE


class Lines(QuietProvider):
    """Log lines are calls into the host too: `inside` runs in each."""
    inside = None

    def Log(self, log_level, line):
        if Lines.inside is not None:
            Lines.inside("Log")


@pytest.fixture(autouse=True)
def lines():
    provider = Lines()  # the logger holds it weakly
    Instrumentation.Initialize(provider)
    yield
    Lines.inside = None
    Instrumentation.Cleanup()


class Executor(TaskExecutor):
    def __init__(self):
        super().__init__()
        self.tasks = []

    def ScheduleWork(self, delay_ms, location, closure):
        self.tasks.append((location.ToString(), closure))


class Client(HttpClient):
    """Keeps every request; `raising` makes Execute raise once it has."""

    def __init__(self):
        super().__init__()
        self.requests = []
        self.raising = False

    def Execute(self, request_context, delegate):
        self.requests.append((request_context.url, delegate))
        if self.raising:
            raise OSError("no route")


class Network(NetworkDelegate):
    def __init__(self):
        super().__init__()
        self.timeouts = []
        self.listeners = []

    def IsOnline(self):
        return True

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        pass

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        self.timeouts.append(tolm_implementation_type)

    def ListenForNetworkStatusChange(self, callback):
        self.listeners.append(callback)
        callback(True)


class Metrics(MetricsDelegate):
    def __init__(self):
        super().__init__()
        self.ids = []
        self.inside = None

    def RecordAssertionId(self, id):
        self.ids.append(id)
        if self.inside is not None:
            self.inside("RecordAssertionId")


def start(manager, on_connection=lambda status, auth: None):
    manager.Start(TolmAuthData(), -1, on_connection, lambda topic, change_log: None,
                  lambda status: None)


@pytest.mark.parametrize("other", ["kept", "dropped"])
def test_a_request_whose_execute_raised_ends_on_its_own_managers_executor(other):
    client = Client()
    mine, theirs = Executor(), Executor()
    manager = PushNotificationManager(options(), Network(), MetricsDelegate(), mine, client)
    # Built last with the same client.
    later = PushNotificationManager(options(), Network(), MetricsDelegate(), theirs, client)
    if other == "dropped":
        del later
    client.raising = True
    with pytest.raises(OSError):
        start(manager)
    assert theirs.tasks == []
    [(where, end)] = mine.tasks
    assert "EndRequestWhoseExecuteRaised" in where
    [(_, delegate)] = client.requests
    assert delegate.ShouldCancelRequest()
    end()
    # The request ended, and the manager goes on: it retries.
    assert [w for w, _ in mine.tasks[1:]] != []


def subscribe_reply(delegate):
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseDataChunkReceived(json.dumps({"token": "tok:1/2"}).encode())
    delegate.OnResponseComplete(Status.SUCCESS)


def connected(network, metrics, on_connection=lambda status, auth: None):
    """A manager connected on the stream transport, and its client."""
    client = Client()
    manager = PushNotificationManager(options(), network, metrics, Executor(), client)
    start(manager, on_connection)
    subscribe_reply(client.requests[-1][1])
    client.requests[-1][1].OnResponseCodeReceived(200)
    return manager, client


def share_and_drop(point):
    """Two managers share a network and a metrics delegate; one of them
    fails checks (a Start of a started manager) and times out, and the host
    drops the other at the first call kobal makes into it at `point`.
    Returns what the shared delegates received."""
    network, metrics = Network(), Metrics()
    held = {}

    def inside(where):
        if where == point:
            held.clear()

    held["other"], _ = connected(network, metrics)
    manager, client = connected(network, metrics,
                                lambda status, auth: inside("on_connection"))
    metrics.ids.clear()
    Lines.inside = inside
    metrics.inside = inside
    client.requests[-1][1].OnResponseComplete(Status.TIMEOUT_EXCEEDED)
    start(manager)
    Lines.inside = None
    metrics.inside = None
    assert point is None or held == {}
    return metrics.ids, network.timeouts


# Where, inside those steps, the host drops the other manager.
@pytest.mark.parametrize("point", ["on_connection", "Log", "RecordAssertionId"])
def test_dropping_a_manager_keeps_the_reports_of_another_sharing_its_delegates(point):
    ids, timeouts = share_and_drop(None)
    assert len(ids) >= 2 and len(timeouts) == 1
    assert share_and_drop(point) == (ids, timeouts)


@pytest.mark.parametrize("fault", ["missing", "raising"])
def test_a_construction_whose_is_online_fails_stops_there(fault):
    listened = []

    class Partial(NetworkDelegate):
        def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
            pass

        def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
            pass

        def ListenForNetworkStatusChange(self, callback):
            listened.append(callback)

    if fault == "raising":
        def IsOnline(self):
            raise OSError("no network stack")
        Partial.IsOnline = IsOnline
    with pytest.raises(RuntimeError if fault == "missing" else OSError) as raised:
        PushNotificationManager(options(), Partial(), MetricsDelegate(), Executor(), Client())
    if fault == "missing":
        assert str(raised.value) == 'Tried to call pure virtual function "NetworkDelegate::IsOnline"'
    # The host holds no callback of a manager that never existed.
    assert listened == []

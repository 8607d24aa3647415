"""The host boundary, call-out by call-out: a host that raises, drops the
manager or calls into it again from inside any call kobal makes into it.

One script drives a manager on the stream transport through every call-out
kobal makes (a log line, the two push-service records, a failed check's
record, ScheduleWork, Execute, IsOnline, the connection, notification and
purge callbacks). Each row of the table acts once, the first time its
call-out is made; the run is compared with the run of a host that did not
act."""

import json

import pytest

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


@pytest.fixture(scope="module", autouse=True)
def sink():
    provider = Sink()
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


def frame(message_id, version):
    value = json.dumps([[0, [{"message_id": message_id, "from": "/topics/t",
                              "data": {"version": version}}]]]).encode()
    return str(len(value)).encode() + b"\n" + value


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

    def start():
        def build():
            host.manager = PushNotificationManager(options(), *host.delegates)
        call(build)
        if host.manager is None:
            return
        call(host.manager.Start, TolmAuthData(), -1, host.on_connection, host.on_notification,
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
    return sorted({entry[0] for entry in host.journal} - {"step"})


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
    # Up to the action, the run is the baseline's; the step in which the
    # host acted then finishes (its remaining call-outs come, or the manager
    # is gone) and the script goes on.
    assert host.journal[:acted] == baseline.journal[:acted]
    assert host.journal[-1] == ("step", "tasks") or ("step", "tasks") in host.journal

"""Which calls find the host's override.

kobal's own call of an operation always finds the host's override, also when
it comes from inside that very override (the host's body called into kobal,
which called the operation again). Only the host's own base call of the
operation on the same object from inside its override (Interface.Op(self,
...)) finds none: a pure operation then fails with the pure-call error, one
with a native default does nothing, and neither recurses.

Each row drives one operation of one interface the host subclasses from
native code; inside the first call of its override the host either makes
kobal call the operation again (nested) or calls the base (base)."""

import json

import pytest

import kobal_test_hooks as hooks
from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.http_delegate import HttpDelegate
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

from conftest import STRICT_UNRAISABLE
from host_parts import OnlineNetwork, QuietProvider, options

pytestmark = STRICT_UNRAISABLE


@pytest.fixture(autouse=True)
def quiet():
    provider = QuietProvider()  # the logger holds it weakly
    Instrumentation.Initialize(provider)
    yield
    Instrumentation.Cleanup()


class Executor(TaskExecutor):
    def ScheduleWork(self, delay_ms, location, closure):
        pass


class Client(HttpClient):
    def Execute(self, request_context, delegate):
        pass


# (interface, operation, the native call that calls it on an object and that
# call's arguments, whether it is pure)
ROWS = [
    (TaskExecutor, "ScheduleWork", hooks.post_task, lambda obj: (obj,), True),
    (HttpClient, "Execute", hooks.execute, lambda obj: (obj, hooks.RequestSpec()), True),
    (NetworkDelegate, "IsOnline", PushNotificationManager,
     lambda obj: (options(), obj, MetricsDelegate(), Executor(), Client()), True),
    (MetricsDelegate, "RecordAssertion", hooks.record_assertion, lambda obj: (obj,), False),
    (InstrumentationProvider, "RecordTraceEvent", hooks.record_trace_event,
     lambda obj: (obj, "x"), True),
    (HttpDelegate, "OnResponseCodeReceived", hooks.response_code, lambda obj: (obj, 200), True),
    (HttpDelegate, "IsOnline", hooks.is_online, lambda obj: (obj,), True),
]


def host_class(interface, operation, inside, drive, arguments):
    """A host subclass of `interface` whose override of `operation` counts
    its calls; in the first one it makes kobal call the operation again
    ("nested"), or calls the base itself ("base")."""
    bases = {NetworkDelegate: OnlineNetwork}.get(interface, interface)
    base = getattr(interface, operation)

    def override(self, *args):
        self.calls += 1
        if self.calls == 1:
            try:
                if inside == "nested":
                    drive(*arguments(self))  # from the override's own body
                else:
                    base(self, *args)  # from the override's own body
            except Exception as e:
                self.errors.append(e)
        return True if operation == "IsOnline" else None

    # The override's own name, as a host's method has: a base call is told
    # by it.
    override.__code__ = override.__code__.replace(co_name=operation)
    override.__name__ = operation

    def init(self):
        bases.__init__(self)
        self.calls = 0
        self.errors = []

    namespace = {"__init__": init, operation: override}
    if interface is InstrumentationProvider:
        namespace.update({name: (lambda self, *a: None) for name in
                          ("Log", "BeginFieldEvent", "EndFieldEvent") if name != operation})
    return type("Host" + operation, (bases,), namespace)


@pytest.mark.parametrize("interface, operation, drive, arguments, pure", ROWS,
                         ids=["%s.%s" % (r[0].__name__, r[1]) for r in ROWS])
@pytest.mark.parametrize("inside", ["nested", "base"])
def test_an_override_is_found_for_kobal_and_not_for_the_hosts_base_call(
        interface, operation, drive, arguments, pure, inside):
    obj = host_class(interface, operation, inside, drive, arguments)()
    drive(*arguments(obj))
    if inside == "nested":
        # kobal's call from inside the override reached it again.
        assert (obj.calls, obj.errors) == (2, [])
    elif pure:
        # The base call failed at once, without recursing.
        [error] = obj.errors
        assert obj.calls == 1
        assert isinstance(error, RuntimeError) and str(error) == (
            'Tried to call pure virtual function "%s::%s"' % (interface.__name__, operation))
    else:
        # The native default: nothing.
        assert (obj.calls, obj.errors) == (1, [])


def test_a_log_that_calls_its_base_gets_the_pure_call_error():
    # A log line reaches the host's Log between steps; its base call there
    # fails at once instead of recursing.
    class Provider(QuietProvider):
        calls = []

        def Log(self, log_level, line):
            self.calls.append(line)
            try:
                InstrumentationProvider.Log(self, log_level, line)
            except RuntimeError as e:
                self.calls.append(str(e))

    provider = Provider()
    Instrumentation.Initialize(provider)
    assert hooks.log(LogLevel.kError, b"line")
    assert provider.calls[1:] == ['Tried to call pure virtual function "InstrumentationProvider::Log"']


def test_a_base_call_from_outside_the_override_reaches_it():
    # Only the override's own base call finds none.
    class Provider(QuietProvider):
        lines = []

        def Log(self, log_level, line):
            self.lines.append(line)

    provider = Provider()
    InstrumentationProvider.Log(provider, LogLevel.kInfo, b"line")
    assert provider.lines == [b"line"]


# ---- kobal's nested calls in a manager's life ------------------------------------


def connect_reply(kind, transport):
    if kind == "subscribe":
        return json.dumps({"token": "tok:1/2"}).encode()
    if kind == "checkin":
        return json.dumps({"mobrix_id": "4000000000000000001", "security_token": "1",
                           "version_info": "v"}).encode()
    if kind == "register":
        return b"token=ctok"
    return None


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_a_host_whose_execute_answers_inline_connects(transport):
    # Execute's body answers each request before it returns; kobal then
    # calls Execute again from inside that answer.
    statuses = []
    executes = []

    class InlineClient(HttpClient):
        def Execute(self, request_context, delegate):
            url = request_context.url
            executes.append(url)
            kind = ("subscribe" if "/subscribe" in url else "checkin" if "checkin" in url
                    else "register" if "reg.example" in url else "downstream")
            delegate.OnResponseCodeReceived(200)
            reply = connect_reply(kind, transport)
            if reply is not None:
                delegate.OnResponseDataChunkReceived(reply)
                delegate.OnResponseComplete(Status.SUCCESS)

    manager = PushNotificationManager(options(transport), OnlineNetwork(), MetricsDelegate(),
                                      Executor(), InlineClient())
    manager.Start(TolmAuthData(), -1, lambda status, auth: statuses.append(status),
                  lambda topic, change_log: None, lambda status: statuses.append(status))
    assert statuses == [Status.SUCCESS], executes
    del manager


def test_a_metrics_delegate_that_starts_again_inside_its_record_loses_no_id():
    # Each Start of a started manager fails the same checks; the third Start,
    # made inside the record of the second's first failure, reports its own.
    ids = []
    manager = None

    class Metrics(MetricsDelegate):
        def RecordAssertionId(self, id):
            ids.append(id)
            if len(ids) == 1 and started:
                start()

    def start():
        manager.Start(TolmAuthData(), -1, lambda *a: None, lambda *a: None, lambda *a: None)

    manager = PushNotificationManager(options(), OnlineNetwork(), Metrics(), Executor(), Client())
    started = False
    start()
    started = True
    ids.clear()
    start()
    first = len(ids) // 2
    assert first >= 2 and ids == ids[:first] * 2, ids

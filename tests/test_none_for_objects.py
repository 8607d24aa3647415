"""None where a bound call requires an object: a bound-class argument, a
field of a bound class, the operand of TolmAuthData's comparison, `self`, or
a callback that native code will call. Every such site raises the same
exception, which is both a RuntimeError (what callers catch for None) and a
TypeError, and whose text names the parameter; the native operation does not
run."""

import sys

import pytest

import kobal_test_hooks as hooks
from conftest import STRICT_UNRAISABLE
from kobal.client.base.buffer import Buffer  # noqa: F401  (named in a text below)
from kobal.client.base.chunked_buffer import ChunkedBuffer
from kobal.client.base.instrumentation import InstrumentationProvider
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.http_delegate import HttpDelegate
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

pytestmark = STRICT_UNRAISABLE


class Calls:
    """Host delegates that record every call kobal makes into them."""

    def __init__(self):
        self.made = []
        calls = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                calls.made.append("ScheduleWork")

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                calls.made.append(("Execute", request_context, delegate))

        class Network(NetworkDelegate):
            def IsOnline(self):
                return True

            def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
                calls.made.append("RecordBrascoHttpError")

            def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
                calls.made.append("RecordBrascoConnectionTimeout")

            def ListenForNetworkStatusChange(self, callback):
                callback(True)

        self.executor, self.client, self.network = Executor(), Client(), Network()
        self.metrics = MetricsDelegate()
        self.options = PushNotificationManagerOptions()
        self.options.exponential_backoff_start_ms = 1000
        self.options.exponential_backoff_limit_ms = 60000
        self.options.exponential_backoff_multiplier = 2

    def manager(self):
        return PushNotificationManager(self.options, self.network, self.metrics, self.executor,
                                       self.client)

    def request(self):
        hooks.execute(self.client, hooks.RequestSpec())
        return self.made.pop()[1]


def ignore(*args):
    pass


def assign(target, name):
    setattr(target, name, None)


# (call, expected text): each call passes None for one required object.
SITES = [
    # Part of the manager's bindings.
    (lambda h: PushNotificationManager(None, h.network, h.metrics, h.executor, h.client),
     "options must be PushNotificationManagerOptions, not None"),
    (lambda h: h.manager().Start(None, -1, ignore, ignore, ignore),
     "auth_data must be TolmAuthData, not None"),
    (lambda h: h.manager().PurgeAuthData(None, -1, ignore),
     "auth_data must be TolmAuthData, not None"),
    (lambda h: assign(h.options, "tolm_implementation_type"),
     "tolm_implementation_type: expected TolmImplementationType, got NoneType"),
    (lambda h: h.manager().Start(TolmAuthData(), -1, None, ignore, ignore),
     "on_connection_callback must be callable, not None"),
    (lambda h: h.manager().Start(TolmAuthData(), -1, ignore, None, ignore),
     "notification_callback must be callable, not None"),
    (lambda h: h.manager().Start(TolmAuthData(), -1, ignore, ignore, None),
     "failure_callback must be callable, not None"),
    (lambda h: h.manager().SubscribeToMyVessa("access", "subscriber", None),
     "callback must be callable, not None"),
    (lambda h: h.manager().PurgeAuthData(TolmAuthData(), -1, None),
     "callback must be callable, not None"),
    # The auth data and the network delegate.
    (lambda h: assign(TolmAuthData(), "credentials"), "credentials must be TolmCredentials, not None"),
    (lambda h: assign(TolmAuthData(), "token"), "token must be TolmToken, not None"),
    (lambda h: TolmAuthData() == None, "other must be TolmAuthData, not None"),  # noqa: E711
    (lambda h: TolmAuthData() != None, "other must be TolmAuthData, not None"),  # noqa: E711
    (lambda h: NetworkDelegate.RecordBrascoHttpError(h.network, None, 401),
     "tolm_implementation_type must be TolmImplementationType, not None"),
    (lambda h: NetworkDelegate.RecordBrascoConnectionTimeout(h.network, None),
     "tolm_implementation_type must be TolmImplementationType, not None"),
    # The runtime: executor, metrics, instrumentation.
    (lambda h: TaskExecutor.ScheduleWork(h.executor, 0, None, ignore),
     "location must be Location, not None"),
    (lambda h: MetricsDelegate.RecordAssertion(h.metrics, None),
     "location must be Location, not None"),
    (lambda h: InstrumentationProvider.RecordTraceEvent(InstrumentationProvider(), None),
     "event must be TraceEvent, not None"),
    # HTTP: the request, the delegate, the buffers.
    (lambda h: HttpClient.Execute(h.client, None, HttpDelegate()),
     "request_context must be RequestContext, not None"),
    (lambda h: assign(h.request(), "http_method"), "http_method: expected HttpMethod, got NoneType"),
    (lambda h: HttpDelegate(None), "delegate must be HttpDelegate, not None"),
    (lambda h: HttpDelegate().OnResponseComplete(None), "transport_status must be Status, not None"),
    (lambda h: HttpDelegate.OnResponseDataChunkReceived(HttpDelegate(), None),
     "buffer must be ChunkedBuffer, not None"),
    (lambda h: ChunkedBuffer(None), "buffer must be Buffer, not None"),
    # `self` in the unbound form.
    (lambda h: NetworkDelegate.IsOnline(None), "self must be NetworkDelegate, not None"),
    (lambda h: Status.__int__(None), "self must be Status, not None"),
]


@pytest.mark.parametrize("call,text", SITES, ids=[text for _, text in SITES])
def test_none_for_a_required_object_raises_the_one_error_naming_it(call, text):
    host = Calls()
    with pytest.raises(RuntimeError) as raised:
        call(host)
    error = raised.value
    assert str(error) == text
    assert isinstance(error, TypeError)
    assert type(error).__name__ == "NoneArgumentError" and type(error).__module__ == "kobal"
    assert host.made == []


def test_every_site_raises_the_same_class():
    classes = set()
    for call, _ in SITES:
        try:
            call(Calls())
        except RuntimeError as error:
            classes.add(type(error))
    assert len(classes) == 1


def test_the_class_is_in_no_module():
    # The modules hold what they bind and nothing else; hosts catch the class
    # as RuntimeError or TypeError.
    with pytest.raises(RuntimeError) as raised:
        TolmAuthData() == None  # noqa: E711
    for name, module in sys.modules.items():
        if name == "kobal" or name.startswith("kobal."):
            assert raised.type not in vars(module).values(), name

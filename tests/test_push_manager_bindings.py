"""kobal.invalidations.push_notification_manager as a host uses it: the options
record, and a manager built on host executor, HTTP client, network and metrics
delegates, driven over the Wendle stream transport by answering its HTTP
requests from Python."""

import contextlib
import gc
import json
import sys
import weakref

import pytest

import kobal_test_hooks as hooks
from conftest import STRICT_UNRAISABLE
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient, HttpMethod
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.invalidations_proto import TolmImplementationType
from kobal.client.proto.status_proto import Status
from kobal.invalidations import push_notification_manager as pnm
from kobal.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

STREAM = "https://stream.example"
ENTITY = "731942086254"  # the record's default authorized entity

pytestmark = STRICT_UNRAISABLE


# ---- The host side -------------------------------------------------------------

class Executor(TaskExecutor):
    def __init__(self):
        super().__init__()
        self.tasks = []

    def ScheduleWork(self, delay_ms, location, closure):
        self.tasks.append((delay_ms, closure))

    def run_pending(self):
        tasks, self.tasks = self.tasks, []
        for _, closure in tasks:
            closure()
        return len(tasks)


class Exchange:
    """One request handed to the host's client, answered by calling its
    native delegate the way an HTTP layer does."""

    def __init__(self, request, delegate):
        self.request = request
        self.delegate = delegate

    def body(self):
        count, data = self.delegate.OnRequestDataRequested(self.request.request_body_size)
        assert count == len(data)
        return data

    def reply(self, code, body=b"", status=Status.SUCCESS):
        self.delegate.OnResponseCodeReceived(code)
        self.delegate.OnResponseHeaderReceived("Content-Type", "application/json")
        if body:
            self.delegate.OnResponseDataChunkReceived(body)
        self.delegate.OnResponseComplete(status)


class Client(HttpClient):
    def __init__(self):
        super().__init__()
        self.exchanges = []

    def Execute(self, request_context, delegate):
        self.exchanges.append(Exchange(request_context, delegate))

    def take(self, url_suffix):
        assert self.exchanges, "no request was sent"
        exchange = self.exchanges.pop(0)
        assert exchange.request.url.startswith(STREAM + url_suffix), exchange.request.url
        return exchange


class Network(NetworkDelegate):
    def __init__(self, online=True):
        super().__init__()
        self.online = online
        self.is_online_calls = 0
        self.listeners = []
        self.http_errors = []
        self.timeouts = []

    def IsOnline(self):
        self.is_online_calls += 1
        return self.online

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        self.http_errors.append((tolm_implementation_type, http_code))

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        self.timeouts.append(tolm_implementation_type)

    def ListenForNetworkStatusChange(self, callback):
        self.listeners.append(callback)
        callback(self.online)

    def change(self, online):
        self.online = online
        for listener in self.listeners:
            listener(online)


class Metrics(MetricsDelegate):
    def __init__(self):
        super().__init__()
        self.ids = []

    def RecordAssertionId(self, id):
        self.ids.append(id)


class Recorder:
    """The three Start callbacks, recording what they receive."""

    def __init__(self):
        self.connections = []
        self.notifications = []
        self.failures = []

    def on_connection(self, status, auth_data):
        self.connections.append((status, auth_data))

    def on_notification(self, topic, change_log):
        self.notifications.append((topic, change_log))

    def on_failure(self, status):
        self.failures.append(status)


def make_options():
    options = PushNotificationManagerOptions()
    options.wendle_stream_base_uri = STREAM
    options.exponential_backoff_start_ms = 1000
    options.exponential_backoff_limit_ms = 60000
    options.exponential_backoff_multiplier = 2
    return options


class Host:
    def __init__(self, online=True):
        self.executor = Executor()
        self.client = Client()
        self.network = Network(online)
        self.metrics = Metrics()
        self.options = make_options()
        self.calls = Recorder()

    def manager(self):
        return PushNotificationManager(self.options, self.network, self.metrics, self.executor,
                                       self.client)

    def start(self, manager, auth_data=None, max_retries=-1):
        manager.Start(TolmAuthData() if auth_data is None else auth_data, max_retries,
                      self.calls.on_connection, self.calls.on_notification,
                      self.calls.on_failure)

    def register(self, token="tok:1/2"):
        """Answers the subscribe request with `token`; returns the bind request."""
        subscribe = self.client.take("/wendle/connect/subscribe")
        subscribe.reply(200, json.dumps({"token": token}).encode())
        return self.client.take("/wendle/connect/bind")

    def connect(self, manager, token="tok:1/2"):
        """Starts `manager` from empty auth data up to an open stream."""
        self.start(manager)
        bind = self.register(token)
        bind.delegate.OnResponseCodeReceived(200)
        return bind


@pytest.fixture
def host():
    return Host()


def frame(message_id="m1", topic=b"/topics/t", version="41"):
    """One stream frame carrying one data message; `topic` is raw bytes."""
    value = (b'[[0,[{"message_id":' + json.dumps(message_id).encode() + b',"from":"' + topic +
             b'","data":{"version":' + json.dumps(version).encode() + b'}}]]]')
    return str(len(value)).encode() + b"\n" + value


def deliver(host, bind, **message):
    """Streams one message and acknowledges it; returns the ack request."""
    bind.delegate.OnResponseDataChunkReceived(frame(**message))
    ack = host.client.take("/wendle/connect/ack")
    ack.reply(200)
    return ack


def refcounts(*objects):
    return [sys.getrefcount(o) - 1 for o in objects]


# ---- Options -------------------------------------------------------------------

def test_new_options_hold_the_defaults():
    options = PushNotificationManagerOptions()
    assert options.tolm_implementation_type == TolmImplementationType.WENDLE_STREAM
    assert isinstance(options.tolm_implementation_type, TolmImplementationType)
    assert options.tolm_web_api_key == "" and options.app_identifier == ""
    for name in ("wendle_stream_base_uri", "wendle_connection_base_uri",
                 "device_checkin_base_uri", "device_registration_base_uri", "pirou_base_uri"):
        assert getattr(options, name).startswith("https://"), name
    integers = {"tolm_token_ttl_secs": 604800, "wendle_stream_max_idle_secs": 60,
                "wendle_connection_max_idle_secs": 60, "exponential_backoff_start_ms": 0,
                "exponential_backoff_limit_ms": 0, "exponential_backoff_multiplier": 0}
    for name, value in integers.items():
        assert getattr(options, name) == value and type(getattr(options, name)) is int, name
    assert not hasattr(options, "tolm_authorized_entity")


@pytest.mark.parametrize("value", ["app-ü", b"app-\xc3\xbc"])
def test_string_fields_take_text_or_bytes_and_read_as_text(value):
    options = PushNotificationManagerOptions()
    options.app_identifier = value
    assert options.app_identifier == "app-ü"


@pytest.mark.parametrize("name,value", [
    ("tolm_implementation_type", 2),
    ("tolm_implementation_type", None),
    ("exponential_backoff_multiplier", 1.5),
    ("tolm_token_ttl_secs", "60"),
    ("tolm_web_api_key", 5),
    ("exponential_backoff_start_ms", 2 ** 63),
])
def test_fields_refuse_other_types(name, value):
    options = PushNotificationManagerOptions()
    before = getattr(options, name)
    with pytest.raises(TypeError):
        setattr(options, name, value)
    assert getattr(options, name) == before


def test_fields_take_their_own_types():
    options = PushNotificationManagerOptions()
    view = options.tolm_implementation_type
    options.tolm_implementation_type = TolmImplementationType.WENDLE_CONNECTION
    # The value read refers to the record's own field and keeps the record.
    del options
    gc.collect()
    assert view == TolmImplementationType.WENDLE_CONNECTION
    options = PushNotificationManagerOptions()
    options.tolm_implementation_type = TolmImplementationType.WENDLE_CONNECTION
    options.exponential_backoff_multiplier = 2
    options.exponential_backoff_limit_ms = -(2 ** 63)
    assert options.tolm_implementation_type == TolmImplementationType.WENDLE_CONNECTION
    assert options.exponential_backoff_multiplier == 2
    assert options.exponential_backoff_limit_ms == -(2 ** 63)


def test_module_class_and_method_texts():
    assert pnm.__doc__ == "push_notification_manager bindings."
    assert PushNotificationManagerOptions.__doc__ == "Push notification manager options."
    assert PushNotificationManager.__doc__ == "Push notification manager."
    assert PushNotificationManager.__module__ == "kobal.invalidations.push_notification_manager"
    docs = {
        "__init__": "Constructor.",
        "Start": "Starts push notification manager.",
        "Restart": "Restarts a running push manager forcing a re-request of WENDLE token.",
        "SubscribeToMyVessa": "Listens to changes for the user's My Vessa.",
        "PurgeAuthData": "Purges TOLM auth data from WENDLE servers.  Note it will disconnect "
                         "if manager is currently connected.",
    }
    for name, doc in docs.items():
        assert getattr(PushNotificationManager, name).__doc__.rstrip().endswith(doc), name
    assert ("Start(self: kobal.invalidations.push_notification_manager.PushNotificationManager, "
            "auth_data: kobal.invalidations.tolm.TolmAuthData, max_retries: int"
            in PushNotificationManager.Start.__doc__)
    assert not hasattr(PushNotificationManager, "SubscribeToTeamVessa")
    assert not hasattr(PushNotificationManager, "UnsubscribeFromTeamVessa")


# ---- Construction ----------------------------------------------------------------

def test_construction_asks_the_network_and_registers(host):
    manager = host.manager()
    assert host.network.is_online_calls == 1
    assert len(host.network.listeners) == 1
    assert host.metrics.ids == []
    assert host.client.exchanges == [] and host.executor.tasks == []
    del manager


# Options that cannot pace retries would hammer the service: the manager
# refuses them, naming the field, before anything runs. Only a start or a
# limit of 0 or less cannot pace.
@pytest.mark.parametrize("start,limit,multiplier,field", [
    (0, 0, 0, "exponential_backoff_start_ms"),
    (-5, 1000, 2, "exponential_backoff_start_ms"),
    (1000, 0, 2, "exponential_backoff_limit_ms"),
    (1000, -60000, 2, "exponential_backoff_limit_ms"),
])
def test_options_that_cannot_pace_are_refused(host, start, limit, multiplier, field):
    (host.options.exponential_backoff_start_ms, host.options.exponential_backoff_limit_ms,
     host.options.exponential_backoff_multiplier) = (start, limit, multiplier)
    with pytest.raises(ValueError, match="^" + field):
        host.manager()
    assert host.network.is_online_calls == 0 and host.network.listeners == []
    assert host.metrics.ids == []


# Every other setting paces: a limit below the start, and a multiplier below
# 1, are taken. A multiplier left at 0 is still reported as unset.
@pytest.mark.parametrize("start,limit,multiplier,reported", [
    (1, 1, 1, []), (1000, 1000, 1, []), (1, 2 ** 62, 9, []),
    (1500, 400, 2, []), (1000, 999, 2, []), (1000, 60000, -2, []),
    (1000, 60000, 0, [0x504e0005]),
])
def test_options_that_pace_are_taken(host, start, limit, multiplier, reported):
    (host.options.exponential_backoff_start_ms, host.options.exponential_backoff_limit_ms,
     host.options.exponential_backoff_multiplier) = (start, limit, multiplier)
    manager = host.manager()
    assert host.metrics.ids == reported
    host.start(manager)
    assert host.client.take("/wendle/connect/subscribe")


# A limit below the start: the first retry waits the start, later ones the
# limit.
def test_limit_below_the_start_paces_at_the_start_then_the_limit(host):
    host.options.exponential_backoff_start_ms = 1500
    host.options.exponential_backoff_limit_ms = 400
    manager = host.manager()
    host.start(manager)
    delays = []
    for _ in range(4):
        host.client.take("/wendle/connect/subscribe").reply(500)
        assert len(host.executor.tasks) == 1
        delays.append(host.executor.tasks[0][0])
        host.executor.run_pending()
    assert delays == [1500, 400, 400, 400]
    assert host.calls.failures == []
    del manager


# None for the options or a delegate, which the native constructor would use
# at once: a TypeError naming the parameter, before native code runs.
@pytest.mark.parametrize("missing,name", [(0, "options"), (1, "network_delegate"),
                                          (2, "metrics_delegate"), (3, "task_executor"),
                                          (4, "http_client")])
def test_none_for_options_or_a_delegate_is_refused_before_native_code(host, missing, name):
    args = [host.options, host.network, host.metrics, host.executor, host.client]
    args[missing] = None
    with pytest.raises(TypeError) as raised:
        PushNotificationManager(*args)
    assert name in str(raised.value)
    if missing == 0:
        assert "PushNotificationManagerOptions" in str(raised.value)
    assert host.network.is_online_calls == 0 and host.network.listeners == []


class WithoutIsOnline(NetworkDelegate):
    def ListenForNetworkStatusChange(self, callback):
        callback(True)


class WithoutListen(NetworkDelegate):
    def IsOnline(self):
        return True


@pytest.mark.parametrize("cls,missing", [(WithoutIsOnline, "IsOnline"),
                                         (WithoutListen, "ListenForNetworkStatusChange")])
def test_network_delegate_without_a_method_fails_construction(host, cls, missing):
    host.network = cls()
    with pytest.raises(RuntimeError) as error:
        host.manager()
    assert str(error.value) == 'Tried to call pure virtual function "NetworkDelegate::%s"' % missing


def test_raising_network_delegate_fails_construction_with_its_error(host):
    class Raising(Network):
        def ListenForNetworkStatusChange(self, callback):
            raise KeyError("no network service")
    host.network = Raising()
    with pytest.raises(KeyError, match="no network service"):
        host.manager()


# ---- The main road -------------------------------------------------------------

def test_start_registers_connects_and_delivers_a_notification(host):
    manager = host.manager()
    host.start(manager)
    subscribe = host.client.take("/wendle/connect/subscribe")
    assert subscribe.request.http_method == HttpMethod.POST
    assert subscribe.request.headers == [("Content-Type", "application/x-www-form-urlencoded")]
    assert subscribe.body() == ("authorized_entity=%s&ttl=604800" % ENTITY).encode()
    subscribe.reply(201, b'{"token": "tok:1/2"}')

    bind = host.client.take("/wendle/connect/bind")
    assert bind.request.http_method == HttpMethod.GET
    assert bind.request.url == STREAM + "/wendle/connect/bind?token=tok%3A1%2F2"
    assert bind.request.max_idle_seconds == 60
    assert bind.delegate.IsOnline() is True
    assert host.calls.connections == []
    bind.delegate.OnResponseCodeReceived(200)
    [(status, auth_data)] = host.calls.connections
    assert type(status) is Status and status == Status.SUCCESS
    assert type(auth_data) is TolmAuthData
    assert auth_data.token.value() == "tok:1/2"
    assert auth_data.credentials.SerializeAsString() == b""

    bind.delegate.OnResponseDataChunkReceived(frame("m1", b"/topics/t", "41"))
    ack = host.client.take("/wendle/connect/ack")
    assert ack.body() == b"{'token': 'tok:1/2',message_id: 'm1'}"
    assert host.calls.notifications == []
    ack.reply(200)
    assert host.calls.notifications == [("/topics/t", 42)]
    assert type(host.calls.notifications[0][0]) is str
    assert type(host.calls.notifications[0][1]) is int
    assert host.calls.failures == []


def test_a_request_completed_twice_delivers_once(host):
    manager = host.manager()
    bind = host.connect(manager)
    ack = deliver(host, bind)
    # The host's HTTP layer goes on after completing the acknowledgement.
    ack.delegate.OnResponseComplete(Status.SUCCESS)
    ack.delegate.OnResponseCodeReceived(200)
    assert host.calls.notifications == [("/topics/t", 42)]
    bind.delegate.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR)
    bind.delegate.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR)
    bind.delegate.OnResponseDataChunkReceived(frame("m2"))
    assert host.client.exchanges == [] and len(host.executor.tasks) == 1
    assert host.calls.notifications == [("/topics/t", 42)]


def test_restart_ends_the_connection_and_registers_again(host):
    manager = host.manager()
    bind = host.connect(manager, token="old")
    manager.Restart()
    assert bind.delegate.ShouldCancelRequest() is True
    assert host.client.exchanges == []
    bind.delegate.OnResponseComplete(Status.CANCELLED)  # the host ends the stream
    bind = host.register("new")
    bind.delegate.OnResponseCodeReceived(200)
    assert [auth.token.value() for _, auth in host.calls.connections] == ["old", "new"]
    assert host.calls.failures == []


def test_stored_auth_data_is_reused_and_compares_equal(host):
    manager = host.manager()
    host.connect(manager, token="tok-7")
    [(_, issued)] = host.calls.connections
    del manager
    gc.collect()
    # A copy the host owns: valid and unchanged after the manager is gone.
    assert issued.token.value() == "tok-7"

    stored = (issued.credentials.SerializeAsString(), issued.token.SerializeAsString())
    restored = TolmAuthData()
    restored.credentials.ParseFromString(stored[0])
    restored.token.ParseFromString(stored[1])
    assert restored == issued and not restored != issued

    again = Host()
    manager = again.manager()
    again.start(manager, restored)
    bind = again.client.take("/wendle/connect/bind")  # no new registration
    assert bind.request.url.endswith("?token=tok-7")
    bind.delegate.OnResponseCodeReceived(200)
    [(status, auth_data)] = again.calls.connections
    assert status == Status.SUCCESS and auth_data == restored and auth_data is not restored


def test_failure_callback_after_the_retry_limit(host):
    manager = host.manager()
    host.start(manager, max_retries=0)
    host.client.take("/wendle/connect/subscribe").reply(500, b"busy")
    assert host.calls.failures == [Status.INVALID_ARGUMENT]
    assert host.client.exchanges == []


def test_status_without_a_member_reaches_the_host_as_status(host):
    manager = host.manager()
    host.start(manager, max_retries=0)
    host.client.take("/wendle/connect/subscribe").reply(200, status=Status(3))
    [status] = host.calls.failures
    assert type(status) is Status and int(status) == 3


def test_refused_connection_reaches_the_connection_callback_with_its_auth_data(host):
    manager = host.manager()
    host.start(manager)
    bind = host.register("tok-9")
    bind.delegate.OnResponseCodeReceived(401)
    assert host.network.http_errors == [(TolmImplementationType.WENDLE_STREAM, 401)]
    assert type(host.network.http_errors[0][1]) is int
    bind.delegate.OnResponseComplete(Status.SUCCESS)
    [(status, auth_data)] = host.calls.connections
    assert status == Status.AUTH_ERROR and auth_data.token.value() == "tok-9"


def test_connection_timeout_is_reported_to_the_network_delegate(host):
    manager = host.manager()
    bind = host.connect(manager)
    bind.delegate.OnResponseComplete(Status.TIMEOUT_EXCEEDED)
    assert host.network.timeouts == [TolmImplementationType.WENDLE_STREAM]
    assert type(host.network.timeouts[0]) is TolmImplementationType


def test_network_callable_leads_into_the_manager(host):
    host.network.online = False
    manager = host.manager()
    # Offline, Start still sends the registration.
    host.start(manager)
    # Offline: the failed registration waits for connectivity, not for a timer.
    host.client.take("/wendle/connect/subscribe").reply(
        0, status=Status.UNAVAILABLE_WHILE_OFFLINE)
    assert host.client.exchanges == [] and host.executor.tasks == []
    host.network.change(1)  # any true value counts
    host.executor.run_pending()
    assert host.client.take("/wendle/connect/subscribe")
    # The network delegate was asked once, as the manager was built: the
    # callable told the rest.
    assert host.network.is_online_calls == 1


def test_network_callable_refuses_values_without_truth(host):
    manager = host.manager()
    [listener] = host.network.listeners
    with pytest.raises(TypeError):
        listener("online")
    listener(None)  # offline
    del manager


def test_network_callable_kept_after_the_manager_is_dropped_does_nothing(host):
    manager = host.manager()
    host.start(manager)
    subscribe = host.client.take("/wendle/connect/subscribe")
    del manager
    gc.collect()
    host.network.change(False)
    host.network.change(True)
    subscribe.reply(200, b'{"token": "late"}')
    assert host.client.exchanges == [] and host.calls.connections == []


def test_subscription_and_purge_report_through_their_callbacks(host):
    manager = host.manager()
    results = []
    manager.SubscribeToMyVessa(access_token="access", subscriber_token=b"subscriber",
                               callback=results.append)
    assert host.executor.tasks  # waits for its turn on the executor
    assert results == []
    # A purge cancels the waiting subscription, then reports its own result
    # (the stream transport has nothing to remove).
    manager.PurgeAuthData(TolmAuthData(), -1, results.append)
    assert results == [Status.CANCELLED, Status.SUCCESS]
    host.executor.run_pending()
    assert host.client.exchanges == [] and len(results) == 2


def test_none_auth_data_is_refused_and_starts_nothing(host):
    manager = host.manager()
    with pytest.raises(TypeError, match="auth_data.*TolmAuthData"):
        manager.Start(None, -1, host.calls.on_connection, host.calls.on_notification,
                      host.calls.on_failure)
    with pytest.raises(TypeError, match="auth_data.*TolmAuthData"):
        manager.PurgeAuthData(None, -1, host.calls.on_failure)
    with pytest.raises(TypeError):
        manager.Start(TolmAuthData(), 1.0, host.calls.on_connection, host.calls.on_notification,
                      host.calls.on_failure)
    with pytest.raises(TypeError):
        manager.Start(TolmAuthData(), -1, host.calls.on_connection, "not callable",
                      host.calls.on_failure)
    assert host.client.exchanges == [] and host.calls.failures == []


# A wrong value for an option names the option it was meant for.
@pytest.mark.parametrize("name,value", [
    ("tolm_implementation_type", 2), ("tolm_implementation_type", None),
    ("tolm_token_ttl_secs", "60"), ("exponential_backoff_multiplier", 1.5),
    ("tolm_web_api_key", 5), ("pirou_base_uri", None),
])
def test_option_setters_name_the_option(name, value):
    with pytest.raises(TypeError, match="^" + name + ": "):
        setattr(PushNotificationManagerOptions(), name, value)


# Restart of a manager never started is refused at the call; the manager is
# unharmed and no error surfaces later from another call.
def test_restart_before_start_is_refused_at_the_call(host):
    manager = host.manager()
    with pytest.raises(RuntimeError, match="Restart.*before.*Start"):
        manager.Restart()
    assert host.client.exchanges == [] and host.executor.tasks == []
    bind = host.connect(manager)
    deliver(host, bind)
    assert host.calls.notifications == [("/topics/t", 42)]
    manager.Restart()
    assert bind.delegate.ShouldCancelRequest() is True
    bind.delegate.OnResponseComplete(Status.CANCELLED)
    assert host.client.take("/wendle/connect/subscribe")
    assert host.calls.failures == []


# ---- Faults ----------------------------------------------------------------------

# None for a callback that native code will call later is refused at the call,
# naming the parameter, before the manager does anything; the manager is
# unharmed.
@pytest.mark.parametrize("call,parameter", [
    (lambda m, c: m.Start(TolmAuthData(), 0, None, c.on_notification, c.on_failure),
     "on_connection_callback"),
    (lambda m, c: m.Start(TolmAuthData(), 0, c.on_connection, None, c.on_failure),
     "notification_callback"),
    (lambda m, c: m.Start(TolmAuthData(), 0, c.on_connection, c.on_notification, None),
     "failure_callback"),
    (lambda m, c: m.SubscribeToMyVessa("access", "subscriber", None), "callback"),
    (lambda m, c: m.PurgeAuthData(TolmAuthData(), -1, None), "callback"),
])
def test_none_for_a_callback_is_refused_naming_it(host, call, parameter):
    manager = host.manager()
    with pytest.raises(RuntimeError, match="^" + parameter + " must be callable, not None$") \
            as raised:
        call(manager, host.calls)
    assert isinstance(raised.value, TypeError)
    assert host.client.exchanges == [] and host.executor.tasks == []
    with pytest.raises(RuntimeError, match="Restart.*before.*Start"):
        manager.Restart()
    bind = host.connect(manager)
    deliver(host, bind)
    assert host.calls.notifications == [("/topics/t", 42)]


@pytest.mark.parametrize("raw", [b"/topics/\xff\xfe", b"/topics/caf\xc3", b"/topics/\xed\xa0\x80"])
def test_topic_that_is_not_utf8_is_delivered_with_escapes(host, raw, unraisable):
    manager = host.manager()
    bind = host.connect(manager)
    with unraisable.capture() as reports:
        deliver(host, bind, message_id="m1", topic=raw, version="6")
    [(topic, change_log)] = host.calls.notifications
    assert type(topic) is str and change_log == 7
    assert topic.encode("utf-8", "surrogateescape") == raw
    # The stream goes on.
    deliver(host, bind, message_id="m2", topic="/topics/ü".encode(), version="7")
    assert host.calls.notifications[1] == ("/topics/ü", 8)
    assert reports == []


def test_host_errors_reach_the_host_call_that_delivered_them(host):
    manager = host.manager()
    raising = Recorder()

    def on_connection(status, auth_data):
        raising.on_connection(status, auth_data)
        raise ZeroDivisionError("connection")

    def on_notification(topic, change_log):
        raising.on_notification(topic, change_log)
        raise LookupError("notification")

    manager.Start(TolmAuthData(), -1, on_connection, on_notification, raising.on_failure)
    bind = host.register()
    with pytest.raises(ZeroDivisionError, match="connection"):
        bind.delegate.OnResponseCodeReceived(200)
    bind.delegate.OnResponseDataChunkReceived(frame("m1"))
    ack = host.client.take("/wendle/connect/ack")
    with pytest.raises(LookupError, match="notification"):
        ack.reply(200)
    assert raising.notifications == [("/topics/t", 42)]
    # The stream is still served after both errors.
    bind.delegate.OnResponseDataChunkReceived(frame("m2", version="50"))
    with pytest.raises(LookupError):
        host.client.take("/wendle/connect/ack").reply(200)
    assert raising.notifications[-1] == ("/topics/t", 51)


def test_host_errors_on_a_native_thread_are_reported_and_work_goes_on(host, unraisable):
    manager = host.manager()

    def on_connection(status, auth_data):
        host.calls.connections.append((status, auth_data))
        raise ZeroDivisionError("connection")

    def on_notification(topic, change_log):
        host.calls.notifications.append((topic, change_log))
        raise LookupError("notification")

    manager.Start(TolmAuthData(), -1, on_connection, on_notification, host.calls.on_failure)
    bind = host.register()
    with unraisable.capture() as reports:
        # The host's HTTP layer reports from threads that never ran Python.
        hooks.response_code(bind.delegate, 200, native_thread=True)
        hooks.data_chunks(bind.delegate, [frame("m1", b"/topics/\xff")], native_thread=True)
        ack = host.client.take("/wendle/connect/ack")
        hooks.response_code(ack.delegate, 200, native_thread=True)
        hooks.complete(ack.delegate, int(Status.SUCCESS), native_thread=True)
    assert [status for status, _ in host.calls.connections] == [Status.SUCCESS]
    assert host.calls.notifications == [("/topics/\udcff", 42)]
    assert [(kind, text) for kind, text, _ in reports] == [(ZeroDivisionError, "connection"),
                                                          (LookupError, "notification")]


def test_network_delegate_errors_on_a_native_thread_are_reported(host, unraisable):
    manager = host.manager()
    bind = host.connect(manager)

    def broken():
        raise OSError("no route")
    host.network.IsOnline = broken
    with unraisable.capture() as reports:
        # Answered as online, so that the request goes out and fails by
        # itself; the error goes to the unraisable hook.
        assert hooks.is_online(bind.delegate, native_thread=True) is True
    assert [(kind, text) for kind, text, _ in reports] == [(OSError, "no route")]
    with pytest.raises(OSError):
        bind.delegate.IsOnline()


# ---- Reference counts --------------------------------------------------------------

def test_dropping_the_manager_releases_callbacks_and_keeps_no_delegate(host):
    def on_connection(status, auth_data):
        pass

    def on_notification(topic, change_log):
        pass

    def on_failure(status):
        pass

    callbacks = (on_connection, on_notification, on_failure)
    delegates = (host.network, host.metrics, host.executor, host.client, host.options)
    callbacks_before = refcounts(*callbacks)
    delegates_before = refcounts(*delegates)
    manager = host.manager()
    manager.Start(TolmAuthData(), -1, *callbacks)
    held = refcounts(*callbacks)
    assert held == [n + 1 for n in callbacks_before]
    host.client.exchanges.clear()
    del manager
    gc.collect()
    after = refcounts(*callbacks)
    assert after == callbacks_before
    after = refcounts(*delegates)
    assert after == delegates_before


class OwnedNetwork(Network):
    def __init__(self, owner):
        super().__init__()
        self.owner = owner


class OwnedClient(Client):
    def __init__(self, owner):
        super().__init__()
        self.owner = owner


class OwningHost:
    """The usual host: it owns the manager and its delegates, and the
    delegates refer back to it."""

    def __init__(self):
        self.calls = Recorder()
        self.network = OwnedNetwork(self)
        self.metrics = Metrics()
        self.executor = Executor()
        self.client = OwnedClient(self)
        self.manager = PushNotificationManager(make_options(), self.network, self.metrics,
                                               self.executor, self.client)


def assert_collected(make_host, shape):
    """A host made by `make_host` and put in `shape` is freed with its manager
    and delegates once the host stops its requests and network reports and
    lets go of it."""
    owner = make_host()
    shape(owner)
    owner.client.exchanges.clear()
    owner.network.listeners.clear()
    watched = [weakref.ref(o) for o in (owner.manager, owner.network, owner.client, owner)]
    del owner
    gc.collect()
    assert [w() for w in watched] == [None] * len(watched)


def start_own(owner):
    owner.manager.Start(TolmAuthData(), -1, owner.calls.on_connection,
                        owner.calls.on_notification, owner.calls.on_failure)
    owner.client.take("/wendle/connect/subscribe").reply(200, b'{"token": "t"}')


@pytest.mark.parametrize("shape", [lambda owner: None, start_own], ids=["unstarted", "started"])
def test_host_whose_delegates_refer_back_to_it_is_collected(shape):
    assert_collected(OwningHost, shape)


# Delegates given as temporaries live as long as the manager, held where host
# code cannot reach them: clearing what it can reach leaves the manager whole.
@pytest.mark.parametrize("clear", [
    lambda m: None,
    lambda m: delattr(m, "_kobal_delegates"),
    lambda m: vars(m).clear(),
    lambda m: m.__dict__.clear(),
])
def test_delegates_given_as_temporaries_live_as_long_as_the_manager(clear):
    sent = []

    class SendingClient(Client):
        def Execute(self, request_context, delegate):
            sent.append((request_context.url, delegate))

    manager = PushNotificationManager(make_options(), Network(), Metrics(), Executor(),
                                      SendingClient())
    with contextlib.suppress(AttributeError, TypeError):
        clear(manager)
    gc.collect()
    calls = Recorder()
    manager.Start(TolmAuthData(), -1, calls.on_connection, calls.on_notification,
                  calls.on_failure)
    [(url, subscribe)] = sent
    assert url == STREAM + "/wendle/connect/subscribe"
    # A failed request asks the network delegate and posts a retry to the
    # executor, both of them temporaries too.
    assert subscribe.IsOnline() is True
    subscribe.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR)
    del manager
    gc.collect()


class SelfServingHost(OwningHost):
    """A host that hands its own bound methods to the manager, as the demo
    host does."""

    def __init__(self):
        super().__init__()
        self.results = []

    def on_connection(self, status, auth_data):
        self.results.append(status)

    def on_notification(self, topic, change_log):
        self.results.append(topic)

    def on_status(self, status):
        self.results.append(status)


def connect_own(owner):
    owner.manager.Start(TolmAuthData(), -1, owner.on_connection, owner.on_notification,
                        owner.on_status)
    owner.client.take("/wendle/connect/subscribe").reply(200, b'{"token": "t"}')
    bind = owner.client.take("/wendle/connect/bind")
    bind.delegate.OnResponseCodeReceived(200)
    return bind


def pending_subscription(owner):
    owner.manager.SubscribeToMyVessa("access", "subscriber", owner.on_status)
    assert owner.executor.tasks and owner.results == []


def pending_purge(owner):
    connect_own(owner)
    owner.manager.PurgeAuthData(TolmAuthData(), -1, owner.on_status)
    assert owner.results == [Status.SUCCESS]  # the connection; the purge waits for its end


# The collector sees the host objects behind the Start callbacks and behind a
# purge or subscription still pending: a host that lets go is freed.
@pytest.mark.parametrize("shape", [connect_own, pending_subscription, pending_purge])
def test_host_whose_own_methods_are_callbacks_is_collected(shape):
    assert_collected(SelfServingHost, shape)


# A drop made inside a call into the host that is itself inside the host's
# own call on the manager takes effect when that call returns. What the
# manager handed out meanwhile reaches the host no more once it is gone.
def test_drop_inside_the_hosts_own_call_takes_effect_when_it_returns():
    held = {}
    late = []

    class DroppingClient(Client):
        def Execute(self, request_context, delegate):
            super().Execute(request_context, delegate)
            if held:
                late.append("dropped")
            held.clear()

    host = Host()
    host.client = DroppingClient()
    held["manager"] = host.manager()
    watched = weakref.ref(held["manager"])
    host.start(held["manager"])
    assert watched() is None and held == {}
    [subscribe] = host.client.exchanges
    subscribe.reply(200, b'{"token": "t"}')
    subscribe.delegate.OnResponseComplete(Status.SUCCESS)
    host.executor.run_pending()
    host.network.change(False)
    host.network.change(True)
    assert late == ["dropped"]
    assert len(host.client.exchanges) == 1 and host.executor.tasks == []
    assert host.calls.connections == [] and host.calls.failures == []


@pytest.mark.parametrize("host_keeps_delegates", [True, False])
def test_host_may_drop_the_manager_inside_a_report(host_keeps_delegates):
    held = {}

    class Dropping(Network):
        def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
            super().RecordBrascoConnectionTimeout(tolm_implementation_type)
            # The report comes between steps, after the step that timed out
            # scheduled its retry: the host's shutdown stops that, then drops.
            self.listeners.clear()
            if host.executor is not None:
                host.executor.tasks.clear()
            held.clear()

    host = Host()
    host.network = Dropping()
    network = weakref.ref(host.network)
    held["manager"] = host.manager()
    bind = host.connect(held["manager"])
    watched = weakref.ref(held["manager"])
    if not host_keeps_delegates:
        host.network = host.metrics = host.executor = host.client = None
    bind.delegate.OnResponseComplete(Status.TIMEOUT_EXCEEDED)
    assert watched() is None
    assert (network() is None) == (not host_keeps_delegates)
    if host_keeps_delegates:
        assert host.network.timeouts == [TolmImplementationType.WENDLE_STREAM]
        assert host.client.exchanges == [] and host.executor.tasks == []
    # The connection callback came first, in the same step as the timeout.
    assert [status for status, _ in host.calls.connections] == [
        Status.SUCCESS, Status.TIMEOUT_EXCEEDED]
    assert host.calls.failures == []


def test_reports_queued_for_a_dropped_manager_are_dropped():
    # The timeout's report waits for the end of the host's call; the host
    # drops the manager in the connection callback of the same step, so the
    # report never reaches its network delegate, which the host still has.
    host = Host()
    held = {"manager": host.manager()}
    record = host.calls.on_connection

    def on_connection(status, auth_data):
        record(status, auth_data)
        if status == Status.TIMEOUT_EXCEEDED:
            host.network.listeners.clear()
            host.executor.tasks.clear()
            held.clear()

    host.calls.on_connection = on_connection
    bind = host.connect(held["manager"])
    bind.delegate.OnResponseComplete(Status.TIMEOUT_EXCEEDED)
    assert held == {}
    assert [status for status, _ in host.calls.connections] == [
        Status.SUCCESS, Status.TIMEOUT_EXCEEDED]
    assert host.network.timeouts == []


def test_no_reference_is_kept_per_delivery(host):
    manager = host.manager()
    bind = host.connect(manager)
    deliver(host, bind, message_id="warm-up")
    watched = (host.calls.on_notification.__func__, host.calls, bind.delegate, manager)
    before = refcounts(*watched)
    for i in range(50):
        deliver(host, bind, message_id="m%d" % i, version=str(i))
    gc.collect()
    after = refcounts(*watched)
    assert after == before
    assert len(host.calls.notifications) == 51
    # What the host received is owned by the host alone.
    [(_, auth_data)] = host.calls.connections
    received = weakref.ref(auth_data)
    del auth_data
    host.calls.connections.clear()
    assert received() is None

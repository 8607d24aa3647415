"""A host written from the README alone on threads and http.client, without
asyncio: one thread runs the manager (its calls, scheduled closures and every
delegate call), and each request's I/O runs on a thread of its own. It must
receive every notification on both transports against the push service run
as the README says (`/usr/bin/python3 -m demo.push_service`), through a topic
subscription, a `Restart`, a `PurgeAuthData` and a second manager that reuses
the auth data its first run saved.

The host uses only what the README names: the five interfaces, the delegate
calls in order with chunks of at most 4096 bytes, no Accept-Encoding, the
cancel flags looked at after each call into kobal (no timer: the idle
limit is the socket's read timeout on the request's own thread), a total
timeout of 30 s for requests without an idle limit, the service's values for
app_identifier, tolm_web_api_key and the access token."""

import collections
import heapq
import http.client
import json
import queue
import re
import socket
import sys
import threading
import time
import urllib.parse

import pytest

import kobal
from children import Child, budget, where
from readme_recipes import readme_recipe

TaskExecutor = kobal.client.base.task_executor.TaskExecutor
HttpClient = kobal.client.common.http_client.HttpClient
MetricsDelegate = kobal.client.common.metrics_delegate.MetricsDelegate
InstrumentationProvider = kobal.client.base.instrumentation.InstrumentationProvider
Instrumentation = kobal.client.base.instrumentation.Instrumentation
Logger = kobal.client.base.logging.Logger
LogLevel = kobal.client.base.location.LogLevel
Status = kobal.client.proto.status_proto.Status
TolmImplementationType = kobal.client.proto.invalidations_proto.TolmImplementationType
TolmAuthData = kobal.invalidations.tolm.TolmAuthData
NetworkDelegate = kobal.invalidations.tolm.NetworkDelegate
PushNotificationManager = kobal.invalidations.push_notification_manager.PushNotificationManager
PushNotificationManagerOptions = \
    kobal.invalidations.push_notification_manager.PushNotificationManagerOptions

TRANSPORTS = ("stream", "connection")
CHUNK = 4096
TOTAL_TIMEOUT = 30.0     # for requests whose max_idle_seconds is -1

# The values the service run from the command line expects.
APP_IDENTIFIER = "org.vessa.demo"
API_KEY = "demo-api-key"
ACCESS_TOKEN = "demo-oauth-access-token"


class Lines(InstrumentationProvider):
    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.lines = []

    def Log(self, level, line):
        self.lines.append((int(level), bytes(line).decode("utf-8", "replace")))

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass

    def errors(self, since=0):
        return [line for level, line in self.lines[since:] if level >= int(LogLevel.kError)]


PROVIDER = Lines()
Instrumentation.Initialize(PROVIDER)


# The README's way to keep the auth data across runs, run as written there.
AUTH_DATA_RECIPE = {}
exec(readme_recipe("**Keeping the auth data across runs.**"), AUTH_DATA_RECIPE)
save_auth_data = AUTH_DATA_RECIPE["save_auth_data"]
load_auth_data = AUTH_DATA_RECIPE["load_auth_data"]
# The README's executor for a host that gives up on closures.
TIMER_RECIPE = {}
exec(readme_recipe("**An executor that gives up on a closure**"), TIMER_RECIPE)
TimerExecutor = TIMER_RECIPE["TimerExecutor"]
Logger.SetSeverity(LogLevel.kInfo)


class ManagerThread:
    """The one thread on which everything of kobal runs: a queue of calls
    from other threads and a heap of timed closures."""

    def __init__(self):
        self.calls = queue.Queue()
        self.timers = []          # (due, sequence, closure)
        self.sequence = 0
        self.after_each = lambda: None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def post(self, call):
        """Runs `call` on the manager's thread."""
        self.calls.put(call)

    def invoke(self, call):
        """Runs `call` on the manager's thread and returns its result."""
        done, box = threading.Event(), []

        def wrapped():
            try:
                box.append((True, call()))
            except BaseException as e:  # handed back to the caller
                box.append((False, e))
            done.set()
        self.post(wrapped)
        assert done.wait(budget(30)), "the manager's thread is stuck:\n" + where()
        ok, value = box[0]
        if not ok:
            raise value
        return value

    def schedule(self, delay_s, closure):
        self.sequence += 1
        heapq.heappush(self.timers, (time.monotonic() + delay_s, self.sequence, closure))

    def run(self):
        while True:
            wait = None   # nothing to do until a call or a timer is due
            if self.timers:
                wait = max(0.0, self.timers[0][0] - time.monotonic())
            try:
                call = self.calls.get(timeout=wait)
            except queue.Empty:
                call = None
            if call is StopIteration:
                return
            if call is not None:
                call()
            while self.timers and self.timers[0][0] <= time.monotonic():
                heapq.heappop(self.timers)[2]()
                self.after_each()
            if call is not None:
                self.after_each()

    def stop(self):
        self.post(StopIteration)
        self.thread.join(budget(5))


class Executor(TaskExecutor):
    def __init__(self, loop):
        TaskExecutor.__init__(self)
        self.loop = loop

    def ScheduleWork(self, delay_ms, location, closure):
        self.loop.schedule(delay_ms / 1000.0, closure)


class Exchange:
    def __init__(self, request, delegate):
        self.request, self.delegate = request, delegate
        self.done = False
        self.cancelled = False
        self.conn = None


class Http(HttpClient):
    """Each request on a thread of its own with http.client; its events go to
    the manager's thread, which hands them to the delegate. With
    `answer_inside`, a request without an idle limit (every one but the
    long-lived downstream request) is performed and answered whole inside
    Execute instead."""

    def __init__(self, loop, answer_inside=False):
        HttpClient.__init__(self)
        self.loop, self.answer_inside = loop, answer_inside
        self.open = set()
        self.threads = []

    def Execute(self, request, delegate):
        ex = Exchange(request, delegate)
        self.open.add(ex)
        body = None
        if request.has_body_data_sender:
            count, body = delegate.OnRequestDataRequested(request.request_body_size)
        if self.answer_inside and request.max_idle_seconds < 0:
            events = []
            self.perform(ex, body, events.append)
            for event in events:
                event()
            return
        thread = threading.Thread(target=self.perform, args=(ex, body, self.loop.post),
                                  daemon=True)
        self.threads.append(thread)
        thread.start()

    # On the I/O thread (or inside Execute): `post` hands each delegate call
    # to the manager's thread.
    def perform(self, ex, body, post):
        request = ex.request
        url = urllib.parse.urlsplit(request.url)
        idle = request.max_idle_seconds
        deadline = None if idle > 0 else time.monotonic() + TOTAL_TIMEOUT
        status = Status.SUCCESS
        try:
            ex.conn = conn = http.client.HTTPConnection(url.hostname, url.port,
                                                        timeout=idle if idle > 0 else TOTAL_TIMEOUT)
            path = url.path + ("?" + url.query if url.query else "")
            conn.putrequest(request.http_method.name, path, skip_accept_encoding=True)
            for name, value in request.headers:
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            response = conn.getresponse()
            post(lambda: self.deliver(ex, "OnResponseCodeReceived", response.status))
            for name, value in response.getheaders():
                post(lambda n=name, v=value: self.deliver(ex, "OnResponseHeaderReceived", n, v))
            while True:
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout()
                    conn.sock.settimeout(left)
                data = response.read1(CHUNK)
                if not data:
                    break
                post(lambda d=data: self.deliver(ex, "OnResponseDataChunkReceived", d))
        except socket.timeout:
            status = Status.TIMEOUT_EXCEEDED
        except Exception:
            # Refused, broken off, a URL it cannot use, or the socket closed
            # under a cancelled read.
            status = Status.NETWORK_TRANSPORT_ERROR
        finally:
            if ex.conn is not None:
                ex.conn.close()
        post(lambda: self.complete(ex, status))

    # On the manager's thread.
    def deliver(self, ex, method, *args):
        if not ex.done:
            getattr(ex.delegate, method)(*args)
            self.check_flags()

    def complete(self, ex, status):
        if ex.done:
            return
        ex.done = True
        self.open.discard(ex)
        delegate, ex.delegate = ex.delegate, None
        delegate.OnResponseComplete(status)
        self.check_flags()

    def check_flags(self):
        for ex in list(self.open):
            if not ex.done and ex.delegate.ShouldCancelRequest():
                ex.cancelled = True
                self.stop_io(ex)
                self.complete(ex, Status.CANCELLED)

    @staticmethod
    def stop_io(ex):
        sock = ex.conn.sock if ex.conn is not None else None
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        """Ends every exchange without telling its delegate."""
        for ex in list(self.open):
            ex.done = True
            ex.delegate = None
            self.stop_io(ex)
        self.open.clear()


class Network(NetworkDelegate):
    def __init__(self):
        NetworkDelegate.__init__(self)
        self.callbacks = []

    def IsOnline(self):
        return True

    def ListenForNetworkStatusChange(self, callback):
        self.callbacks.append(callback)
        callback(True)

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        pass

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        pass


class Metrics(MetricsDelegate):
    def __init__(self):
        MetricsDelegate.__init__(self)
        self.ids = []

    def RecordAssertionId(self, id):
        self.ids.append(id)


class ThreadHost:
    """Builds the manager on its own thread; every call into it goes there."""

    def __init__(self, base_url, transport, answer_inside=False, auth_path=None,
                 executor=Executor, http=Http):
        self.loop = ManagerThread()
        self.executor_class, self.http_class = executor, http
        self.connections, self.notifications, self.failures = [], [], []
        self.auth_data = None
        self.auth_path = auth_path   # where on_connection saves, as the README does
        self.changed = threading.Condition()
        self.loop.invoke(lambda: self.build(base_url, transport, answer_inside))

    def build(self, base_url, transport, answer_inside):
        self.http = self.http_class(self.loop, answer_inside)
        self.loop.after_each = self.http.check_flags
        self.executor = self.executor_class(self.loop)
        self.network, self.metrics = Network(), Metrics()
        options = PushNotificationManagerOptions()
        options.tolm_implementation_type = (TolmImplementationType.WENDLE_STREAM
                                            if transport == "stream"
                                            else TolmImplementationType.WENDLE_CONNECTION)
        options.exponential_backoff_start_ms = 100
        options.exponential_backoff_limit_ms = 2000
        options.exponential_backoff_multiplier = 2
        options.app_identifier = APP_IDENTIFIER
        options.tolm_web_api_key = API_KEY
        options.wendle_stream_base_uri = base_url + "/stream"
        options.wendle_connection_base_uri = base_url + "/conn"
        options.device_checkin_base_uri = base_url + "/checkin"
        options.device_registration_base_uri = base_url + "/reg"
        options.pirou_base_uri = base_url + "/pirou"
        self.manager = PushNotificationManager(options, self.network, self.metrics,
                                               self.executor, self.http)

    def call(self, name, *args):
        """Calls the manager on its thread, then looks at the cancel flags."""
        def go():
            getattr(self.manager, name)(*args)
            self.http.check_flags()
        self.loop.invoke(go)

    def record(self, what, value):
        with self.changed:
            what.append(value)
            self.changed.notify_all()

    def on_connection(self, status, auth_data):
        if status == Status.SUCCESS:
            self.auth_data = auth_data
            if self.auth_path is not None:
                save_auth_data(self.auth_path, auth_data)
        self.record(self.connections, int(status))

    def start(self, auth_data=None):
        self.call("Start", auth_data or TolmAuthData(), -1, self.on_connection,
                  lambda topic, change_log: self.record(self.notifications, (topic, change_log)),
                  lambda status: self.record(self.failures, int(status)))

    def wait_until(self, predicate, timeout):
        with self.changed:
            return self.changed.wait_for(predicate, timeout)

    def close(self):
        def shut():
            self.http.close()
            self.loop.timers.clear()
            if isinstance(self.executor, TimerExecutor):
                self.executor.cancel_all()
            self.network.callbacks.clear()
            self.manager = None
        self.loop.invoke(shut)
        self.loop.stop()
        for thread in self.http.threads:
            thread.join(budget(5))


class Service:
    """`python3 -m demo.push_service` in a process of its own."""

    def __init__(self):
        self.process = Child([sys.executable, "-m", "demo.push_service", "--keepalive", "0.5",
                              "--lifetime", str(budget(75))], what="the push service")
        line = self.process.wait_for_output(lambda out: "\n" in out, 10, "its address")
        self.base_url = re.search(r"http://\S+", line).group(0)
        self.address = urllib.parse.urlsplit(self.base_url).netloc
        self.version = 0

    def control(self, method, path):
        conn = http.client.HTTPConnection(self.address, timeout=budget(10))
        try:
            conn.request(method, path)
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def publish(self, count, topic="/topics/Vessa"):
        """Publishes `count` messages; returns what a host receives of them."""
        first = self.version + 1
        self.version += count
        self.control("POST", "/_control/publish?count=%d&topic=%s&first_version=%d"
                     % (count, urllib.parse.quote(topic), first))
        return [(topic, v + 1) for v in range(first, first + count)]

    def requests(self, endpoint):
        return self.control("GET", "/_control/stats")["requests"].get(endpoint, 0)

    def stop(self):
        self.process.stop(10)


@pytest.fixture
def service():
    svc = Service()
    try:
        yield svc
    finally:
        svc.stop()


REGISTER = {"stream": "subscribe", "connection": "checkin"}


def receive(host, svc, expected, count, topic="/topics/Vessa"):
    expected.extend(svc.publish(count, topic))
    assert host.wait_until(lambda: len(host.notifications) >= len(expected), budget(15)), \
        (len(host.notifications), len(expected), where())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_thread_host_written_from_the_readme(service, transport, tmp_path):
    before = len(PROVIDER.lines)
    auth_path = str(tmp_path / "auth_data.json")
    host = ThreadHost(service.base_url, transport, auth_path=auth_path)
    expected = []
    subscribed = []
    try:
        # The first run finds nothing saved: empty auth data registers.
        host.start(load_auth_data(auth_path))
        # The first subscription waits for the token bucket (about 11 s).
        asked = time.monotonic()
        host.call("SubscribeToMyVessa", ACCESS_TOKEN, "subscriber-1",
                  lambda status: host.record(subscribed, (int(status), time.monotonic())))
        receive(host, service, expected, 10)
        receive(host, service, expected, 10, "/topics/team-vessa-7")
        assert host.wait_until(lambda: subscribed, budget(20)), where()
        assert subscribed[0][0] == int(Status.SUCCESS)
        print("subscribed after %.2f s" % (subscribed[0][1] - asked))
        # Late by at most a loaded machine's delay.
        assert 9 <= subscribed[0][1] - asked <= 11 + budget(1), subscribed[0][1] - asked

        host.call("Restart")
        receive(host, service, expected, 5)

        # After a purge the manager stays away until the host restarts it.
        purged = []
        host.call("PurgeAuthData", host.auth_data, -1,
                  lambda status: host.record(purged, int(status)))
        assert host.wait_until(lambda: purged, budget(10)), where()
        assert purged == [int(Status.SUCCESS)]
        later = service.publish(3)
        time.sleep(1.0)
        assert len(host.notifications) == len(expected)
        expected.extend(later)
        host.call("Restart")
        receive(host, service, expected, 2)
        assert host.connections == [int(Status.SUCCESS)] * 3
        latest = host.auth_data
    finally:
        host.close()

    # A second run reuses the auth data its on_connection saved: it
    # registers nothing.
    saved = load_auth_data(auth_path)
    assert saved == latest and saved != TolmAuthData()
    registrations = service.requests(REGISTER[transport])
    second = ThreadHost(service.base_url, transport)
    try:
        second.start(saved)
        assert second.wait_until(lambda: second.connections, budget(10)), where()
        mine = service.publish(5)
        assert second.wait_until(lambda: len(second.notifications) >= 5, budget(15)), where()
    finally:
        second.close()
    assert service.requests(REGISTER[transport]) == registrations

    assert collections.Counter(host.notifications) == collections.Counter(expected)
    assert collections.Counter(second.notifications) == collections.Counter(mine)
    assert host.failures == second.failures == []
    assert host.metrics.ids == second.metrics.ids == []
    assert PROVIDER.errors(before) == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_answers_inside_execute(service, transport):
    """A host may perform a request and answer it whole inside Execute: kobal
    asks for the next acknowledgement from inside the previous one's
    completion, and nothing is lost."""
    before = len(PROVIDER.lines)
    host = ThreadHost(service.base_url, transport, answer_inside=True)
    expected = []
    try:
        host.start()
        receive(host, service, expected, 100)
    finally:
        host.close()
    assert collections.Counter(host.notifications) == collections.Counter(expected)
    assert host.failures == [] and host.metrics.ids == []
    assert PROVIDER.errors(before) == []


class Unreachable(Exception):
    """The host's first Execute failing."""


class FailingFirst(Http):
    def __init__(self, loop, answer_inside=False):
        super().__init__(loop, answer_inside)
        self.raised = False

    def Execute(self, request, delegate):
        if not self.raised:
            self.raised = True
            raise Unreachable(request.url)
        super().Execute(request, delegate)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_an_executor_that_gives_up_on_a_closure(service, transport):
    """The README's executor on timers, which gives up on every closure
    pending as the Start returns: the one that ends the registration whose
    Execute raised among them. It lets go of it on the manager's thread, so
    the registration ends there at once, is retried, and the host connects
    and receives what the service publishes, though its manager's thread
    calls into kobal only when a closure is due or a request has news."""
    before = len(PROVIDER.lines)
    host = ThreadHost(service.base_url, transport,
                      executor=lambda loop: TimerExecutor(loop.post), http=FailingFirst)
    expected = []

    def start_and_give_up():
        with pytest.raises(Unreachable):
            host.manager.Start(TolmAuthData(), -1, host.on_connection,
                               lambda topic, change_log: host.record(host.notifications,
                                                                     (topic, change_log)),
                               lambda status: host.record(host.failures, int(status)))
        host.executor.cancel_all()
        host.http.check_flags()

    try:
        host.loop.invoke(start_and_give_up)
        assert host.wait_until(lambda: host.connections, budget(15)), where()
        receive(host, service, expected, 5)
    finally:
        host.close()
    assert host.http.raised
    assert host.connections == [int(Status.SUCCESS)]
    assert collections.Counter(host.notifications) == collections.Counter(expected)
    assert host.failures == [] and host.metrics.ids == []
    # The registration that failed to go out ends, and is retried.
    lines = [line.split(" ", 2)[2] for line in PROVIDER.errors(before)]
    assert lines[-2:] == ["TOLM initialize failure: NETWORK_TRANSPORT_ERROR",
                          "TOLM failed with error NETWORK_TRANSPORT_ERROR, schedule retry"], lines
    assert all("NETWORK_TRANSPORT_ERROR" in line for line in lines), lines

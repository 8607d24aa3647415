"""A host of kobal on gevent, written as the README tells one to: every
call kobal makes into the host (Execute, ScheduleWork, on_notification)
hands its blocking work to a spawned greenlet and returns. Its requests go
out through gevent's monkey-patched sockets (http.client); a notification
makes the host fetch something over HTTP too.

usage: gevent_host.py spawned|blocking COUNT STREAM_SERVICE CONNECTION_SERVICE

Two managers, one per transport, each against its own push service (their
control API publishes). `blocking` makes the mistake the README warns of:
on_notification fetches inside the call, so its greenlet switches away
inside kobal while the other greenlets go on calling into kobal.

Prints one JSON object: per manager the notifications handed over (each
once), the repeats absorbed, the fetches made and every failure a call into
kobal raised into the host."""

from gevent import monkey

monkey.patch_all()

import http.client  # noqa: E402
import json  # noqa: E402
import socket  # noqa: E402
import sys  # noqa: E402
import urllib.parse  # noqa: E402

import gevent  # noqa: E402
import gevent.event  # noqa: E402

import kobal  # noqa: E402
from children import answer_with_greenlets, budget  # noqa: E402
from demo.repeats import RepeatFilter  # noqa: E402
from greenlet_shadow import clear_stack_shadow, clear_stack_shadow_on_switch  # noqa: E402
from host_parts import OnlineNetwork, QuietProvider  # noqa: E402

TaskExecutor = kobal.client.base.task_executor.TaskExecutor
HttpClient = kobal.client.common.http_client.HttpClient
MetricsDelegate = kobal.client.common.metrics_delegate.MetricsDelegate
Instrumentation = kobal.client.base.instrumentation.Instrumentation
Status = kobal.client.proto.status_proto.Status
TolmImplementationType = kobal.client.proto.invalidations_proto.TolmImplementationType
TolmAuthData = kobal.invalidations.tolm.TolmAuthData
PushNotificationManager = kobal.invalidations.push_notification_manager.PushNotificationManager
PushNotificationManagerOptions = \
    kobal.invalidations.push_notification_manager.PushNotificationManagerOptions

CHUNK = 4096
METHODS = ["GET", "POST", "PUT", "HEAD", "DELETE"]
SUCCESS, CANCELLED = Status.SUCCESS, Status.CANCELLED
TIMEOUT, TRANSPORT_ERROR = Status.TIMEOUT_EXCEEDED, Status.NETWORK_TRANSPORT_ERROR


def topic_of(name):
    return "/topics/gevent-" + name


def fetch(base, path, method="GET"):
    """One request over the monkey-patched socket: the reply's JSON."""
    parts = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=budget(10))
    try:
        conn.request(method, path)
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


class Exchange:
    """One request: what Execute read of it, and how it ends."""

    def __init__(self, request, delegate):
        # Read inside Execute: each attribute is a call into kobal.
        self.delegate = delegate
        self.url = request.url
        self.method = METHODS[int(request.http_method)]
        self.headers = list(request.headers)
        self.body_size = request.request_body_size
        self.sync_body = request.has_body_data_sender
        self.async_body = request.has_async_data_reader
        self.max_idle = request.max_idle_seconds
        self.cancelled = False
        self.conn = None


class Host:
    def __init__(self, name, base, transport, blocking):
        self.name, self.base, self.blocking = name, base, blocking
        self.greenlets = set()
        self.open = {}            # delegate -> Exchange
        self.filter = RepeatFilter()
        self.notifications = []   # (topic, change log), each once
        self.repeats = 0
        self.fetches = 0
        self.connected = 0
        self.errors = []          # (where, type, text) of each failure raised into the host
        host = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                host.spawn(host.run_later, delay_ms / 1000.0, closure)

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                ex = Exchange(request_context, delegate)
                host.open[delegate] = ex
                host.spawn(host.perform, ex)

        class Metrics(MetricsDelegate):
            def RecordAssertionId(self, id):
                host.errors.append(("RecordAssertionId", "assertion", str(id)))

        options = PushNotificationManagerOptions()
        options.tolm_implementation_type = (TolmImplementationType.WENDLE_STREAM
                                            if transport == "stream"
                                            else TolmImplementationType.WENDLE_CONNECTION)
        options.exponential_backoff_start_ms = 100
        options.exponential_backoff_limit_ms = 1000
        options.exponential_backoff_multiplier = 2
        options.app_identifier = "org.vessa.demo"
        options.tolm_web_api_key = "demo-api-key"
        options.wendle_stream_base_uri = base + "/stream"
        options.wendle_connection_base_uri = base + "/conn"
        options.device_checkin_base_uri = base + "/checkin"
        options.device_registration_base_uri = base + "/reg"
        options.pirou_base_uri = base + "/pirou"
        self.manager = PushNotificationManager(options, OnlineNetwork(), Metrics(), Executor(),
                                               Client())

    # -- greenlets and calls into kobal

    def spawn(self, function, *args):
        g = gevent.spawn(function, *args)
        self.greenlets.add(g)
        g.link(self.greenlets.discard)

    def call(self, where, function, *args):
        """A call into kobal; what it raises is recorded. Returns whether it
        went through."""
        try:
            function(*args)
            return True
        except Exception as e:
            self.errors.append((where, type(e).__name__, str(e)))
            return False

    def check_flags(self):
        # kobal raises a cancel flag only inside a call into kobal: look after
        # each one, never on a timer.
        for delegate, ex in list(self.open.items()):
            try:
                cancel = delegate.ShouldCancelRequest()
            except Exception as e:
                self.errors.append(("ShouldCancelRequest", type(e).__name__, str(e)))
                continue
            if cancel and not ex.cancelled:
                ex.cancelled = True
                if ex.conn is not None and ex.conn.sock is not None:
                    ex.conn.sock.shutdown(socket.SHUT_RDWR)

    def run_later(self, seconds, closure):
        gevent.sleep(seconds)
        self.call("closure", closure)
        self.check_flags()

    def start(self):
        self.call("Start", self.manager.Start, TolmAuthData(), -1, self.on_connection,
                  self.on_notification, self.on_failure)
        self.check_flags()

    # -- requests

    def body(self, ex):
        size = ex.body_size if ex.body_size >= 0 else 1 << 16
        if ex.sync_body:
            count, data = ex.delegate.OnRequestDataRequested(size)
            return bytes(data[:count]) if isinstance(data, bytes) else data.encode()[:count]
        if ex.async_body:
            result = gevent.event.AsyncResult()
            ex.delegate.OnRequestDataRequestedAsync(
                size, lambda n, data: result.set(bytes(data[:n])))
            self.check_flags()
            return result.get(timeout=budget(10))
        return None

    def perform(self, ex):
        delegate, status = ex.delegate, SUCCESS
        try:
            body = self.body(ex)
            parts = urllib.parse.urlsplit(ex.url)
            ex.conn = http.client.HTTPConnection(
                parts.hostname, parts.port, timeout=ex.max_idle if ex.max_idle > 0 else 30)
            ex.conn.putrequest(ex.method, parts.path + ("?" + parts.query if parts.query else ""),
                               skip_accept_encoding=True)
            for name, value in ex.headers:
                ex.conn.putheader(name, value)
            if body is not None:
                ex.conn.putheader("Content-Length", str(len(body)))
            if ex.cancelled:
                raise ConnectionAbortedError()
            ex.conn.endheaders(body)
            reply = ex.conn.getresponse()
            delegate.OnResponseCodeReceived(reply.status)
            for name, value in reply.getheaders():
                delegate.OnResponseHeaderReceived(name, value)
            self.check_flags()
            while not ex.cancelled:
                data = reply.read1(CHUNK)
                if not data:
                    break
                delegate.OnResponseDataChunkReceived(data)
                self.check_flags()
        except socket.timeout:
            status = TIMEOUT
        except (OSError, http.client.HTTPException):
            status = TRANSPORT_ERROR
        except Exception as e:
            # A call into kobal that raised: the exchange is left as it is.
            self.errors.append(("perform", type(e).__name__, str(e)))
            self.open.pop(delegate, None)
            return
        finally:
            if ex.conn is not None:
                ex.conn.close()
        if ex.cancelled:
            status = CANCELLED
        if self.open.pop(delegate, None) is not None:
            self.call("OnResponseComplete", delegate.OnResponseComplete, status)
            self.check_flags()

    # -- callbacks

    def on_connection(self, status, auth_data):
        if int(status) == int(SUCCESS):
            self.connected += 1

    def on_failure(self, status):
        self.errors.append(("on_failure", "status", str(int(status))))

    def on_notification(self, topic, change_log):
        if self.filter.seen(topic, change_log):
            self.repeats += 1
            return
        if self.blocking:
            # The mistake: I/O inside kobal's call, whose frames its switches
            # leave on the stack.
            clear_stack_shadow()
            self.fetch(topic, change_log)
        else:
            self.spawn(self.fetch, topic, change_log)

    def fetch(self, topic, change_log):
        fetch(self.base, "/_control/stats")
        self.fetches += 1
        self.notifications.append((topic, change_log))

    # -- the end

    def close(self):
        gevent.killall(list(self.greenlets))
        self.open.clear()
        self.manager = None

    def report(self):
        return {"notifications": self.notifications, "repeats": self.repeats,
                "fetches": self.fetches, "connected": self.connected, "errors": self.errors}


def wait_until(predicate, seconds):
    deadline = gevent.get_hub().loop.now() + seconds
    while not predicate() and gevent.get_hub().loop.now() < deadline:
        gevent.sleep(0.02)
    return predicate()


def main(mode, count, stream_base, connection_base):
    # Greenlets switch away inside kobal here; under AddressSanitizer the
    # stack's shadow must follow them. Nothing has switched yet.
    clear_stack_shadow_on_switch()
    answer_with_greenlets()
    provider = QuietProvider()
    Instrumentation.Initialize(provider)
    blocking = mode == "blocking"
    hosts = [Host("stream", stream_base, "stream", blocking),
             Host("connection", connection_base, "connection", blocking)]
    for host in hosts:
        host.start()
    published = {host.name: 0 for host in hosts}

    def publish(host, n):
        fetch(host.base, "/_control/publish?count=%d&topic=%s&first_version=%d"
              % (n, urllib.parse.quote(topic_of(host.name)), published[host.name] + 1), "POST")
        published[host.name] += n

    for host in hosts:
        publish(host, count)
    if blocking:
        # Until the mistake shows: greenlets interleave inside kobal.
        for _ in range(20):
            if wait_until(lambda: any(h.errors for h in hosts), 0.5):
                break
            for host in hosts:
                publish(host, 4)
        wait_until(lambda: False, 0.3)
    else:
        wait_until(lambda: all(len(h.notifications) >= published[h.name] for h in hosts),
                   budget(15))
        # Nothing more comes.
        wait_until(lambda: False, 0.3)
    for host in hosts:
        host.close()
    json.dump({host.name: dict(host.report(), published=published[host.name])
               for host in hosts}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4])

"""What a new user reads first: a host written from the README's "Using kobal
from a host" alone, without demo/host.py, must receive every notification on
both transports; and the demo's --help texts must tell what the demo and its
push service offer.

The host below uses only what the README names: the five interfaces, the
delegate calls in the README's order with chunks of at most 4096 bytes, no
Accept-Encoding, the cancel flags looked at after each call into kobal and
never on a timer, the options set as the README's example sets them."""

import asyncio
import collections
import os
import sys

import aiohttp
import pytest

import kobal
from children import TimedOut, budget, run_child, run_loop, where
from demo.push_service import PushService
from demo.testing import TRANSPORTS, settle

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

CHUNK = 4096
METHODS = ["GET", "POST", "PUT", "HEAD", "DELETE"]


class Executor(TaskExecutor):
    def __init__(self, loop, after_call):
        TaskExecutor.__init__(self)
        self.loop, self.after_call, self.handles = loop, after_call, set()

    def ScheduleWork(self, delay_ms, location, closure):
        def fire():
            self.handles.discard(handle)
            closure()
            self.after_call()
        handle = self.loop.call_later(delay_ms / 1000.0, fire)
        self.handles.add(handle)

    def close(self):
        for handle in self.handles:
            handle.cancel()
        self.handles.clear()


class Http(HttpClient):
    def __init__(self, loop):
        HttpClient.__init__(self)
        self.loop = loop
        self.session = aiohttp.ClientSession()
        self.open = {}   # delegate -> task

    def Execute(self, request, delegate):
        self.open[delegate] = self.loop.create_task(self.perform(request, delegate))

    def check_flags(self):
        for delegate, task in list(self.open.items()):
            if delegate.ShouldCancelRequest():
                task.cancel()

    async def perform(self, request, delegate):
        status = Status.SUCCESS
        try:
            body = None
            if request.has_body_data_sender:
                count, body = delegate.OnRequestDataRequested(request.request_body_size)
            async with self.session.request(
                    METHODS[int(request.http_method)], request.url, data=body,
                    headers=request.headers, skip_auto_headers=("Accept-Encoding",)) as resp:
                delegate.OnResponseCodeReceived(resp.status)
                for name, value in resp.raw_headers:
                    delegate.OnResponseHeaderReceived(name, value)
                self.check_flags()
                idle = request.max_idle_seconds
                while True:
                    read = resp.content.read(CHUNK)
                    data = await (asyncio.wait_for(read, idle) if idle > 0 else read)
                    if not data:
                        break
                    delegate.OnResponseDataChunkReceived(data)
                    self.check_flags()
        except asyncio.CancelledError:
            status = Status.CANCELLED
        except asyncio.TimeoutError:
            status = Status.TIMEOUT_EXCEEDED
        except aiohttp.ClientError:
            status = Status.NETWORK_TRANSPORT_ERROR
        if self.open.pop(delegate, None) is not None:
            delegate.OnResponseComplete(status)
            self.check_flags()

    async def close(self):
        tasks = list(self.open.values())
        self.open.clear()   # their delegates are not told
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await self.session.close()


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


class Lines(InstrumentationProvider):
    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.lines = []

    def Log(self, level, line):
        self.lines.append((int(level), line))

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass


PROVIDER = Lines()
Instrumentation.Initialize(PROVIDER)
Logger.SetSeverity(LogLevel.kInfo)


class ReadmeHost:
    def __init__(self, endpoints, transport):
        loop = asyncio.get_running_loop()
        self.http = Http(loop)
        self.executor = Executor(loop, self.http.check_flags)
        self.network, self.metrics = Network(), Metrics()
        self.connections, self.notifications, self.failures = [], [], []
        options = PushNotificationManagerOptions()
        options.tolm_implementation_type = (TolmImplementationType.WENDLE_STREAM
                                            if transport == "stream"
                                            else TolmImplementationType.WENDLE_CONNECTION)
        options.exponential_backoff_start_ms = 100
        options.exponential_backoff_limit_ms = 2000
        options.exponential_backoff_multiplier = 2
        options.app_identifier = "org.vessa.demo"
        options.tolm_web_api_key = "demo-api-key"
        for name, uri in endpoints.items():
            setattr(options, name, uri)
        self.manager = PushNotificationManager(options, self.network, self.metrics,
                                               self.executor, self.http)
        self.auth_data = None

    def call(self, method, *args):
        method(*args)
        self.http.check_flags()

    def start(self):
        self.call(self.manager.Start, TolmAuthData(), -1,
                  self.on_connection,
                  lambda topic, change_log: self.notifications.append((topic, change_log)),
                  lambda status: self.failures.append(int(status)))

    def on_connection(self, status, auth_data):
        self.connections.append(int(status))
        self.auth_data = auth_data

    async def close(self):
        await self.http.close()
        self.executor.close()
        self.network.callbacks.clear()
        self.manager = None


async def wait_until(predicate, seconds, what):
    deadline = asyncio.get_running_loop().time() + budget(seconds)
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise TimedOut("no %s within %.1f s; where everything was:\n%s"
                           % (what, budget(seconds), where()))
        await asyncio.sleep(0.02)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_host_written_from_the_readme(transport):
    async def go():
        async with PushService(keepalive=0.5, drain_every=7, lifetime=budget(60)) as svc:
            host = ReadmeHost(svc.endpoints(), transport)
            try:
                host.start()
                expected = collections.Counter()
                for i in range(20):
                    msg = svc.publish("/topics/Vessa" if i % 2 else "/topics/team-vessa-7", i)
                    expected[(msg.topic, msg.change_log)] += 1
                await wait_until(lambda: len(host.notifications) >= 20, 10, "20 notifications")
                # A restart ends the idle stream through its cancel flag; the
                # host then registers and connects again.
                host.call(host.manager.Restart)
                for i in range(20, 25):
                    msg = svc.publish("/topics/Vessa", i)
                    expected[(msg.topic, msg.change_log)] += 1
                await wait_until(lambda: len(host.notifications) >= 25, 10, "25 notifications")
                await settle(0.2)
                # A purge ends the stream the same way before it goes on.
                purged = []
                host.call(host.manager.PurgeAuthData, host.auth_data, -1,
                          lambda status: purged.append(int(status)))
                await wait_until(lambda: purged and not host.http.open and not svc.open_streams,
                                 10, "the purge")
                assert purged == [int(Status.SUCCESS)]
                assert not host.http.open and not svc.open_streams
            finally:
                await host.close()
            assert collections.Counter(host.notifications) == expected
            assert host.failures == [] and host.metrics.ids == []
            assert host.connections == [int(Status.SUCCESS)] * 2
            assert [line for level, line in PROVIDER.lines
                    if level >= int(LogLevel.kError)] == []
    run_loop(go(), 40)


def help_text(module):
    return run_child([sys.executable, "-m", module, "--help"], 15, check=True).stdout


def test_the_demo_help_describes_the_demo_whole():
    text = " ".join(help_text("demo").split())
    assert "push-notification manager" in text
    assert "exactly once" in text


def test_the_push_service_help_names_its_endpoints_and_control_api():
    text = help_text("demo.push_service")
    for path in ("/stream/wendle/connect/subscribe", "/stream/wendle/connect/bind",
                 "/stream/wendle/connect/ack", "/checkin/checkin", "/reg/register",
                 "/conn/v1alpha1:connectDownstream", "/conn/v1alpha1:ack",
                 "/pirou/v1/perusertopics/", "/_control/publish", "/_control/stats"):
        assert path in text, path
    for parameter in ("count", "topic", "first_version"):
        assert parameter in text, parameter


def test_help_keeps_the_delegates_texts_and_the_readme_carries_the_rest():
    # The bound texts stay as written; what a host needs beyond them (the
    # assertion identifiers kobal reports, the chunk limit) is the README's.
    assert MetricsDelegate.__doc__.split("\n\nMembers:")[0] == (
        "Can be overridden by the client to record metrics reported by Kobal and most notably "
        "its sync engine.")
    chunk_doc = kobal.client.common.http_delegate.HttpDelegate.OnResponseDataChunkReceived.__doc__
    assert "RecordAssertionId" not in MetricsDelegate.__doc__ and "4096" not in chunk_doc
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")) as f:
        readme = f.read()
    assert "RecordAssertionId" in readme and "4096 bytes" in readme and "10000 bytes" in readme

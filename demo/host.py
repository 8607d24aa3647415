"""A host for kobal's push-notification manager, built on asyncio and aiohttp.

kobal does no I/O and runs no thread of its own: the host supplies every
piece of it. This module is a complete host that an application can copy:

- `LoopTaskExecutor`: kobal's `TaskExecutor` on an asyncio event loop
  (`loop.call_later`);
- `AiohttpClient`: kobal's `HttpClient`, performing each request with aiohttp
  and streaming the reply to kobal's delegate chunk by chunk as it arrives,
  ending a request when kobal raises its cancel flag, and sending once more
  a request that met a kept-alive connection the server had just closed;
- `HostNetworkDelegate`, `LogSink` (the instrumentation provider) and
  `CountingMetricsDelegate`: the small remaining interfaces;
- `RepeatFilter` (from demo.repeats): tells a notification handed over
  before from a new one;
- `PushHost`: builds the manager on the loop's thread, hands each
  notification to its user once, records what it reports, and shuts it all
  down in the order kobal needs.

Everything runs on the one thread that runs the event loop; kobal checks
that every call and callback comes from the thread that built the manager.
"""

import asyncio
import contextvars
import functools
import logging
import threading
import time
import weakref

import aiohttp
import yarl

import kobal

from demo.repeats import REPEAT_WINDOW, RepeatFilter  # noqa: F401  (part of this module's API)

TaskExecutor = kobal.client.base.task_executor.TaskExecutor
HttpClient = kobal.client.common.http_client.HttpClient
HttpMethod = kobal.client.common.http_client.HttpMethod
HttpDelegate = kobal.client.common.http_delegate.HttpDelegate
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

log = logging.getLogger("demo.host")
kobal_log = logging.getLogger("kobal")

_METHODS = {0: "GET", 1: "POST", 2: "PUT", 3: "HEAD", 4: "DELETE"}

# Headers aiohttp would add of its own. kobal reads no reply header, so it
# must get the body exactly as the service wrote it: asking for no encoding
# keeps a compressing proxy from compressing it (kobal would take the
# compressed bytes for frames and never parse one).
_SKIP_AUTO_HEADERS = ("Content-Type", "Accept-Encoding")

# The largest body chunk the host hands to kobal. The stream transport's
# parser counts against its 10000-byte limit every byte of each chunk it still
# holds, the already-parsed front of the first one included, and the chunk
# just handed over. At worst that is a chunk parsed up to its last byte, the
# rest of an unfinished frame and the new chunk: 2 * chunk_size + frame - 2
# bytes. At 4096 a frame of up to 1810 bytes never trips the limit (the loopback
# service's frames are about 100 bytes); at 6000 a frame spanning two chunks
# does, and the healthy stream is cancelled. The connection transport counts
# unparsed bytes only.
MAX_CHUNK_SIZE = 4096

# kobal's log levels by the names the demo's --log-level takes.
LEVELS = {
    "FINE": (LogLevel.kFine, logging.DEBUG),
    "DEBUG": (LogLevel.kFine, logging.DEBUG),
    "INFO": (LogLevel.kInfo, logging.INFO),
    "WARNING": (LogLevel.kError, logging.WARNING),
    "ERROR": (LogLevel.kError, logging.ERROR),
    "NONE": (LogLevel.kNone, logging.CRITICAL + 1),
}
_PY_LEVEL = {int(LogLevel.kFine): logging.DEBUG, int(LogLevel.kInfo): logging.INFO,
             int(LogLevel.kError): logging.ERROR}


def status_name(status):
    """`Status` members by name, other numbers as "Status(n)"."""
    n = int(status)
    for name, member in Status.__members__.items():
        if int(member) == n:
            return name
    return "Status(%d)" % n


def empty_auth_data():
    return TolmAuthData()


def save_auth_data(auth_data):
    """The stored form of auth data: its two records' wire bytes."""
    return (auth_data.credentials.SerializeAsString(), auth_data.token.SerializeAsString())


def load_auth_data(saved):
    auth = TolmAuthData()
    auth.credentials.ParseFromString(saved[0])
    auth.token.ParseFromString(saved[1])
    return auth


# ------------------------------------------------------------------ logging

class LogSink(InstrumentationProvider):
    """kobal's instrumentation provider: log lines go to Python logging and
    to every listener; traces and field events are not recorded."""

    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.listeners = []

    def Log(self, log_level, line):
        text = line.decode("utf-8", "replace") if isinstance(line, bytes) else line
        level = int(log_level)
        kobal_log.log(_PY_LEVEL.get(level, logging.ERROR), "%s", text)
        for listener in list(self.listeners):
            listener(level, text)

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass


_sink = None


def install_log_sink(level="INFO"):
    """Installs the process's one provider (kobal allows one Initialize per
    process) and sets kobal's default level. Call it before the first
    manager: a call site keeps the level it saw at its first use."""
    global _sink
    if _sink is None:
        _sink = LogSink()
        Instrumentation.Initialize(_sink)
    Logger.SetSeverity(LEVELS[level.upper()][0])
    return _sink


# ---------------------------------------------------------------- executor

class LoopTaskExecutor(TaskExecutor):
    """Runs kobal's posted tasks on an asyncio loop, after their delay."""

    def __init__(self, loop, on_error, after_task=None):
        TaskExecutor.__init__(self)
        self._loop = loop
        self._thread = threading.get_ident()
        self._on_error = on_error
        self._after_task = after_task or (lambda: None)
        self._pending = {}   # timer handle -> its runner
        self.closed = False
        self.tasks_run = 0
        self.retries = 0
        self.retry_delays = []   # delay_ms of each retry, in order

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        if self.closed or schedule_work_closure is None:
            return
        where = location.ToString()
        if threading.get_ident() != self._thread:
            # kobal posts only from the manager's thread; anything else is a
            # fault to report, and the loop is entered the thread-safe way.
            self._loop.call_soon_threadsafe(
                self._on_error, RuntimeError("ScheduleWork from another thread: %s" % where))
            self._loop.call_soon_threadsafe(self.ScheduleWork, delay_ms, location,
                                            schedule_work_closure)
            return
        if where.endswith((":HandleStatus", ":RetryAfterBackoff")):
            # The manager's backoff retries are posted from there.
            self.retries += 1
            self.retry_delays.append(delay_ms)
        box = []

        def run():
            if self._pending.pop(box[0], None) is None:
                return
            if self.closed:
                return
            try:
                schedule_work_closure()
            except Exception as e:  # a host callback raised through kobal
                self._on_error(e)
            self.tasks_run += 1
            self._after_task()

        handle = self._loop.call_later(delay_ms / 1000.0, run)
        box.append(handle)
        self._pending[handle] = run

    def pending(self):
        return len(self._pending)

    def run_all_now(self):
        """Runs every pending task at once, whatever its delay."""
        for handle, run in list(self._pending.items()):
            handle.cancel()
            run()

    def close(self):
        """Drops every task still pending, unrun."""
        self.closed = True
        for handle in list(self._pending):
            handle.cancel()
        self._pending.clear()


# -------------------------------------------------------------- HTTP client

# The kept-alive connection that the current task's latest request went out
# on (its protocol), or None when that request opened a new one.
_sent_on = contextvars.ContextVar("demo_host_sent_on", default=None)


def _first_data(protocol, data):
    # The first bytes of a reply on a kept-alive connection: noted, and the
    # protocol's own handler takes these and every later chunk.
    protocol.replied = True
    del protocol.data_received
    protocol.data_received(data)


class _PoolConnector(aiohttp.TCPConnector):
    """aiohttp's pooling connector, noting for the current task whether its
    request went out on a kept-alive connection and whether a byte of the
    reply has come back since. It costs a reused connection's request one
    call as it goes out and one as its reply starts, and nothing per chunk."""

    def _get(self, key):
        # aiohttp (3.8) looks in its pool here, once per request, in the
        # request's task; nothing public tells a reused connection.
        protocol = super()._get(key)
        if protocol is not None:
            protocol.replied = False
            protocol.data_received = functools.partial(_first_data, protocol)
            _sent_on.set(protocol)
        return protocol


class _Exchange:
    __slots__ = ("request", "delegate", "should_cancel", "method", "url", "headers", "max_idle",
                 "task", "silent", "status_on_cancel", "done", "last_read", "follow", "started",
                 "deadline")

    def __init__(self, request, delegate):
        # Each attribute of the request is a call into kobal: those every
        # request needs are read here, the body's only by requests with one.
        self.request = request
        self.delegate = delegate
        self.should_cancel = delegate.ShouldCancelRequest
        self.method = _METHODS.get(int(request.http_method), "GET")
        self.url = request.url
        self.headers = request.headers   # a list of its own
        self.max_idle = request.max_idle_seconds
        self.task = None
        self.silent = False
        self.status_on_cancel = None
        self.done = False
        self.last_read = 0.0   # loop time of Execute, the request, then the last chunk
        self.follow = None     # requests asked for while this one completed
        self.started = False   # its task has taken it up
        self.deadline = None   # the idle-limit timer of a long-lived request


class AiohttpClient(HttpClient):
    """kobal's HttpClient over aiohttp. Each request runs in an asyncio task
    that feeds kobal's delegate: the request body, the status code, the
    headers, the body chunk by chunk as it arrives, and the end. A request
    asked for while another tells its delegate it is complete runs next in
    that one's task, which saves a turn of the loop per acknowledgement.

    Connections are kept alive and reused. A request that fails on a reused
    connection before one byte of its reply came back met a connection the
    server or a proxy closed while it sat idle: it goes out once more, at
    once, on a new connection (`stale_retries` counts these). This holds for
    every request kobal makes: an acknowledgement repeats safely, and a
    subscribe, bind or checkin that got no reply has started nothing. A
    failure of the second try is reported as any other.

    Body chunks are at most `chunk_size` bytes, 1 to `MAX_CHUNK_SIZE` (4096;
    a larger size raises ValueError): the stream parser counts the chunks it
    holds against its 10000-byte limit, so socket reads are cut well below it.
    No Accept-Encoding is sent: kobal must get the body as the service wrote
    it. Long-lived requests (those with an idle limit) end with
    TIMEOUT_EXCEEDED after that many silent seconds; others after
    `request_timeout` seconds in all.

    The client never polls: kobal raises a cancel flag only inside a call
    into kobal, so the flags are looked at after each such call, and a
    connected, idle client wakes only for its idle limits.
    """

    def __init__(self, loop, network, on_error, *, chunk_size=4096, request_timeout=30.0,
                 redact=None):
        if not 1 <= chunk_size <= MAX_CHUNK_SIZE:
            raise ValueError("chunk_size must be 1 to %d bytes, not %r: the stream parser "
                             "cancels a stream when the chunks it holds exceed 10000 bytes"
                             % (MAX_CHUNK_SIZE, chunk_size))
        HttpClient.__init__(self)
        self._loop = loop
        self._network = network
        self._on_error = on_error
        self.chunk_size = chunk_size
        self.request_timeout = request_timeout
        self._redact = redact or (lambda url: url.split("?", 1)[0])
        self._session = None
        self._fresh_session = None   # for requests sent once more
        self._short_timeout = None
        self._exchanges = set()
        # While a request tells its delegate it is complete, the requests
        # kobal asks for then (the next acknowledgement, mostly): the task
        # that finishes runs the first of them, sparing a task start.
        self._handoff = None
        self.closed = False
        self.requests = 0
        self.downstream_requests = 0
        self.stale_retries = 0

    def _session_get(self):
        if self._session is None:
            # Requests go out with kobal's headers alone: no cookies of the
            # session's own (a jar would also cost a look per request).
            self._session = aiohttp.ClientSession(
                connector=_PoolConnector(limit=0, force_close=False),
                cookie_jar=aiohttp.DummyCookieJar(), auto_decompress=False)
        return self._session

    def Execute(self, request_context, delegate):
        ex = _Exchange(request_context, delegate)
        ex.last_read = self._loop.time()
        if self.closed:
            return  # the delegate is dropped with the arguments
        self.requests += 1
        if ex.max_idle > 0:
            self.downstream_requests += 1
        self._exchanges.add(ex)
        # kobal allows answers within Execute, but this host's I/O waits on
        # the loop: the exchange runs in a task, after Execute has returned.
        if self._handoff is not None:
            self._handoff.append(ex)
        else:
            ex.task = self._loop.create_task(self._serve(ex))
        if ex.max_idle > 0:
            self._arm_deadline(ex)

    # kobal raises a cancel flag only from inside a call into kobal (a
    # delegate method, a task, the network report, Start, Restart,
    # PurgeAuthData, a subscription); it runs no thread of its own. So the
    # host looks at the flags after its own calls into kobal, before it next
    # waits for anything (one look after a run of calls made without waiting
    # in between, such as the headers and body of a reply that has arrived,
    # or a completion and the next request's body), and never on a timer.
    # Within a run, the exchange being fed has its own flag looked at before
    # each chunk and at the end of its body.
    def check_cancellations(self):
        # The set holds the exchanges not yet complete. Cancelling a task
        # only schedules it: the set does not change here.
        for ex in self._exchanges:
            if ex.status_on_cancel is None and ex.should_cancel():
                self._cancel(ex, Status.CANCELLED)

    def _cancel(self, ex, status):
        ex.status_on_cancel = status
        # One not yet taken up ends as its task takes it up: a task cancelled
        # before its first step never runs, and the delegate would wait on.
        if ex.started:
            ex.task.cancel()

    # One timer per long-lived request, due when its idle limit would run
    # out. A chunk only notes the time (`last_read`): the timer, on firing,
    # sets itself again for what is left, so data costs no timer work and an
    # idle request wakes the loop once per limit.
    def _arm_deadline(self, ex):
        ex.deadline = self._loop.call_at(ex.last_read + ex.max_idle, self._deadline, ex)

    def _deadline(self, ex):
        ex.deadline = None
        if ex.done or ex.status_on_cancel is not None:
            return
        # Within a millisecond counts as run out: the loop may fire a timer
        # a clock tick early, and a second wake-up for it would be waste.
        if ex.last_read + ex.max_idle - self._loop.time() > 0.001:
            self._arm_deadline(ex)
        else:
            self._cancel(ex, Status.TIMEOUT_EXCEEDED)

    def fail_all(self, status):
        """Ends every request in flight with `status` (the network went away)."""
        for ex in list(self._exchanges):
            if not ex.done and ex.status_on_cancel is None:
                self._cancel(ex, status)

    async def close(self):
        """Stops every request without telling its delegate, and drops the
        delegates. Call it before the manager is dropped."""
        self.closed = True
        tasks = []
        for ex in list(self._exchanges):
            ex.silent = True
            if ex.deadline is not None:
                ex.deadline.cancel()
                ex.deadline = None
            if ex.task:
                ex.task.cancel()
                tasks.append(ex.task)
        if tasks:
            await asyncio.wait(tasks, timeout=5)
        self._exchanges.clear()
        for session in (self._session, self._fresh_session):
            if session is not None:
                await session.close()
        self._session = self._fresh_session = None

    def _complete(self, ex, status):
        """Tells the delegate; returns the requests asked for meanwhile, for
        the caller's task to run."""
        if ex.done:
            return None
        ex.done = True
        self._exchanges.discard(ex)
        if ex.deadline is not None:
            ex.deadline.cancel()
            ex.deadline = None
        delegate, ex.delegate, ex.should_cancel = ex.delegate, None, None
        if ex.silent:
            return None
        outer = self._handoff is None
        if outer:
            self._handoff = []
        try:
            try:
                delegate.OnResponseComplete(status)
            except Exception as e:
                self._on_error(e)
            # Dropping our reference destroys kobal's delegate.
            del delegate
        finally:
            if outer:
                follow, self._handoff = self._handoff, None
        if outer and follow:
            return follow   # the first of them looks before its request goes out
        self.check_cancellations()
        return None

    async def _serve(self, ex):
        """Runs `ex`, then in the same task the first request asked for as it
        completed, and so on; any others get tasks of their own."""
        task = asyncio.current_task()
        while True:
            ex.task, ex.started = task, True
            if ex.status_on_cancel is not None:   # its flag was raised before
                follow = self._complete(ex, ex.status_on_cancel)
            else:
                await self._run(ex)
                follow, ex.follow = ex.follow, None
            if not follow:
                return
            for other in follow[1:]:
                other.task = self._loop.create_task(self._serve(other))
            ex = follow[0]
            if task.cancelling():
                # A cancel may still be pending on this task: not for `ex`.
                ex.task = self._loop.create_task(self._serve(ex))
                return

    def _timeout(self, ex):
        if ex.max_idle > 0:   # the idle limit is the deadline timer's
            return aiohttp.ClientTimeout(total=None, sock_connect=self.request_timeout)
        # One for all short requests, made again when request_timeout changes.
        t = self._short_timeout
        if t is None or t.total != self.request_timeout:
            t = self._short_timeout = aiohttp.ClientTimeout(total=self.request_timeout)
        return t

    async def _request_body(self, ex):
        request = ex.request
        if request.has_body_data_sender:
            size = request.request_body_size
            count, data = ex.delegate.OnRequestDataRequested(size if size >= 0 else 1 << 16)
            return bytes(data[:count]) if isinstance(data, bytes) else data.encode()[:count]
        if request.has_async_data_reader:
            fut = self._loop.create_future()
            size = request.request_body_size
            ex.delegate.OnRequestDataRequestedAsync(
                size if size >= 0 else 1 << 16,
                lambda n, data: fut.done() or fut.set_result(bytes(data[:n])))
            self.check_cancellations()
            return await fut
        return None

    async def _send_again(self, ex, url, body, timeout, error):
        """The request failed as it went out (`error`). One that met a
        kept-alive connection the server had closed goes out once more, on a
        new connection, and its response is returned; otherwise `error`
        stands."""
        sent_on = _sent_on.get()
        if sent_on is None or sent_on.replied:
            raise error
        self.stale_retries += 1
        log.info("%s %s met a closed kept-alive connection (%s): sent again on a new one",
                 ex.method, self._redact(ex.url), type(error).__name__)
        if self._fresh_session is None:
            # Connections of its own, none kept once its response is read.
            self._fresh_session = aiohttp.ClientSession(
                connector=aiohttp.TCPConnector(limit=0, force_close=True),
                cookie_jar=aiohttp.DummyCookieJar(), auto_decompress=False)
        return await self._request(self._fresh_session, ex, url, body, timeout)

    @staticmethod
    def _request(session, ex, url, body, timeout):
        # The request as kobal built it, sent on `session`.
        return session.request(ex.method, url, data=body, headers=ex.headers, timeout=timeout,
                               allow_redirects=False, skip_auto_headers=_SKIP_AUTO_HEADERS)

    async def _run(self, ex):
        status = Status.SUCCESS
        try:
            if not self._network.online:
                status = Status.UNAVAILABLE_WHILE_OFFLINE
                return
            body = await self._request_body(ex)
            # The last look before the request goes out: after its body, and
            # after the completion that asked for it, when it runs next in
            # that one's task.
            self.check_cancellations()
            if ex.status_on_cancel is not None:
                status = ex.status_on_cancel
                return
            timeout = self._timeout(ex)
            ex.last_read = self._loop.time()
            # The URL goes out exactly as kobal built it: yarl would otherwise
            # re-quote it and undo escapes the service relies on.
            url = yarl.URL(ex.url, encoded=True)
            _sent_on.set(None)
            try:
                resp = await self._request(self._session_get(), ex, url, body, timeout)
            except (aiohttp.ServerDisconnectedError, aiohttp.ClientOSError) as e:
                resp = await self._send_again(ex, url, body, timeout, e)
            async with resp:
                delegate = ex.delegate
                delegate.OnResponseCodeReceived(resp.status)
                # Each header as it came, in bytes: text decoded by aiohttp
                # keeps a byte that is not UTF-8 as an escape that kobal
                # cannot take.
                on_header = delegate.OnResponseHeaderReceived
                for key, value in resp.raw_headers:
                    on_header(key, value)
                on_chunk, content = delegate.OnResponseDataChunkReceived, resp.content
                while True:
                    chunk = content.read_nowait(self.chunk_size)
                    if chunk or content.at_eof():
                        # The calls made since the last look may have raised
                        # this exchange's own flag (a body too large for
                        # kobal, a disconnect on hearing the status): it ends
                        # CANCELLED, never as a clean end of its body.
                        if ex.should_cancel():
                            self._cancel(ex, Status.CANCELLED)
                            break
                    else:
                        # Nothing more has arrived: look before the wait.
                        self.check_cancellations()
                        if ex.status_on_cancel is not None:
                            break
                        chunk = await content.read(self.chunk_size)
                    if not chunk:
                        break
                    ex.last_read = self._loop.time()
                    on_chunk(chunk)
                if ex.status_on_cancel is not None:
                    status = ex.status_on_cancel
        except asyncio.CancelledError:
            status = ex.status_on_cancel or Status.CANCELLED
            if ex.silent:
                raise
        except asyncio.TimeoutError:
            status = Status.TIMEOUT_EXCEEDED
        except (aiohttp.ClientError, OSError) as e:
            log.info("%s %s failed: %s", ex.method, self._redact(ex.url), type(e).__name__)
            status = Status.NETWORK_TRANSPORT_ERROR
        except Exception as e:  # a host callback raised through kobal
            self._on_error(e)
            status = Status.NETWORK_TRANSPORT_ERROR
        finally:
            ex.follow = self._complete(ex, status)


# ----------------------------------------------------- network and metrics

class HostNetworkDelegate(NetworkDelegate):
    """Connectivity as the host sees it; `set_online` reports a change."""

    def __init__(self, online=True):
        NetworkDelegate.__init__(self)
        self.online = online
        self._listeners = []
        self.http_errors = []
        self.connection_timeouts = 0

    def IsOnline(self):
        return self.online

    def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
        self.http_errors.append((int(tolm_implementation_type), http_code))

    def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
        self.connection_timeouts += 1

    def ListenForNetworkStatusChange(self, callback):
        self._listeners.append(callback)
        callback(self.online)

    def set_online(self, online):
        self.online = online
        for callback in list(self._listeners):
            callback(online)

    def stop(self):
        """Stops reporting: the callbacks lead into the manager."""
        self._listeners.clear()


class CountingMetricsDelegate(MetricsDelegate):
    """Records kobal's failed internal checks."""

    def __init__(self):
        MetricsDelegate.__init__(self)
        self.assertion_ids = []

    def RecordAssertionId(self, id):
        self.assertion_ids.append(id)


# --------------------------------------------------------------------- host

class PushHost:
    """One push-notification manager with its host around it.

    Create it and call `start()` from a coroutine running on the loop that
    will serve it; `close()` it before the loop ends.

    `chunk_size` is the largest body chunk handed to kobal, at most
    `MAX_CHUNK_SIZE` (4096) bytes; a larger one raises ValueError. The stream
    transport counts every byte of each chunk it still holds, the parsed front
    of the first included, against its 10000-byte limit: at worst two chunks
    and the rest of a frame, 2 * chunk_size + frame - 2 bytes. So the limit is
    not "any size under 10000": at 6000 a frame spanning two chunks cancels a
    healthy stream, while 4096 leaves room for frames of up to 1810 bytes.

    kobal delivers each notification at least once: the service sends a
    message again when its acknowledgement failed. The host hands each
    (topic, change log) to `on_notification` once and counts the repeats it
    absorbed (`repeats`). It remembers the `REPEAT_WINDOW` (1024) pairs it
    handed over most recently (`RepeatFilter`): a repeat of an older one is
    handed over again.

    `restart()` and `purge_auth_data()` register anew: the messages still
    waiting behind an acknowledgement when they are called are dropped, and
    the service sends nothing again to a new registration. This host does
    not resync after them; an application that must not miss a change
    resyncs its own state when `on_connection` next reports SUCCESS.
    """

    def __init__(self, endpoints, transport="stream", *, api_key="demo-api-key",
                 app_identifier="org.vessa.demo", backoff=(100, 2000, 2), max_idle_secs=60,
                 request_timeout=30.0, chunk_size=4096, online=True, on_notification=None,
                 on_connection=None, on_failure=None, record_notifications=True):
        self.loop = asyncio.get_running_loop()
        self.transport = transport
        self.errors = []
        # Without `record_notifications` the host keeps nothing per
        # notification (a long run's memory then shows kobal's alone): only
        # the count and the repeat filter's fixed number of recent pairs, and
        # `on_notification` sees each one.
        self.record_notifications = record_notifications
        self.notification_count = 0
        self.notifications = []    # (topic, change_log), each once
        self.repeats = 0           # notifications absorbed as repeats
        self._repeat_filter = RepeatFilter()
        self.notified_at = []      # time.monotonic() of each notification
        self.connections = []      # (status name, auth data)
        self.failures = []         # status names
        self.log_lines = []        # (level, text)
        self.auth_data = None      # the auth data of the last successful connection
        self._user = (on_notification, on_connection, on_failure)
        self._changed = asyncio.Event()
        self.started_at = None
        self._closed = False

        self.network = HostNetworkDelegate(online)
        self.metrics = CountingMetricsDelegate()
        self.http = AiohttpClient(self.loop, self.network, self._error, chunk_size=chunk_size,
                                  request_timeout=request_timeout)
        self.executor = LoopTaskExecutor(self.loop, self._error, self._after_kobal_call)

        options = PushNotificationManagerOptions()
        options.tolm_implementation_type = (TolmImplementationType.WENDLE_CONNECTION
                                            if transport == "connection"
                                            else TolmImplementationType.WENDLE_STREAM)
        for name, uri in endpoints.items():
            setattr(options, name, uri)
        options.tolm_web_api_key = api_key
        options.app_identifier = app_identifier
        options.wendle_stream_max_idle_secs = max_idle_secs
        options.wendle_connection_max_idle_secs = max_idle_secs
        (options.exponential_backoff_start_ms, options.exponential_backoff_limit_ms,
         options.exponential_backoff_multiplier) = backoff
        self.options = options

        sink = _sink if _sink is not None else install_log_sink("INFO")
        self._sink = sink
        me = weakref.ref(self)
        self._listener = lambda level, text: me() and me()._log_line(level, text)
        sink.listeners.append(self._listener)
        # Built here, on the loop's thread: the manager's thread from now on.
        self.manager = PushNotificationManager(options, self.network, self.metrics,
                                               self.executor, self.http)

    # -- what kobal reports

    def _error(self, exc):
        log.error("host error: %r", exc)
        self.errors.append(exc)
        self._changed.set()

    def _log_line(self, level, text):
        self.log_lines.append((level, text))

    def _after_kobal_call(self):
        self.http.check_cancellations()

    def _guard(self, fn, *args):
        # An exception must not unwind through kobal: record it instead.
        try:
            fn(*args)
        except Exception as e:
            self._error(e)
        self._changed.set()

    def _on_connection(self, status, auth_data):
        def body():
            name = status_name(status)
            self.connections.append((name, auth_data))
            if name == "SUCCESS":
                self.auth_data = auth_data
            if self._user[1]:
                self._user[1](name, auth_data)
        self._guard(body)

    def _on_notification(self, topic, change_log):
        # The guard of _guard, inline: this runs once per notification.
        try:
            if self._repeat_filter.seen(topic, change_log):
                self.repeats += 1
                self._changed.set()
                return
            self.notification_count += 1
            if self.record_notifications:
                self.notifications.append((topic, change_log))
                self.notified_at.append(time.monotonic())
            if self._user[0]:
                self._user[0](topic, change_log)
        except Exception as e:
            self._error(e)
        self._changed.set()

    def _on_failure(self, status):
        def body():
            self.failures.append(status_name(status))
            if self._user[2]:
                self._user[2](status_name(status))
        self._guard(body)

    # -- driving the manager

    def start(self, auth_data=None, max_retries=-1):
        self.started_at = time.monotonic()
        self.manager.Start(auth_data if auth_data is not None else TolmAuthData(), max_retries,
                           self._on_connection, self._on_notification, self._on_failure)
        self._after_kobal_call()

    def restart(self):
        self.manager.Restart()
        self._after_kobal_call()

    def subscribe_my_vessa(self, access_token, subscriber_token):
        """Returns a future of the final status name."""
        fut = self.loop.create_future()
        self.manager.SubscribeToMyVessa(
            access_token, subscriber_token,
            lambda status: self._guard(lambda: fut.done() or fut.set_result(status_name(status))))
        self._after_kobal_call()
        return fut

    def purge_auth_data(self, auth_data, max_retries=-1):
        fut = self.loop.create_future()
        self.manager.PurgeAuthData(
            auth_data, max_retries,
            lambda status: self._guard(lambda: fut.done() or fut.set_result(status_name(status))))
        self._after_kobal_call()
        return fut

    def set_online(self, online):
        """Reports a connectivity change; going offline also breaks the
        requests in flight, as a real network loss would."""
        self.network.set_online(online)
        if not online:
            self.http.fail_all(Status.UNAVAILABLE_WHILE_OFFLINE)
        self._after_kobal_call()

    async def wait_for(self, predicate, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                raise asyncio.TimeoutError("timed out after %.1f s waiting for %s" % (timeout, what))
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), min(left, 0.05))
            except asyncio.TimeoutError:
                pass

    def summary(self):
        return {
            "notifications": self.notification_count,
            "repeats": self.repeats,
            "reconnections": max(0, self.http.downstream_requests - 1),
            "retries": self.executor.retries,
            "elapsed": time.monotonic() - self.started_at if self.started_at else 0.0,
        }

    async def close(self, manager_first=False):
        """Shuts down in the order kobal needs: stop the network reports, stop
        the requests in flight, drop the pending tasks, then drop the manager.
        With `manager_first`, the manager goes first and the host then ends
        what it still had in flight, as a careless host would."""
        if self._closed:
            return
        self._closed = True
        if manager_first:
            self.manager = None
            self.http.fail_all(Status.CANCELLED)
            await asyncio.sleep(0.05)
            self.executor.run_all_now()
            self.network.set_online(self.network.online)
        self.network.stop()
        await self.http.close()
        self.executor.close()
        self.manager = None
        if self._listener in self._sink.listeners:
            self._sink.listeners.remove(self._listener)

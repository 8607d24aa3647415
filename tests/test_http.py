"""The HTTP road through the host: request records, the host's HttpClient
called by native code, native delegates driven by the host's HTTP layer, and
host delegates driven by native code."""

import json
import threading

import pytest

import kobal_test_hooks as hooks
from conftest import STRICT_UNRAISABLE, refcount_after
from host_parts import OnlineNetwork, QuietProvider
from host_parts import options as host_options
from kobal.client.base.chunked_buffer import ChunkedBuffer
from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
from kobal.client.base.location import LogLevel
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient, HttpMethod, RequestContext
from kobal.client.common.http_delegate import HttpDelegate
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import TolmAuthData

pytestmark = STRICT_UNRAISABLE

THREADS = [False, True]  # on the host's thread / on a fresh native thread
PURE = 'Tried to call pure virtual function "{}"'


class Boom(Exception):
    pass


class RecordingClient(HttpClient):
    def __init__(self):
        super().__init__()
        self.calls = []

    def Execute(self, request_context, delegate):
        self.calls.append((request_context, delegate, threading.get_native_id()))


def spec(**fields):
    request = hooks.RequestSpec()
    for name, value in fields.items():
        setattr(request, name, value)
    return request


def native_delegate(**probe_options):
    """A native delegate handed to the host by Execute, with its probe."""
    client = RecordingClient()
    probe = hooks.DelegateProbe(**probe_options)
    hooks.execute(client, spec(method=HttpMethod.POST, url="https://h/p"), probe)
    request, delegate, _ = client.calls.pop()
    return delegate, probe


# ---- HttpMethod and RequestContext -------------------------------------------------

def test_http_method():
    assert [(n, int(v)) for n, v in HttpMethod.__members__.items()] == [
        ("GET", 0), ("POST", 1), ("PUT", 2), ("HEAD", 3), ("DELETE", 4)]
    assert HttpMethod(1) == HttpMethod.POST and int(HttpMethod.DELETE) == 4
    assert not (HttpMethod.GET == 0) and HttpMethod.GET != 0
    assert repr(HttpMethod.GET) == "HttpMethod.GET"
    with pytest.raises(TypeError):
        HttpMethod.GET < HttpMethod.POST


@pytest.mark.parametrize("native_thread", THREADS)
def test_execute_hands_the_request_to_the_host(native_thread):
    client = RecordingClient()
    native = spec(method=HttpMethod.PUT, url="https://h/\u00e9", has_body_data_sender=True,
                  has_async_data_reader=True, request_body_size=2**40,
                  headers=[("B", "2"), ("A", "1"), ("B", "3")], low_priority=True,
                  max_idle_seconds=60, short_lived=False)
    hooks.execute(client, native, hooks.DelegateProbe(), native_thread=native_thread)
    [(request, delegate, thread)] = client.calls
    assert (thread == threading.get_native_id()) != native_thread
    assert type(request) is RequestContext and type(delegate) is HttpDelegate
    assert request.http_method == HttpMethod.PUT
    assert request.url == "https://h/\u00e9"
    assert request.has_body_data_sender is True and request.has_async_data_reader is True
    assert request.request_body_size == 2**40
    assert request.headers == [("B", "2"), ("A", "1"), ("B", "3")]
    assert request.low_priority is True and request.max_idle_seconds == 60
    assert not hasattr(request, "short_lived")


def test_a_request_without_body_or_idle_limit():
    client = RecordingClient()
    hooks.execute(client, spec(), hooks.DelegateProbe())
    request = client.calls[0][0]
    assert request.request_body_size == -1 and request.max_idle_seconds == -1
    assert request.http_method == HttpMethod.GET and request.headers == []


def received_request():
    client = RecordingClient()
    kept = hooks.execute(client, spec(url="https://h/", headers=[("A", "1")]))
    return client.calls[0][0], kept


def test_request_fields_are_the_hosts_own_copy():
    request, kept = received_request()
    request.url = "https://other/"
    request.headers = [("Z", "9")]
    request.http_method = HttpMethod.DELETE
    request.max_idle_seconds = 5
    # The native caller's request is untouched.
    assert (kept.url, kept.headers, kept.method, kept.max_idle_seconds) == (
        "https://h/", [("A", "1")], HttpMethod.GET, -1)


def test_request_headers():
    request, _ = received_request()
    headers = request.headers
    headers.append(("B", "2"))
    assert request.headers == [("A", "1")]
    request.headers = headers
    assert request.headers == [("A", "1"), ("B", "2")]
    request.headers = ((b"C", b"3"), ["D", "\u00e9"])
    assert request.headers == [("C", "3"), ("D", "\u00e9")]
    # Text and bytes are sequences too, but never a (name, value) pair.
    for bad in ([("A", "1", "x")], [("A", 1)], "AB", [("A",)], None, ["AB"], [b"AB"],
                [("A", "1"), "BC"], [bytearray(b"AB")]):
        with pytest.raises(TypeError):
            request.headers = bad
        assert request.headers == [("C", "3"), ("D", "\u00e9")]
    request.headers = [("X", b"\xff")]
    with pytest.raises(UnicodeDecodeError):
        request.headers


def test_request_scalar_fields():
    request, _ = received_request()
    request.url = b"https://bytes/"
    assert request.url == "https://bytes/"
    request.url = b"\xff\xfe"  # stored as given; reading it cannot decode it
    with pytest.raises(UnicodeDecodeError):
        request.url
    request.url = "https://h/"
    request.low_priority = None
    assert request.low_priority is False
    request.has_body_data_sender = 2
    assert request.has_body_data_sender is True
    request.request_body_size = 2**63 - 1
    assert request.request_body_size == 2**63 - 1
    request.max_idle_seconds = 2**31 - 1
    for name, bad in [("max_idle_seconds", 2**31), ("max_idle_seconds", 1.0),
                      ("request_body_size", 2**63), ("request_body_size", 5.5),
                      ("http_method", 2), ("http_method", None), ("url", 5),
                      ("low_priority", "yes")]:
        before = getattr(request, name)
        with pytest.raises(TypeError):
            setattr(request, name, bad)
        assert getattr(request, name) == before


# A wrong value names the field it was meant for, as the manager's options do.
@pytest.mark.parametrize("name,value", [
    ("http_method", 2), ("http_method", None), ("url", 5), ("url", None),
    ("headers", None), ("headers", "AB"), ("has_body_data_sender", "yes"),
    ("has_async_data_reader", []), ("request_body_size", 5.5), ("request_body_size", None),
    ("low_priority", "yes"), ("max_idle_seconds", 2**31),
])
def test_request_setters_name_the_field(name, value):
    request, _ = received_request()
    with pytest.raises(TypeError, match="^" + name + ": expected "):
        setattr(request, name, value)


def test_request_method_refers_to_the_field():
    request, _ = received_request()
    method = request.http_method
    request.http_method = HttpMethod.HEAD
    assert method == HttpMethod.HEAD
    del request  # the method object keeps the request alive
    assert method == HttpMethod.HEAD


def test_request_context_cannot_be_made_by_the_host():
    with pytest.raises(TypeError, match="RequestContext: No constructor defined!$"):
        RequestContext()


# ---- HttpClient --------------------------------------------------------------------

@pytest.mark.parametrize("native_thread", THREADS)
def test_client_without_execute(native_thread, unraisable):
    probe = hooks.DelegateProbe()
    text = PURE.format("HttpClient::Execute")
    with unraisable.capture() as reports:
        if native_thread:
            hooks.execute(HttpClient(), spec(), probe, native_thread=True)
        else:
            with pytest.raises(RuntimeError, match=f"^{text}$"):
                hooks.execute(HttpClient(), spec(), probe)
    assert reports == ([(RuntimeError, text, "HttpClient::Execute")] if native_thread else [])
    assert probe.events == [("destroyed",)]


@pytest.mark.parametrize("native_thread", THREADS)
def test_a_raising_execute(native_thread, unraisable):
    class Raising(HttpClient):
        def Execute(self, request_context, delegate):
            raise Boom(request_context.url)

    probe = hooks.DelegateProbe()
    with unraisable.capture() as reports:
        if native_thread:
            hooks.execute(Raising(), spec(url="u"), probe, native_thread=True)
        else:
            with pytest.raises(Boom, match="^u$"):
                hooks.execute(Raising(), spec(url="u"), probe)
    assert reports == ([(Boom, "u", "HttpClient::Execute")] if native_thread else [])
    assert probe.events == [("destroyed",)]


def test_the_delegate_lives_as_long_as_the_host_keeps_it():
    client = RecordingClient()
    probe = hooks.DelegateProbe()
    hooks.execute(client, spec(), probe)
    assert probe.events == []
    client.calls.clear()
    assert probe.events == [("destroyed",)]

    class Forgetful(HttpClient):
        def Execute(self, request_context, delegate):
            pass

    probe = hooks.DelegateProbe()
    hooks.execute(Forgetful(), spec(), probe)
    assert probe.events == [("destroyed",)]


def test_host_failures_never_leave_a_destructor(unraisable):
    # The native delegate logs from its destructor and the host's Log raises:
    # thrown out of a destructor, that would end the process.
    class RaisingLog(InstrumentationProvider):
        def Log(self, level, line):
            raise Boom(line)

    class DroppingClient(HttpClient):
        def Execute(self, request_context, delegate):
            del delegate  # the call's arguments still hold it...
            raise Boom("execute")  # ...until they are released while unwinding

    provider = RaisingLog()
    Instrumentation.Initialize(provider)
    try:
        with unraisable.capture() as reports:
            delegate, probe = native_delegate(log_on_destroy=True)
            del delegate  # the host drops it on its own thread
            assert probe.events[-1] == ("destroyed",)
            probe = hooks.DelegateProbe(log_on_destroy=True)
            with pytest.raises(Boom, match="^execute$"):
                hooks.execute(DroppingClient(), spec(), probe)
            assert probe.events == [("destroyed",)]
    finally:
        Instrumentation.Cleanup()
    assert [(r[0], r[2]) for r in reports] == [(Boom, "InstrumentationProvider::Log")] * 2
    assert all("~ProbeDelegate delegate destroyed" in r[1] for r in reports)


def test_execute_without_a_delegate_gives_none():
    client = RecordingClient()
    hooks.execute(client, spec())
    assert client.calls[0][1] is None


def test_execute_called_by_the_host():
    client = RecordingClient()
    request, _ = received_request()
    request.url = "https://copy/"
    delegate, probe = native_delegate()
    # From outside the override: a copy of the request, and no delegate.
    HttpClient.Execute(client, request, delegate)
    [(copy, handed, _)] = client.calls
    assert copy is not request and copy.url == "https://copy/" and handed is None
    HttpClient.Execute(client, request, None)
    with pytest.raises(RuntimeError, match=PURE.format("HttpClient::Execute")):
        HttpClient().Execute(request, None)
    with pytest.raises(TypeError, match="^request_context must be RequestContext, not None$"):
        HttpClient.Execute(client, None, None)
    for bad in [(request, 5), ("request", None)]:
        with pytest.raises(TypeError):
            HttpClient.Execute(client, *bad)
    assert ("destroyed",) not in probe.events


def test_execute_does_not_leak():
    client = RecordingClient()
    request_spec = spec(url="https://h/", headers=[("A", "1")])

    def execute_and_drop():
        hooks.execute(client, request_spec, hooks.DelegateProbe())
        client.calls.clear()

    assert refcount_after(execute_and_drop, client) == 0
    assert refcount_after(execute_and_drop, HttpDelegate) == 0


# ---- Native delegates driven by the host ---------------------------------------------

BINARY_BODY = b"\x08\x96\x01\xff\x00proto"


def test_a_whole_exchange_on_a_native_delegate():
    delegate, probe = native_delegate(body=BINARY_BODY)
    # Request bodies are bytes: the connection transport's are binary protobuf.
    assert delegate.OnRequestDataRequested(64) == (len(BINARY_BODY), BINARY_BODY)
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseHeaderReceived("Content-Type", b"application/x-protobuf")
    two = ChunkedBuffer(b"one")
    delegate.OnResponseDataChunkReceived(two)
    delegate.OnResponseDataChunkReceived("abc")
    delegate.OnResponseDataChunkReceived(b"\xffraw")
    flushed = []
    delegate.FlushReceivedDataChunksAsync(lambda: flushed.append(True))
    delegate.OnResponseComplete(Status.SUCCESS)
    assert delegate.IsOnline() is True
    assert flushed == [True]
    assert hooks.chunks(two) == []  # moved out, the host's object left empty
    assert probe.events == [
        ("request_data", 64), ("code", 200),
        ("header", b"Content-Type", b"application/x-protobuf"),
        ("chunk", b"one"), ("chunk", b"abc"), ("chunk", b"\xffraw"), ("flush",),
        ("complete", 1), ("is_online",)]
    del delegate
    assert probe.events[-1] == ("destroyed",)


def test_chunks_arrive_in_order():
    # A two-chunk ChunkedBuffer comes from native code to a host delegate,
    # which hands it on to a native one.
    class PassOn(HttpDelegate):
        def OnResponseDataChunkReceived(self, buffer):
            self.buffer = buffer

    holder = PassOn()
    hooks.data_chunks(holder, [b"first", b"", b"third"])
    delegate, probe = native_delegate()
    delegate.OnResponseDataChunkReceived(holder.buffer)
    assert hooks.chunks(holder.buffer) == []
    delegate.OnResponseDataChunkReceived(holder.buffer)  # empty now: nothing more
    assert probe.events == [("chunk", b"first"), ("chunk", b""), ("chunk", b"third")]


def test_request_data_is_cut_to_the_count():
    delegate, probe = native_delegate(body=b"12345")
    assert delegate.OnRequestDataRequested(5) == (5, b"12345")
    assert delegate.OnRequestDataRequested(8) == (5, b"12345")
    assert delegate.OnRequestDataRequested(3) == (3, b"123")
    assert delegate.OnRequestDataRequested(0) == (0, b"")


def test_a_count_beyond_the_buffer_is_an_error():
    # Never padded with zero bytes: the delegate claimed bytes it never wrote.
    delegate, _ = native_delegate(body=b"abc", extra_count=2)
    with pytest.raises(ValueError, match="OnRequestDataRequested: byte count 5 exceeds"):
        delegate.OnRequestDataRequested(4)
    got = []
    with pytest.raises(ValueError, match="byte count 5 exceeds the buffer size 4"):
        delegate.OnRequestDataRequestedAsync(4, lambda n, data: got.append(data))
    assert got == []


def test_async_request_data_completing_at_once():
    delegate, _ = native_delegate(body=BINARY_BODY)
    got = []
    assert delegate.OnRequestDataRequestedAsync(32, lambda n, data: got.append((n, data))) is None
    assert got == [(len(BINARY_BODY), BINARY_BODY)]


@pytest.mark.parametrize("native_thread", THREADS)
def test_async_request_data_completing_later(native_thread):
    delegate, probe = native_delegate(read_later=True)
    got = []
    delegate.OnRequestDataRequestedAsync(
        8, lambda n, data: got.append((n, data, threading.get_native_id())))
    assert got == []
    probe.complete_read(2, b"ab", native_thread=native_thread)
    # The reader keeps writing into the same buffer: it is never resized, so a
    # later, longer report carries every byte written.
    probe.complete_read(5, b"abcde\x00\xff", native_thread=native_thread)
    assert [(n, data) for n, data, _ in got] == [(2, b"ab"), (5, b"abcde")]
    assert all((thread == threading.get_native_id()) != native_thread for *_, thread in got)


@pytest.mark.parametrize("native_thread", THREADS)
def test_async_completion_beyond_the_buffer(native_thread, unraisable):
    delegate, probe = native_delegate(read_later=True)
    got = []
    delegate.OnRequestDataRequestedAsync(4, lambda n, data: got.append(n))
    text = "OnRequestDataRequestedAsync: byte count 9 exceeds the buffer size 4"
    with unraisable.capture() as reports:
        if native_thread:
            probe.complete_read(9, native_thread=True)
        else:
            with pytest.raises(ValueError, match=f"^{text}$"):
                probe.complete_read(9)
    expected = [(ValueError, text, "HttpDelegate::OnRequestDataRequestedAsync completion")]
    assert reports == (expected if native_thread else [])
    assert got == []


@pytest.mark.parametrize("native_thread", THREADS)
def test_none_callbacks_are_no_ops(native_thread, unraisable):
    # The native side calls these later, possibly on its own thread, where an
    # empty function would fail: None does nothing instead.
    delegate, probe = native_delegate(read_later=True, flush_later=True)
    delegate.OnRequestDataRequestedAsync(4, None)
    delegate.FlushReceivedDataChunksAsync(None)
    with unraisable.capture() as reports:
        probe.complete_read(3, b"abc", native_thread=native_thread)
        probe.finish_flush(native_thread=native_thread)
    assert reports == []


@pytest.mark.parametrize("native_thread", THREADS)
def test_raising_callbacks(native_thread, unraisable):
    delegate, probe = native_delegate(read_later=True, flush_later=True)

    def read(n, data):
        raise Boom("read")

    def flushed():
        raise Boom("flush")

    delegate.OnRequestDataRequestedAsync(4, read)
    delegate.FlushReceivedDataChunksAsync(flushed)
    with unraisable.capture() as reports:
        if native_thread:
            probe.complete_read(1, native_thread=True)
            probe.finish_flush(native_thread=True)
        else:
            with pytest.raises(Boom, match="read"):
                probe.complete_read(1)
            with pytest.raises(Boom, match="flush"):
                probe.finish_flush()
    if native_thread:
        assert reports == [
            (Boom, "read", "HttpDelegate::OnRequestDataRequestedAsync completion"),
            (Boom, "flush", "HttpDelegate::FlushReceivedDataChunksAsync callback")]
    else:
        assert reports == []


@pytest.mark.parametrize("native_thread", THREADS)
def test_flush_completing_later(native_thread):
    delegate, probe = native_delegate(flush_later=True)
    threads = []
    delegate.FlushReceivedDataChunksAsync(lambda: threads.append(threading.get_native_id()))
    assert threads == []
    probe.finish_flush(native_thread=native_thread)
    assert len(threads) == 1 and (threads[0] == threading.get_native_id()) != native_thread


def test_host_callbacks_are_released():
    delegate, probe = native_delegate(read_later=True, flush_later=True)
    callback = lambda *args: None  # noqa: E731

    def read_and_release():
        delegate.OnRequestDataRequestedAsync(4, callback)
        probe.complete_read(2, native_thread=True)
        probe.release_read()

    def flush_and_finish():
        delegate.FlushReceivedDataChunksAsync(callback)
        probe.finish_flush(native_thread=True)

    assert refcount_after(read_and_release, callback) == 0
    assert refcount_after(flush_and_finish, callback) == 0
    assert refcount_after(lambda: delegate.OnRequestDataRequested(4), delegate) == 0


def test_bound_method_argument_checks():
    delegate, probe = native_delegate()
    with pytest.raises(TypeError):
        delegate.OnResponseComplete(3)  # a plain number is not a Status
    with pytest.raises(TypeError, match="^transport_status must be Status, not None$"):
        delegate.OnResponseComplete(None)
    with pytest.raises(TypeError, match="^buffer must be ChunkedBuffer, not None$"):
        delegate.OnResponseDataChunkReceived(None)
    with pytest.raises(TypeError):
        delegate.OnRequestDataRequested(1.0)
    with pytest.raises(TypeError):
        delegate.OnRequestDataRequested(-1)
    with pytest.raises(TypeError):
        delegate.OnResponseCodeReceived(2**31)
    with pytest.raises(TypeError):
        delegate.OnResponseHeaderReceived("key", 5)
    with pytest.raises(TypeError):
        delegate.OnRequestDataRequestedAsync(4, "not callable")
    # A chunk is bytes or text with a UTF-8 form; nothing else reaches the
    # delegate.
    for not_a_chunk in (bytearray(b"x"), memoryview(b"x"), 5, "\ud800"):
        with pytest.raises(TypeError):
            delegate.OnResponseDataChunkReceived(not_a_chunk)
    assert [e for e in probe.events if e[0] == "chunk"] == []


class Text(str):
    pass


class Raw(bytes):
    pass


class Code(int):
    pass


# The calls a host makes on every exchange, in every shape a host may write
# them (positional, keyword, through the class; subclasses of the usual
# types): each reaches the delegate alike.
CALL_SHAPES = [
    ("ShouldCancelRequest", (), {}),
    ("OnResponseCodeReceived", (200,), {"http_code": 200}),
    ("OnResponseCodeReceived", (Code(201),), {"http_code": Code(201)}),
    ("OnResponseCodeReceived", (True,), {"http_code": True}),
    ("OnResponseCodeReceived", (-2**31,), {"http_code": -2**31}),
    ("OnResponseHeaderReceived", ("Content-Type", "a/b"), {"key": "Content-Type", "value": "a/b"}),
    ("OnResponseHeaderReceived", (Text("K"), Raw(b"\xff")),
     {"key": Text("K"), "value": Raw(b"\xff")}),
    ("OnResponseHeaderReceived", ("\u00e9", b""), {"key": "\u00e9", "value": b""}),
    ("OnResponseDataChunkReceived", (b"\x00chunk",), {"buffer": b"\x00chunk"}),
    ("OnResponseDataChunkReceived", ("text",), {"buffer": "text"}),
    ("OnResponseDataChunkReceived", (Raw(b"sub"),), {"buffer": Raw(b"sub")}),
    ("OnResponseDataChunkReceived", (b"",), {"buffer": b""}),
    ("OnRequestDataRequested", (64,), {"size": 64}),
    ("OnRequestDataRequested", (0,), {"size": 0}),
    ("OnRequestDataRequested", (Code(3),), {"size": Code(3)}),
    ("OnResponseComplete", (Status.SUCCESS,), {"transport_status": Status.SUCCESS}),
    ("OnResponseComplete", (Status.CANCELLED,), {"transport_status": Status.CANCELLED}),
]


@pytest.mark.parametrize("name,args,kwargs", CALL_SHAPES)
def test_every_shape_of_a_call_reaches_the_delegate_alike(name, args, kwargs):
    outcomes = []
    for call in (lambda d: getattr(d, name)(*args), lambda d: getattr(d, name)(**kwargs),
                 lambda d: getattr(HttpDelegate, name)(d, *args)):
        delegate, probe = native_delegate(body=BINARY_BODY)
        outcomes.append((call(delegate), probe.events))
    assert outcomes[0] == outcomes[1] == outcomes[2]
    assert outcomes[0][1] or name == "ShouldCancelRequest"


# Wrong arguments are refused before the delegate hears of them.
@pytest.mark.parametrize("name,args", [
    ("ShouldCancelRequest", (1,)),
    ("OnResponseCodeReceived", (2**31,)), ("OnResponseCodeReceived", (-2**31 - 1,)),
    ("OnResponseCodeReceived", (2**70,)), ("OnResponseCodeReceived", (1.0,)),
    ("OnResponseCodeReceived", ()), ("OnResponseCodeReceived", (1, 2)),
    ("OnResponseHeaderReceived", ("k",)), ("OnResponseHeaderReceived", ("k", 5)),
    ("OnResponseHeaderReceived", ("\ud800", "v")), ("OnResponseHeaderReceived", (None, "v")),
    ("OnResponseDataChunkReceived", ()), ("OnResponseDataChunkReceived", (b"a", b"b")),
    ("OnRequestDataRequested", (-1,)), ("OnRequestDataRequested", (2**64,)),
    ("OnRequestDataRequested", (None,)),
    ("OnResponseComplete", (1,)), ("OnResponseComplete", (HttpMethod.GET,)),
    ("OnResponseComplete", ()),
])
def test_wrong_calls_are_refused_before_the_delegate_hears_of_them(name, args):
    delegate, probe = native_delegate()
    with pytest.raises(TypeError):
        getattr(delegate, name)(*args)
    assert probe.events == []


def test_per_exchange_methods_keep_docs_and_raise_from_native_code():
    for name, _, _ in CALL_SHAPES:
        method = vars(HttpDelegate)[name]
        assert callable(method) and method.__doc__.startswith(name + "("), name
    assert "Python-only overloaded" in HttpDelegate.OnResponseDataChunkReceived.__doc__
    # A host subclass without the override: the native operation raises.
    with pytest.raises(RuntimeError, match=PURE.format("HttpDelegate::OnResponseComplete")):
        HttpDelegate.OnResponseComplete(HttpDelegate(), Status.SUCCESS)
    # A failure raised inside the native call comes out as the host's error.
    delegate, _ = native_delegate(body=b"abc", extra_count=2)
    with pytest.raises(ValueError, match="byte count 5 exceeds the buffer size 4"):
        delegate.OnRequestDataRequested(4)


def test_cancel_flags():
    assert HttpDelegate().ShouldCancelRequest() is False

    class Sub(HttpDelegate):
        pass

    assert Sub().ShouldCancelRequest() is False
    delegate, probe = native_delegate()
    sharing = HttpDelegate(delegate)
    assert sharing.ShouldCancelRequest() is False
    probe.cancel()
    assert delegate.ShouldCancelRequest() is True and sharing.ShouldCancelRequest() is True
    del delegate  # the flag outlives it
    assert sharing.ShouldCancelRequest() is True
    assert HttpDelegate(delegate=sharing).ShouldCancelRequest() is True
    with pytest.raises(TypeError, match="^delegate must be HttpDelegate, not None$"):
        HttpDelegate(None)


# ---- The push client's delegates, answered with two status codes ----------------------

class Requests(HttpClient):
    """Keeps each request's URL and delegate for the test to answer."""

    def __init__(self):
        super().__init__()
        self.requests = []

    def Execute(self, request_context, delegate):
        self.requests.append((request_context.url, delegate))


class Tasks(TaskExecutor):
    def ScheduleWork(self, delay_ms, location, closure):
        pass  # a retry: none runs here


class ErrorLines(QuietProvider):
    def __init__(self):
        super().__init__()
        self.lines = []

    def Log(self, log_level, line):
        if log_level == LogLevel.kError:
            self.lines.append(bytes(line).decode())


IGNORED = "OnResponseCodeReceived after the status code: ignored"


def path_of(url):
    return url.rsplit("/", 1)[-1].split("?")[0]


# (the request answered with two codes, the codes, the requests made, the
# statuses the host's connection callback sees, whether the second code is
# logged as ignored). The registration reads its code once its reply is
# complete: the later code stands, and a registration refused with 503 and
# then answered 200 with its token registers. The stream hands its code on at
# once: a second one is ignored.
@pytest.mark.parametrize("answered, codes, requests, connections, ignored", [
    ("subscribe", (503, 200), ["subscribe", "bind"], [Status.SUCCESS], False),
    ("subscribe", (200, 503), ["subscribe"], [], False),
    ("bind", (200, 503), ["subscribe", "bind"], [Status.SUCCESS], True),
])
def test_a_second_status_code(answered, codes, requests, connections, ignored):
    provider = ErrorLines()
    Instrumentation.Initialize(provider)
    try:
        client, seen = Requests(), []
        network, metrics, tasks = OnlineNetwork(), MetricsDelegate(), Tasks()
        manager = PushNotificationManager(host_options(), network, metrics, tasks, client)
        manager.Start(TolmAuthData(), -1, lambda status, auth: seen.append(status),
                      lambda topic, change_log: None, lambda status: None)
        replies = {"subscribe": json.dumps({"token": "tok"}).encode(), "bind": None}
        for path, reply in replies.items():
            if path_of(client.requests[-1][0]) != path:
                break
            delegate = client.requests[-1][1]
            for code in codes if path == answered else (200,):
                delegate.OnResponseCodeReceived(code)
            if reply is not None:  # the stream stays open
                delegate.OnResponseDataChunkReceived(reply)
                delegate.OnResponseComplete(Status.SUCCESS)
        assert [path_of(url) for url, _ in client.requests] == requests
        assert seen == connections
        assert sum(line.endswith(IGNORED) for line in provider.lines) == int(ignored)
        del manager, client, delegate
    finally:
        Instrumentation.Cleanup()


# ---- Host delegates driven by native code ----------------------------------------------

class HostDelegate(HttpDelegate):
    def __init__(self, count=0, online=True):
        super().__init__()
        self.count = count
        self.online = online
        self.calls = []

    def record(self, *call):
        self.calls.append(call + (threading.get_native_id(),))

    def OnRequestDataRequested(self, data, size):
        self.record("data", data, size)
        return self.count

    def OnRequestDataRequestedAsync(self, data, size, done):
        self.record("data_async", data, size)
        self.done = done
        done(self.count)

    def OnResponseCodeReceived(self, http_code):
        self.record("code", http_code)

    def OnResponseHeaderReceived(self, key, value):
        self.record("header", key, value)

    def OnResponseDataChunkReceived(self, buffer):
        self.record("chunks", hooks.chunks(buffer), type(buffer))

    def FlushReceivedDataChunksAsync(self, done):
        self.record("flush")
        done()

    def OnResponseComplete(self, transport_status):
        self.record("complete", transport_status, type(transport_status))

    def IsOnline(self):
        self.record("online")
        return self.online


@pytest.mark.parametrize("native_thread", THREADS)
def test_native_code_reaches_every_host_override(native_thread):
    delegate = HostDelegate(count=3)
    assert hooks.request_data(delegate, b"ab\x00cd", 8, native_thread=native_thread) == 3
    completions = hooks.request_data_async(delegate, b"\xffz", 4, native_thread=native_thread)
    hooks.response_code(delegate, 404, native_thread=native_thread)
    hooks.response_header(delegate, b"K", "\u00e9".encode(), native_thread=native_thread)
    hooks.data_chunks(delegate, [b"x", b"yz"], native_thread=native_thread)
    flushes = hooks.flush(delegate, native_thread=native_thread)
    hooks.complete(delegate, 30, native_thread=native_thread)
    assert hooks.is_online(delegate, native_thread=native_thread) is True
    assert completions.values == [3] and flushes.values == [1]
    calls = [call[:-1] for call in delegate.calls]
    # The buffer's contents up to its first zero byte, as bytes.
    assert calls == [
        ("data", b"ab", 8), ("data_async", b"\xffz", 4), ("code", 404), ("header", "K", "\u00e9"),
        ("chunks", [b"x", b"yz"], ChunkedBuffer), ("flush",),
        ("complete", Status(30), Status), ("online",)]
    assert all((c[-1] == threading.get_native_id()) != native_thread for c in delegate.calls)


@pytest.mark.parametrize("native_thread", THREADS)
def test_native_calls_of_host_overrides_do_not_leak(native_thread):
    delegate = HostDelegate(count=1)

    def every_operation():
        hooks.request_data(delegate, b"ab", 4, native_thread=native_thread)
        hooks.request_data_async(delegate, b"ab", 4, native_thread=native_thread)
        hooks.response_code(delegate, 200, native_thread=native_thread)
        hooks.response_header(delegate, b"k", b"v", native_thread=native_thread)
        hooks.data_chunks(delegate, [b"x"], native_thread=native_thread)
        hooks.flush(delegate, native_thread=native_thread)
        hooks.complete(delegate, 1, native_thread=native_thread)
        hooks.is_online(delegate, native_thread=native_thread)
        del delegate.calls[:], delegate.done

    every_operation()  # warm-up: the override lookups are cached per class
    for watched in (delegate, HostDelegate, ChunkedBuffer, Status):
        assert refcount_after(every_operation, watched) == 0, watched


def test_the_async_completion_can_be_kept_and_called_later():
    delegate = HostDelegate(count=1)
    completions = hooks.request_data_async(delegate, b"", 4)
    delegate.done(4)
    assert completions.values == [1, 4]
    with pytest.raises(ValueError, match="byte count 5 exceeds the buffer size 4"):
        delegate.done(5)
    assert completions.values == [1, 4]


@pytest.mark.parametrize("native_thread", THREADS)
def test_host_counts_beyond_the_buffer(native_thread, unraisable):
    delegate = HostDelegate(count=9)
    with unraisable.capture() as reports:
        if native_thread:
            # Reported; the native caller sees no bytes rather than too many.
            assert hooks.request_data(delegate, b"", 4, native_thread=True) == 0
            completions = hooks.request_data_async(delegate, b"", 4, native_thread=True)
        else:
            with pytest.raises(ValueError, match="OnRequestDataRequested: byte count 9"):
                hooks.request_data(delegate, b"", 4)
            with pytest.raises(ValueError, match="OnRequestDataRequestedAsync: byte count 9"):
                hooks.request_data_async(delegate, b"", 4)
            completions = None
    if native_thread:
        assert [r[0] for r in reports] == [ValueError, ValueError]
        assert completions.values == []
    else:
        assert reports == []


@pytest.mark.parametrize("result, online", [(True, True), (False, False), (None, False),
                                            (1, True), (0, False)])
def test_is_online_results(result, online):
    assert hooks.is_online(HostDelegate(online=result)) is online


@pytest.mark.parametrize("result", ["yes", [1], object()])
def test_is_online_results_that_do_not_convert(result):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        hooks.is_online(HostDelegate(online=result))


def test_request_data_results_that_do_not_convert():
    for result in ("3", -1, 2.0):
        with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
            hooks.request_data(HostDelegate(count=result), b"", 4)


DRIVERS = {
    "OnRequestDataRequested": lambda d, t: hooks.request_data(d, b"", 4, native_thread=t),
    "OnRequestDataRequestedAsync": lambda d, t: hooks.request_data_async(d, b"", 4,
                                                                         native_thread=t),
    "OnResponseCodeReceived": lambda d, t: hooks.response_code(d, 200, native_thread=t),
    "OnResponseHeaderReceived": lambda d, t: hooks.response_header(d, b"k", b"v",
                                                                   native_thread=t),
    "OnResponseDataChunkReceived": lambda d, t: hooks.data_chunks(d, [b"x"], native_thread=t),
    "FlushReceivedDataChunksAsync": lambda d, t: hooks.flush(d, native_thread=t),
    "OnResponseComplete": lambda d, t: hooks.complete(d, 1, native_thread=t),
    "IsOnline": lambda d, t: hooks.is_online(d, native_thread=t),
}


@pytest.mark.parametrize("operation", sorted(DRIVERS))
@pytest.mark.parametrize("native_thread", THREADS)
def test_operations_without_override(operation, native_thread, unraisable):
    text = PURE.format(f"HttpDelegate::{operation}")
    with unraisable.capture() as reports:
        if native_thread:
            DRIVERS[operation](HttpDelegate(), True)
        else:
            with pytest.raises(RuntimeError, match=f"^{text}$"):
                DRIVERS[operation](HttpDelegate(), False)
    assert reports == ([(RuntimeError, text, f"HttpDelegate::{operation}")]
                       if native_thread else [])


@pytest.mark.parametrize("operation", sorted(DRIVERS))
def test_raising_overrides_on_a_native_thread(operation, unraisable):
    class Raising(HttpDelegate):
        pass

    def fail(self, *args):
        raise Boom(operation)

    setattr(Raising, operation, fail)
    with unraisable.capture() as reports:
        DRIVERS[operation](Raising(), True)
    assert reports == [(Boom, operation, f"HttpDelegate::{operation}")]
    with pytest.raises(Boom, match=operation):
        DRIVERS[operation](Raising(), False)


def test_base_calls_and_partial_subclasses():
    class Recursing(HttpDelegate):
        def IsOnline(self):
            return HttpDelegate.IsOnline(self)

    with pytest.raises(RuntimeError, match=PURE.format("HttpDelegate::IsOnline")):
        hooks.is_online(Recursing())

    class CodeOnly(HttpDelegate):
        def OnResponseCodeReceived(self, http_code):
            self.code = http_code

    partial = CodeOnly()
    with pytest.raises(RuntimeError, match=PURE.format("HttpDelegate::IsOnline")):
        HttpDelegate.IsOnline(partial)
    # From outside the override, the bound method reaches it.
    HttpDelegate.OnResponseCodeReceived(partial, 201)
    assert partial.code == 201


def test_undecodable_header_text_raises_in_the_caller():
    with pytest.raises(UnicodeDecodeError):
        hooks.response_header(HostDelegate(), b"\xff", b"v")

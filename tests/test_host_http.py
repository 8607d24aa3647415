"""The demo host's HTTP client on its own, against a loopback server, with
requests and delegates of the test's: requests asked for from inside
another request's callbacks, as kobal asks for its next acknowledgement."""

import asyncio
import contextlib
import re
import types

import pytest
from aiohttp import web

from children import run_loop, until
from demo import host as H

SUCCESS, CANCELLED = int(H.Status.SUCCESS), int(H.Status.CANCELLED)


class Delegate:
    """Records each callback as (name, what, value); `cancel` is its flag."""

    def __init__(self, name, log, cancel=False):
        self.name, self.log, self.cancel = name, log, cancel
        self.on_chunk = self.on_complete = lambda: None

    def ShouldCancelRequest(self):
        return self.cancel

    def OnResponseCodeReceived(self, code):
        self.log.append((self.name, "code", code))

    def OnResponseHeaderReceived(self, key, value):
        pass

    def OnResponseDataChunkReceived(self, chunk):
        self.log.append((self.name, "chunk", bytes(chunk)))
        self.on_chunk()

    def OnResponseComplete(self, status):
        self.log.append((self.name, "complete", int(status)))
        self.on_complete()


def request(url):
    return types.SimpleNamespace(
        http_method=0, url=url, headers=[], has_body_data_sender=False,
        has_async_data_reader=False, request_body_size=-1, max_idle_seconds=0)


def answered(name):
    return [(name, "code", 200), (name, "chunk", b"ok"), (name, "complete", SUCCESS)]


@contextlib.asynccontextmanager
async def serving(routes, **client_options):
    """A loopback server answering GET `routes` ({path: handler}) and the
    demo host's client; yields (base URL, client, callback log, host errors)
    and checks that every exchange ended without a host error."""
    app = web.Application()
    for path, handler in routes.items():
        app.router.add_get(path, handler)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    url = "http://127.0.0.1:%d/" % runner.addresses[0][1]
    errors, log = [], []
    client = H.AiohttpClient(asyncio.get_running_loop(), types.SimpleNamespace(online=True),
                             errors.append, **client_options)
    try:
        yield url, client, log, errors
        assert errors == [] and not client._exchanges
    finally:
        await client.close()
        await runner.cleanup()


async def completions(log, count, tries=200):
    """Waits until `count` exchanges have completed, or `tries` short naps."""
    for _ in range(tries):
        if len([e for e in log if e[1] == "complete"]) >= count:
            break
        await asyncio.sleep(0.01)


# (from which callback of the first request the others are asked for, their
# cancel flags, what each of them sees)
CASES = [
    ("complete", [False], answered("b")),
    ("complete", [True], [("b", "complete", CANCELLED)]),
    ("complete", [False, False], answered("b") + answered("c")),
    ("complete", [True, False], [("b", "complete", CANCELLED)] + answered("c")),
    ("chunk", [False], answered("b")),
    ("chunk", [True], [("b", "complete", CANCELLED)]),
]


@pytest.mark.parametrize("where, flags, seen", CASES)
def test_requests_asked_for_from_a_callback(where, flags, seen):
    async def go():
        async def ok(request):
            return web.Response(body=b"ok")
        async with serving({"/": ok}) as (url, client, log, errors):
            first = Delegate("a", log)
            others = [Delegate(chr(ord("b") + i), log, cancel) for i, cancel in enumerate(flags)]

            def ask():
                for d in others:
                    client.Execute(request(url), d)
            setattr(first, "on_" + where, ask)
            client.Execute(request(url), first)
            await completions(log, 1 + len(others))
            assert [e for e in log if e[0] == "a"] == answered("a")
            assert [e for e in log if e[0] != "a"] == seen
    run_loop(go())


@pytest.mark.parametrize("body", [False, True])
def test_flag_raised_by_a_completion_is_seen_before_the_next_request_waits(body):
    """A completion raises the flag of an idle long-lived request and asks
    for another request, which runs next in the same task: the look at the
    flags before that request goes out ends the idle one. The client has no
    timer that would find it later."""
    async def go():
        async def ok(request):
            return web.Response(body=b"ok")

        async def idle(request):
            await asyncio.sleep(30)
            return web.Response(body=b"late")
        async with serving({"/": ok, "/idle": idle}) as (url, client, log, errors):
            stream = Delegate("s", log)
            client.Execute(request(url + "idle"), stream)
            await asyncio.sleep(0.05)
            first, second = Delegate("a", log), Delegate("b", log)
            if body:
                second.OnRequestDataRequested = lambda size: (2, b"hi")
            second_request = request(url)
            second_request.has_body_data_sender, second_request.request_body_size = body, 2

            def finish():
                stream.cancel = True
                client.Execute(second_request, second)
            first.on_complete = finish
            client.Execute(request(url), first)
            await completions(log, 3, tries=100)
            completes = [(e[0], e[2]) for e in log if e[1] == "complete"]
            assert completes == [("a", SUCCESS), ("s", CANCELLED), ("b", SUCCESS)]
    run_loop(go())


def test_delegate_that_cancels_itself_gets_no_further_chunk():
    """A delegate raises its own flag in a chunk of a reply that has already
    arrived whole: the chunks after it are not fed, and it ends CANCELLED."""
    async def go():
        async def big(request):
            return web.Response(body=b"abcdefghijkl")
        async with serving({"/": big}, chunk_size=4) as (url, client, log, errors):
            delegate = Delegate("a", log)

            def cancel_self():
                delegate.cancel = True
            delegate.on_chunk = cancel_self
            client.Execute(request(url), delegate)
            await completions(log, 1)
            assert log == [("a", "code", 200), ("a", "chunk", b"abcd"), ("a", "complete", CANCELLED)]
    run_loop(go())


@pytest.mark.parametrize("body", [b"", b"ok"])
def test_delegate_that_cancels_itself_on_its_status_code_never_ends_successfully(body):
    """A delegate raises its own flag when it hears the status code (kobal's
    connection callback may disconnect there): whether or not a body follows,
    the exchange ends CANCELLED, which kobal must not read as a clean end."""
    async def go():
        async def reply(request):
            return web.Response(body=body)
        async with serving({"/": reply}) as (url, client, log, errors):
            delegate = Delegate("a", log)
            code = delegate.OnResponseCodeReceived

            def cancel_on_code(status):
                code(status)
                delegate.cancel = True
            delegate.OnResponseCodeReceived = cancel_on_code
            client.Execute(request(url), delegate)
            await completions(log, 1)
            assert log == [("a", "code", 200), ("a", "complete", CANCELLED)]
    run_loop(go())


def test_a_header_that_is_not_utf8_reaches_kobal_as_received():
    # A proxy may add a header in Latin-1. kobal takes header bytes as they
    # came; text decoded with an escape for the odd byte has no UTF-8 form,
    # and kobal would refuse it, failing each request the header comes with.
    note = b"X-Note: caf\xe9\r\n"
    token = b'{"token": "t-1", "ttl": "604800"}'
    replies = {
        b"POST /stream/wendle/connect/subscribe": b"HTTP/1.1 200 OK\r\n" + note +
        b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(token) + token,
        # The stream: its head, then nothing until the test ends.
        b"GET /stream/wendle/connect/bind": b"HTTP/1.1 200 OK\r\n" + note +
        b"Transfer-Encoding: chunked\r\n\r\n",
    }

    async def go():
        async def answer(reader, writer):
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                    await reader.readexactly(int(length.group(1)) if length else 0)
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                writer.write(next(r for line, r in replies.items() if head.startswith(line)))
                await writer.drain()

        server = await asyncio.start_server(answer, "127.0.0.1", 0)
        base = "http://127.0.0.1:%d/stream" % server.sockets[0].getsockname()[1]
        host = H.PushHost({"wendle_stream_base_uri": base, "wendle_connection_base_uri": base,
                           "device_checkin_base_uri": base, "device_registration_base_uri": base,
                           "pirou_base_uri": base}, "stream")
        try:
            host.start()
            await until(host, lambda: host.auth_data is not None or host.errors, 5, "bind")
            assert host.errors == [] and host.auth_data is not None
        finally:
            await host.close()
            server.close()
    run_loop(go())

"""The demo host's HTTP client against a loopback server that closes kept-alive
connections: a request that goes out on a pooled connection as the server
closes it (the server's idle timeout, a proxy's keepalive_timeout) must go
out once more on a new connection, and only then."""

import asyncio
import types

import pytest

from children import run_loop, wait_for
from demo import host as H

SUCCESS = int(H.Status.SUCCESS)
NETWORK_TRANSPORT_ERROR = int(H.Status.NETWORK_TRANSPORT_ERROR)

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


class ClosingServer:
    """A minimal HTTP/1.1 server on loopback. `plan(connection number, its
    request number)` says what to do with each request as it arrives:
    "answer" it and keep the connection, "close" the connection without a
    byte (as an idle timeout firing just then), or answer with a "partial"
    head and close. Every arrival is recorded as (connection, request, body)."""

    def __init__(self, plan):
        self.plan = plan
        self.arrivals = []
        self.connections = 0

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.url = "http://127.0.0.1:%d/x" % self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    async def _serve(self, reader, writer):
        self.connections += 1
        conn = self.connections
        n = 0
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                body = await reader.readexactly(length)
                n += 1
                self.arrivals.append((conn, n, body))
                action = self.plan(conn, n)
                if action == "answer":
                    writer.write(OK)
                    await writer.drain()
                    continue
                if action == "partial":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Le")
                    await writer.drain()
                break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()


class Delegate:
    def __init__(self, body=b""):
        self.body = body
        self.events = []
        self.done = asyncio.get_running_loop().create_future()

    def ShouldCancelRequest(self):
        return False

    def OnRequestDataRequested(self, size):
        body, self.body = self.body, b""
        return len(body), body

    def OnResponseCodeReceived(self, code):
        self.events.append(code)

    def OnResponseHeaderReceived(self, key, value):
        pass

    def OnResponseDataChunkReceived(self, chunk):
        self.events.append(bytes(chunk))

    def OnResponseComplete(self, status):
        self.events.append(int(status))
        self.done.set_result(None)


def online_client():
    """The demo host's client, online, failing the test on a host error."""
    return H.AiohttpClient(asyncio.get_running_loop(), types.SimpleNamespace(online=True),
                           pytest.fail)


def request(url, body):
    return types.SimpleNamespace(
        http_method=1 if body else 0, url=url, headers=[("Content-Type", "application/json")],
        has_body_data_sender=bool(body), has_async_data_reader=False,
        request_body_size=len(body) if body else -1, max_idle_seconds=-1)


ANSWERED = [200, b"ok", SUCCESS]
BROKEN = [NETWORK_TRANSPORT_ERROR]


def first_kept_then(second):
    """Connection 1 answers its first request; its second gets `second`;
    every later connection answers."""
    return lambda conn, n: "answer" if conn > 1 or n == 1 else second


# (what the server does, what the second request sees, the arrivals as
# (connection, request), the client's count of requests sent again)
CASES = {
    # The connection closed under the request: sent again on a new one.
    "reused, closed": (first_kept_then("close"), ANSWERED, [(1, 1), (1, 2), (2, 1)], 1),
    # The new connection fails as well: reported, not sent a third time.
    "reused, closed, and the new one too":
        (lambda conn, n: "answer" if (conn, n) == (1, 1) else "close",
         BROKEN, [(1, 1), (1, 2), (2, 1)], 1),
    # Part of the reply came back: the server took the request up.
    "reused, a partial reply": (first_kept_then("partial"), BROKEN, [(1, 1), (1, 2)], 0),
}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("body", [b"", b"{'token': 't',message_id: 'm-1'}"])
def test_request_on_a_closed_kept_alive_connection(case, body):
    plan, seen, arrivals, retries = CASES[case]

    async def go():
        async with ClosingServer(plan) as server:
            client = online_client()
            try:
                for want in (ANSWERED, seen):
                    d = Delegate(body)
                    client.Execute(request(server.url, body), d)
                    await wait_for(d.done, 5)
                    assert d.events == want
            finally:
                await client.close()
            assert [(c, n) for c, n, _ in server.arrivals] == arrivals
            # Each try carries the whole body.
            assert {b for _, _, b in server.arrivals} == {body}
            assert client.stale_retries == retries
    run_loop(go())


def test_request_on_a_new_connection_closed_unanswered_is_not_sent_again():
    async def go():
        async with ClosingServer(lambda conn, n: "close") as server:
            client = online_client()
            try:
                d = Delegate()
                client.Execute(request(server.url, b""), d)
                await wait_for(d.done, 5)
                assert d.events == BROKEN
            finally:
                await client.close()
            assert [(c, n) for c, n, _ in server.arrivals] == [(1, 1)]
            assert client.stale_retries == 0
    run_loop(go())


def test_a_retry_takes_no_other_pooled_connection():
    # Three connections kept alive, then the server closes every one of them
    # as its next request arrives: the retry must not try another of them.
    async def go():
        async with ClosingServer(lambda conn, n: "answer" if n == 1 else "close") as server:
            client = online_client()
            try:
                ds = [Delegate() for _ in range(3)]
                for d in ds:
                    client.Execute(request(server.url, b""), d)
                await wait_for(asyncio.gather(*(d.done for d in ds)), 5)
                assert server.connections == 3
                d = Delegate()
                client.Execute(request(server.url, b""), d)
                await wait_for(d.done, 5)
                assert d.events == ANSWERED
            finally:
                await client.close()
            assert [n for _, n, _ in server.arrivals] == [1, 1, 1, 2, 1]
            assert server.connections == 4 and client.stale_retries == 1
    run_loop(go())

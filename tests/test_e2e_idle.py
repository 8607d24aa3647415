"""A connected host with nothing to do: it must not wake for nothing, yet
still end what kobal asks it to end at once, and end a silent stream when
its idle limit runs out. Over real HTTP on loopback, both transports."""

import asyncio
import time

import pytest

from children import budget, published, run_loop, until, wait_for
from demo.testing import BIND, TRANSPORTS, delivered_once, road, settle


class WakeCounter:
    """Counts the times the event loop slept in its selector and woke:
    selects that could block (a timeout of None or above 0)."""

    def __init__(self, loop):
        self.count = 0
        selector = loop._selector
        select = selector.select

        def counting(timeout=None):
            ready = select(timeout)
            if timeout is None or timeout > 0:
                self.count += 1
            return ready
        selector.select = counting
        self._undo = lambda: delattr(selector, "select")

    def close(self):
        self._undo()


async def turns(predicate, n=50):
    """Lets the loop go round up to `n` times without waiting for any time to
    pass; returns whether `predicate()` came to hold."""
    for _ in range(n):
        if predicate():
            return True
        await asyncio.sleep(0)
    return predicate()


def downstream(host):
    """The host's long-lived requests still open."""
    return [ex for ex in host.http._exchanges if ex.max_idle > 0]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_connected_idle_host_does_not_wake(transport):
    # No keepalives and a long idle limit: nothing is due within the second
    # counted, so a host that polls shows its poll.
    async def go():
        async with road(transport, service={"keepalive": None},
                        host={"max_idle_secs": 60}) as (svc, host):
            await published(svc, host, [1])
            await settle(budget(0.3))   # the acknowledgement's own wake-ups
            wakes = WakeCounter(asyncio.get_running_loop())
            try:
                await asyncio.sleep(1.0)   # the one wake-up expected
            finally:
                wakes.close()
            assert wakes.count <= 2, "%d wake-ups in an idle second" % wakes.count
            assert [s for s, _ in host.connections] == ["SUCCESS"]
            assert host.errors == [] and host.failures == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("operation", ["restart", "purge"])
def test_restart_and_purge_end_the_idle_request_at_once(transport, operation):
    # kobal raises the stream's cancel flag inside the call; the host ends the
    # request on its next turns, without waiting for any timer.
    async def go():
        async with road(transport, service={"keepalive": None},
                        host={"max_idle_secs": 60}) as (svc, host):
            await published(svc, host, [1])
            await settle(0.2)
            old = downstream(host)
            assert len(old) == 1
            if operation == "restart":
                host.restart()
            else:
                purged = host.purge_auth_data(host.auth_data, 2)
            assert await turns(lambda: old[0].done), "the old request is still open"
            if operation == "restart":
                await until(host, lambda: len(host.connections) == 2, 10, "the new connection")
                await published(svc, host, [2])
                assert [s for s, _ in host.connections] == ["SUCCESS", "SUCCESS"]
                assert delivered_once(svc, host)
            else:
                assert await wait_for(purged, 10) == "SUCCESS"
                await settle(0.2)
                assert downstream(host) == []
            assert host.errors == [] and host.failures == []
            assert host.metrics.assertion_ids == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_silent_stream_ends_with_timeout_within_a_second_of_its_limit(transport):
    limit = 2
    async def go():
        seen = []
        async with road(transport, service={"keepalive": None},
                        host={"max_idle_secs": limit,
                              "on_connection": lambda name, auth: seen.append(
                                  (name, time.monotonic()))}) as (svc, host):
            await until(host, lambda: any(n == "TIMEOUT_EXCEEDED" for n, _ in seen),
                        limit + 5, "the idle limit")
            bound = svc.request_times(BIND[transport])[0]
            ended = [t for n, t in seen if n == "TIMEOUT_EXCEEDED"][0]
            # The request left the host a moment before the service saw it.
            assert limit - 0.5 <= ended - bound < limit + 1.0, ended - bound
            assert [n for n, _ in seen][:2] == ["SUCCESS", "TIMEOUT_EXCEEDED"]
            assert host.network.connection_timeouts == 1
            # It connects again and delivers.
            await until(host, lambda: len(seen) >= 3, 10, "the next connection")
            await published(svc, host, [1])
            assert delivered_once(svc, host)
            assert host.errors == [] and host.failures == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_data_within_the_limit_keeps_the_stream(transport):
    # Messages come more often than the limit, but the whole run is several
    # limits long: a deadline not moved on by the data would end the stream.
    limit = 2
    async def go():
        async with road(transport, service={"keepalive": None},
                        host={"max_idle_secs": limit}) as (svc, host):
            await until(host, lambda: host.connections, 10, "the connection")
            for version in range(1, 11):
                await asyncio.sleep(0.5)
                svc.publish("/topics/Vessa", version)
            await until(host, lambda: len(host.notifications) == 10, 10, "10 notifications")
            assert [s for s, _ in host.connections] == ["SUCCESS"]
            assert svc.count(BIND[transport]) == 1
            assert host.network.connection_timeouts == 0
            assert delivered_once(svc, host)
            assert host.errors == [] and host.failures == []
    run_loop(go())

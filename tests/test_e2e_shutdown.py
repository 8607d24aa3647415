"""Shutting a host down while the manager still has work out: the long-lived
stream, an acknowledgement, a subscription waiting for the token bucket, a
retry waiting for its delay. The careful order (stop the requests, drop the
tasks, drop the manager) and a careless one (drop the manager, then let the
work finish) must both end quietly."""

import gc
import weakref

import pytest

from children import published, run_loop, until
from demo import host as H
from demo.testing import ACK, BIND, TRANSPORTS, road, settle


async def busy(svc, host, transport):
    """Leaves the manager with a stream, an acknowledgement and a Pirou
    subscription outstanding."""
    await published(svc, host, [1])
    svc.stall(ACK[transport], 30)
    svc.publish("/topics/Vessa", 2)
    await until(svc, lambda: svc.acks_in_flight == 1, 5, "an acknowledgement in flight")
    host.subscribe_my_vessa(svc.access_token, "subscriber")
    assert host.executor.pending() > 0
    assert len(host.http._exchanges) == 2   # the stream and the acknowledgement


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("manager_first", [False, True])
def test_shutdown_with_requests_in_flight(transport, manager_first):
    async def go():
        async with road(transport) as (svc, host):
            await busy(svc, host, transport)
            seen = (list(host.notifications), list(host.connections), list(host.failures))
            await host.close(manager_first=manager_first)
            assert host.manager is None
            await settle(0.3)
            # Nothing reached the host after the close, and the service saw
            # the stream go.
            assert (host.notifications, host.connections, host.failures) == seen
            assert host.errors == []
            await until(svc, lambda: not svc.open_streams, 5, "the stream to close")
            assert host.executor.pending() == 0 and not host.http._exchanges
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_shutdown_while_a_retry_waits(transport):
    async def go():
        async with road(transport, host={"backoff": (300, 300, 2)}) as (svc, host):
            svc.refuse(BIND[transport], 503, times=100)
            await until(host, lambda: host.executor.retries >= 2, 10, "a pending retry")
            binds = svc.count(BIND[transport])
            await host.close()
            await settle(0.6)
            assert svc.count(BIND[transport]) == binds
            assert host.errors == []
    run_loop(go())


def test_a_dropped_host_is_released():
    # Once the manager is gone nothing native keeps the host's callbacks, so
    # the host and everything it made can be collected.
    async def go():
        async with road("stream", start=False) as (svc, _):
            host = H.PushHost(svc.endpoints(), "stream")
            host.start()
            await published(svc, host, [1])
            await host.close()
            ref = weakref.ref(host)
            del host
            gc.collect()
            assert ref() is None
    run_loop(go())

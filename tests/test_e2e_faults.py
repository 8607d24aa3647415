"""The push client against a misbehaving service: broken streams, frames it
cannot read, orders to disconnect, silence, refused requests. After each, the
client must recover on its own and deliver every message exactly once."""

import pytest

from children import published, run_loop, until
from demo.testing import ACK, BIND, REGISTER, TRANSPORTS, delivered_once, gaps, lines, road, settle


def statuses(host):
    return [s for s, _ in host.connections]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_dropped_mid_frame_reconnects_and_redelivers(transport):
    async def go():
        async with road(transport) as (svc, host):
            await published(svc, host, [1])
            svc.drop_mid_frame()
            await published(svc, host, [2, 3])
            await settle()
            assert delivered_once(svc, host)
            assert statuses(host) == ["SUCCESS", "NETWORK_TRANSPORT_ERROR", "SUCCESS"]
            assert svc.messages["m-2"].sent == 2   # half of it went on the broken stream
            assert host.errors == [] and host.failures == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("size", [10001, 12000, 40000])
def test_frame_over_the_size_limit_then_recovery(transport, size):
    async def go():
        async with road(transport) as (svc, host):
            await published(svc, host, [1])
            svc.oversized_frame(size)
            svc.publish("/topics/Vessa", 2)
            await until(host, lambda: len(host.notifications) == 2, 10, "recovery")
            await settle()
            assert delivered_once(svc, host)
            assert lines(host, "Message size too big, cancel connection request")
            # A passing fault: retried, not the end of the manager.
            assert statuses(host) == ["SUCCESS", "TEMPORARILY_UNAVAILABLE", "SUCCESS"]
            assert host.failures == [] and host.errors == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_malformed_frame_is_skipped(transport):
    async def go():
        async with road(transport) as (svc, host):
            await published(svc, host, [1])
            svc.malformed_frame()
            await published(svc, host, [2, 3])
            await settle()
            assert delivered_once(svc, host)
            assert statuses(host) == ["SUCCESS"]      # the stream went on
            if transport == "stream":
                assert len(lines(host, "unexpected json format, ignoring")) == 2
            else:
                assert len(lines(host, "Wrong message format, ignoring")) == 1
            assert host.errors == [] and host.metrics.assertion_ids == []
    run_loop(go())


def test_message_of_death_stops_the_client():
    # The service means the client to stop: the connection ends CANCELLED,
    # the failure callback follows, and nothing registers or connects again
    # until the host starts over.
    async def go():
        async with road("stream") as (svc, host):
            await published(svc, host, [1])
            svc.order_disconnect()
            await until(host, lambda: host.failures, 5, "the failure callback")
            await settle(0.5)
            assert lines(host, "Got DataMessageOfDeath, cancel TOLM connection request")
            assert statuses(host) == ["SUCCESS", "CANCELLED"]
            assert host.failures == ["CANCELLED"]
            assert svc.count("subscribe") == 1 and svc.count("bind") == 1
            # The service sees the stream end when its write fails, which
            # takes a while on a loaded machine.
            await until(svc, lambda: not svc.open_streams, 5, "the stream to end")
            host.restart()
            await until(svc, lambda: svc.count("subscribe") == 2, 5, "a new registration")
            await published(svc, host, [2])
            assert delivered_once(svc, host)
            assert host.errors == []
    run_loop(go())


def test_message_of_death_with_a_message_behind_it_leaves_at_most_one_connection():
    # The message that follows the order in the same delivery is still read,
    # and its acknowledgement, under the withdrawn token, fails with
    # AUTH_ERROR. Whichever ends first decides: the connection's end stops
    # the client (CANCELLED), or the refused acknowledgement starts it over
    # from a new registration. Either way the client holds at most one
    # stream, never one it can no longer cancel.
    async def go():
        async with road("stream") as (svc, host):
            await published(svc, host, [1])
            svc.order_disconnect()
            svc.publish("/topics/Vessa", 2)
            await until(host, lambda: len(host.notifications) >= 2, 10, "the message")
            await settle(1.0)
            assert len(svc.open_streams) <= 1, [(s.id, s.token) for s in svc.open_streams]
            assert host.notifications[1] == ("/topics/Vessa", 3)
            if host.failures:
                assert host.failures == ["CANCELLED"]
                assert statuses(host) == ["SUCCESS", "CANCELLED"]
                assert svc.count("subscribe") == 1
                await until(svc, lambda: not svc.open_streams, 5, "the stream to end")
            else:
                assert svc.count("subscribe") == 2 and len(svc.open_streams) == 1
            assert host.errors == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_silent_stream_times_out_and_reconnects(transport):
    async def go():
        async with road(transport, service={"keepalive": 0.3},
                        host={"max_idle_secs": 2}) as (svc, host):
            await published(svc, host, [1])
            svc.stall(BIND[transport], 30)
            svc.drain()   # the next stream is the silent one
            await until(svc, lambda: svc.count(BIND[transport]) == 2, 5)
            svc.publish("/topics/Vessa", 2)
            await until(host, lambda: len(host.notifications) == 2, 10, "the message after")
            assert statuses(host) == ["SUCCESS", "TIMEOUT_EXCEEDED", "SUCCESS"]
            assert host.network.connection_timeouts == 1
            assert delivered_once(svc, host)
            assert host.errors == [] and host.failures == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("code,times", [(500, 1), (401, 1), (404, 4)])
def test_refused_registration_is_retried_up_to_the_limit(transport, code, times):
    # Registration replies are not mapped like the others: every refusal,
    # 401 included, is an INVALID_ARGUMENT, retried up to the limit.
    async def go():
        async with road(transport, start=False) as (svc, host):
            svc.refuse(REGISTER[transport], code, times=times)
            host.start(None, 3)
            if times <= 3:
                await published(svc, host, [1])
                assert svc.count(REGISTER[transport]) == times + 1
                assert host.failures == []
            else:
                await until(host, lambda: host.failures, 10, "the failure callback")
                await settle()
                assert host.failures == ["INVALID_ARGUMENT"]
                assert svc.count(REGISTER[transport]) == 4
                assert host.connections == []
            assert host.network.http_errors == []
            assert host.errors == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_refused_acknowledgement_is_delivered_and_the_stream_starts_over(transport):
    async def go():
        async with road(transport) as (svc, host):
            await published(svc, host, [1])
            svc.refuse(ACK[transport], 503)
            svc.publish("/topics/Vessa", 2)
            # Delivered with the failure, left unacknowledged, so sent again
            # on the next stream: kobal delivers it twice (at least once),
            # and the host hands it over once.
            await until(host, lambda: host.repeats == 1, 10, "the redelivery")
            await settle()
            assert host.notifications == [("/topics/Vessa", 2), ("/topics/Vessa", 3)]
            # The retry connects anew, which the host is told.
            assert statuses(host) == ["SUCCESS", "SUCCESS"]
            assert svc.count(BIND[transport]) == 2
            assert lines(host, "Ack failure TEMPORARILY_UNAVAILABLE")
            await published(svc, host, [3])
            assert host.errors == [] and host.failures == []
    run_loop(go())


def assert_paced(host, delays, waits):
    """Each retry delay is longer than the one before (by the backoff's rule
    for retries that follow each other closely), or both are the limit. The
    delay starts over only where the path proved itself: after an accepted
    connection that stayed up for the backoff limit before it failed, as a
    loaded machine can stretch one. A connection stayed up at most from its
    bind to the next one (`waits`), less the delay between them."""
    start = host.options.exponential_backoff_start_ms
    limit = host.options.exponential_backoff_limit_ms
    assert delays[0] == start, delays
    for i in range(1, len(delays)):
        up = waits[i] - delays[i] / 1000.0
        if delays[i] == start and up >= limit / 1000.0 - 0.005:
            continue
        assert delays[i - 1] < delays[i] or delays[i - 1] == delays[i] == limit, \
            (i, delays, waits)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_acknowledgements_refused_together_leave_one_paced_retry(transport):
    # Eight acknowledgements refused while reconnections are refused too. A
    # connection's refused acknowledgements and its end make one failure, and
    # one reconnection at a time follows, each waiting longer than the one
    # before up to the limit, as refused connections do: at most one per
    # refused acknowledgement or connection.
    async def go():
        async with road(transport) as (svc, host):
            await published(svc, host, [1])
            binds = svc.count(BIND[transport])
            svc.refuse(ACK[transport], 503, times=8)
            svc.refuse(BIND[transport], 503, times=3)
            for version in range(2, 10):
                svc.publish("/topics/Vessa", version)
            await until(
                host, lambda: {c for _, c in host.notifications} >= set(range(2, 11)), 20,
                "every notification")
            settled = svc.count(BIND[transport])
            await settle(1.0)
            assert svc.count(BIND[transport]) == settled
            # One retry for each reconnection, and no reconnection before its
            # delay was up.
            delays = host.executor.retry_delays
            assert len(delays) == settled - binds <= 8 + 3, (delays, settled - binds)
            waits = gaps(svc.request_times(BIND[transport])[binds - 1:])
            for waited, asked in zip(waits, delays):
                assert waited >= asked / 1000.0 - 0.005, (waits, delays)
            # An accepted acknowledgement, which starts the delay over, never
            # falls between two refusals here: one is in flight at a time,
            # and the refusals come first.
            assert_paced(host, delays, waits)
            assert host.failures == []
            # Each refused one came again; the host handed each over once.
            assert delivered_once(svc, host)
            assert host.repeats >= 1
            assert host.repeats + host.notification_count == svc.count(ACK[transport])
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_streams_dropped_before_any_message_are_retried_with_growing_delays(transport):
    # A service that accepts each connection and drops it at once: the
    # reconnections slow down to the backoff limit as refused ones do, and
    # start over once a connection has delivered a notification.
    async def go():
        async with road(transport, start=False) as (svc, host):
            for _ in range(5):
                svc.drop_mid_frame()
            host.start()
            await until(svc, lambda: svc.count(BIND[transport]) == 6, 10, "six connections")
            await published(svc, host, [1])
            # No attempt came before its delay was up.
            delays = host.executor.retry_delays
            assert len(delays) == 5, delays
            waits = gaps(svc.request_times(BIND[transport]))
            assert_paced(host, delays, waits)
            for waited, asked in zip(waits, delays):
                assert waited >= asked / 1000.0 - 0.005, (waits, delays)
            assert statuses(host) == ["SUCCESS", "NETWORK_TRANSPORT_ERROR"] * 5 + ["SUCCESS"]
            svc.drop_mid_frame()
            await published(svc, host, [2])
            assert host.executor.retry_delays[-1] == 50
            assert delivered_once(svc, host)
            assert host.errors == [] and host.failures == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_streams_drained_before_any_message_are_reconnected_with_growing_delays(transport):
    # A service that drains each connection at once. A drain is no failure:
    # the host hears of none. But the reconnections slow down as for
    # connections that fail, until a connection has delivered a
    # notification; after that a drained connection is followed at once.
    # The stream service announces its drains, and the first announced one
    # is followed at once: only those in quick succession are paced.
    async def go():
        async with road(transport, start=False) as (svc, host):
            for _ in range(5):
                svc.drain()
            host.start()
            await until(svc, lambda: svc.count(BIND[transport]) == 6, 10, "six connections")
            await published(svc, host, [1])
            delays = host.executor.retry_delays
            paced = 4 if transport == "stream" else 5
            assert len(delays) == paced, delays
            waits = gaps(svc.request_times(BIND[transport]))[5 - paced:]
            assert_paced(host, delays, waits)
            for waited, asked in zip(waits, delays):
                assert waited >= asked / 1000.0 - 0.005, (waits, delays)
            assert len(lines(host, "TOLM connection drained, re-connecting")) == 5
            svc.drain()
            await until(svc, lambda: svc.count(BIND[transport]) == 7, 10, "the reconnection")
            await published(svc, host, [2])
            assert host.executor.retry_delays == delays
            assert statuses(host) == ["SUCCESS"]
            assert delivered_once(svc, host)
            assert host.errors == [] and host.failures == []
    run_loop(go())


def test_repeatedly_refused_fresh_tokens_register_again_after_the_backoff():
    # Each fresh token's connection is refused with 401 before it delivered
    # anything: the fresh registrations wait for the backoff instead of
    # following one another at once.
    async def go():
        async with road("stream", start=False) as (svc, host):
            svc.refuse("bind", 401, times=4)
            host.start()
            await until(svc, lambda: svc.count("subscribe") == 5, 10, "five registrations")
            await published(svc, host, [1])
            # None came before the backoff's first delay was up.
            times = svc.request_times("subscribe")
            assert len(times) == 5
            assert all(waited >= 0.045 for waited in gaps(times)), gaps(times)
            assert statuses(host) == ["AUTH_ERROR"] * 4 + ["SUCCESS"]
            assert delivered_once(svc, host)
            assert host.errors == [] and host.failures == []
    run_loop(go())

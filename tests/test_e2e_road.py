"""The whole road over real HTTP on loopback: kobal's push-notification
manager in the demo host, against the loopback push service, over both
transports. Every wait is bounded; the service stops itself."""

import re

import pytest

from children import published, run_loop, until, wait_for
from demo import host as H
from demo.testing import ACK, BIND, REGISTER, TRANSPORTS, delivered_once, gaps, lines, road, settle

ENTITY = "731942086254"


def clean(host):
    assert host.errors == []
    assert host.metrics.assertion_ids == []
    assert host.failures == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_from_empty_auth_data_to_the_first_notification(transport):
    async def go():
        async with road(transport) as (svc, host):
            # A long identifier makes the connection transport's protobuf
            # acknowledgement body carry bytes that are not UTF-8 text.
            msg = svc.publish("/topics/Vessa", 41, message_id="m-" + "x" * 200)
            await until(host, lambda: host.notifications, 10, "the first notification")
            assert host.notifications == [("/topics/Vessa", 42)]
            assert [s for s, _ in host.connections] == ["SUCCESS"]
            assert svc.acked == [msg.id]
            assert svc.messages[msg.id].acked_at <= host.notified_at[0]

            auth = host.auth_data
            reqs = {r["endpoint"]: r for r in svc.requests}
            if transport == "stream":
                assert [r["endpoint"] for r in svc.requests] == ["subscribe", "bind", "ack"]
                token = auth.token.value()
                assert token in svc.tokens
                assert auth.credentials.SerializeAsString() == b""
                assert reqs["subscribe"]["body"] == \
                    ("authorized_entity=%s&ttl=604800" % ENTITY).encode()
                assert ("Content-Type", "application/x-www-form-urlencoded") in \
                    reqs["subscribe"]["headers"]
                # The token travels percent-escaped; the service reads it back.
                raw = reqs["bind"]["raw_query"]
                assert raw.startswith("token=") and re.search("%3A", raw) and \
                    re.search("%2F", raw) and not set(":/+=") & set(raw[len("token="):])
                assert reqs["ack"]["body"] == \
                    ("{'token': '%s',message_id: '%s'}" % (token, msg.id)).encode()
                assert ("Content-Type", "application/json") in reqs["ack"]["headers"]
            else:
                assert [r["endpoint"] for r in svc.requests] == \
                    ["checkin", "register", "connect", "conn_ack"]
                (cid, (sec, info)), = svc.devices.items()
                assert auth.token.value() in svc.conn_tokens
                assert reqs["checkin"]["body"] == b"{'checkin': {}, 'version': 3}"
                assert reqs["register"]["body"] == (
                    "&device=%s&info=%s&app=org.vessa.demo&sender=%s&X-scope=*"
                    % (cid, info, ENTITY)).encode()
                assert ("Authorization", "MidLogin %s:%s" % (cid, sec)) in \
                    reqs["register"]["headers"]
                for name in ("connect", "conn_ack"):
                    hs = [h for h in reqs[name]["headers"]
                          if h[0] in ("X-Orva-Api-Key", "Authorization", "Content-Type")]
                    assert hs == [("X-Orva-Api-Key", "demo-api-key"),
                                  ("Authorization", "checkin %s:%s %s" % (cid, sec, info)),
                                  ("Content-Type", "application/x-protobuf")]
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("chunk_size", [1, 7, 4096])
def test_frames_split_across_chunks(transport, chunk_size):
    # The service writes several messages at once; the host hands them on in
    # pieces of `chunk_size` bytes, so frames and records are cut anywhere.
    async def go():
        async with road(transport, service={"window": 6},
                        host={"chunk_size": chunk_size}) as (svc, host):
            await published(svc, host, range(12), seconds=20)
            await settle()
            assert delivered_once(svc, host)
            assert [s for s, _ in host.connections] == ["SUCCESS"]
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_burst_above_the_stream_limit_passes_in_host_sized_chunks(transport):
    # 200 messages written at once, about 18 kB of valid frames. The stream
    # parser counts the consumed bytes of a partly read chunk against its
    # 10000-byte limit, so the host's 4096-byte reads are what keeps a
    # healthy burst from being cancelled.
    async def go():
        async with road(transport, service={"window": 300}) as (svc, host):
            await published(svc, host, range(200), seconds=30)
            await settle()
            assert delivered_once(svc, host)
            assert not lines(host, "Message size too big")
            assert [s for s, _ in host.connections] == ["SUCCESS"]
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_long_run_modes_keep_nothing_per_message_and_still_count_right(transport):
    # The soak benchmark runs both sides this way: the service forgets what
    # was acknowledged and records no request, the host records no
    # notification; a message that went down a broken stream still comes
    # again on the next.
    async def go():
        seen = []
        async with road(transport, service={"history": False, "window": 4},
                        host={"record_notifications": False,
                              "on_notification": lambda t, c: seen.append(c)}) as (svc, host):
            for v in range(5):
                svc.publish("/topics/Vessa", v)
            await until(host, lambda: host.notification_count == 5, 20, "5 notifications")
            svc.drop_mid_frame()
            svc.publish("/topics/Vessa", 5)
            await until(host, lambda: host.notification_count == 6, 20, "the redelivery")
            await settle()
            assert sorted(seen) == list(range(1, 7))
            assert host.notifications == [] and host.notified_at == []
            assert host.summary()["notifications"] == 6
            assert svc.messages == {} and svc.acked == [] and svc.requests == []
            stats = svc.stats()
            assert (stats["published"], stats["acked"], stats["unacked"]) == (6, 6, 0)
            assert stats["requests"][ACK[transport]] == 6
            assert stats["requests"][BIND[transport]] == 2
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_acknowledgements_one_at_a_time_each_before_its_notification(transport):
    async def go():
        # Slow acknowledgements let several messages arrive while one is in
        # flight, so the client has to hold them back.
        async with road(transport, service={"window": 8}) as (svc, host):
            svc.stall(ACK[transport], 0.05, times=100)
            await published(svc, host, range(8), seconds=20)
            assert delivered_once(svc, host)
            assert svc.max_acks_in_flight == 1
            by_key = {(m.topic, m.change_log): m for m in svc.messages.values()}
            for key, at in zip(host.notifications, host.notified_at):
                assert by_key[key].acked_at <= at, key
            # Messages that waited went newest first: the order differs from
            # the order sent.
            assert [c for _, c in host.notifications] != sorted(c for _, c in host.notifications)
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_drain_and_reconnect_without_a_second_connection_callback(transport):
    async def go():
        async with road(transport, service={"drain_every": 3}) as (svc, host):
            await published(svc, host, range(10))
            svc.drain()
            await until(svc, lambda: len(svc.streams) >= 5, 10, "the reconnection after a drain")
            await published(svc, host, [10])
            assert delivered_once(svc, host)
            assert [s for s, _ in host.connections] == ["SUCCESS"]
            assert host.http.downstream_requests == len(svc.streams) >= 5
            assert len(lines(host, "TOLM connection drained, re-connecting")) >= 4
            if transport == "stream":
                # Every drain came with its notice.
                assert not lines(host, "without drain message")
            assert host.executor.retries == 0
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_500_on_the_bind_retried_with_growing_delays_up_to_the_limit(transport):
    start_ms, limit_ms, retries = 200, 500, 4

    async def go():
        async with road(transport, host={"backoff": (start_ms, limit_ms, 3)},
                        max_retries=retries) as (svc, host):
            svc.refuse(BIND[transport], 500, times=100)
            await until(host, lambda: host.failures, 15, "the failure callback")
            await settle(0.7)
            assert host.failures == ["TEMPORARILY_UNAVAILABLE"]
            times = svc.request_times(BIND[transport])
            assert len(times) == retries + 1
            assert [s for s, _ in host.connections] == ["TEMPORARILY_UNAVAILABLE"] * (retries + 1)
            # The delays the manager asked for grow from the start to the limit
            # and stay there; no attempt came before its delay was up.
            delays = host.executor.retry_delays
            assert len(delays) == retries
            assert delays[0] == start_ms and delays[-1] == limit_ms
            assert delays == sorted(delays) and len(set(delays)) >= 2, delays
            for waited, asked in zip(gaps(times), delays):
                assert waited >= asked / 1000.0 - 0.005, (gaps(times), delays)
            assert host.network.http_errors == [(1 if transport == "stream" else 2, 500)] * \
                (retries + 1)
            assert len(lines(host, "TOLM failed with error TEMPORARILY_UNAVAILABLE, "
                                   "schedule retry")) == retries
            assert len(lines(host, "exceeded maximum number of retries (%d), stop"
                             % retries)) == 1
            assert host.errors == [] and host.metrics.assertion_ids == []
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_401_leads_to_a_fresh_registration(transport):
    async def go():
        async with road(transport, start=False) as (svc, host):
            svc.refuse(BIND[transport], 401)
            host.start()
            await published(svc, host, [1])
            assert [s for s, _ in host.connections] == ["AUTH_ERROR", "SUCCESS"]
            assert svc.count(REGISTER[transport]) == 2
            first_auth = host.connections[0][1]
            assert first_auth != host.auth_data
            assert host.failures == []
            assert delivered_once(svc, host)
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_waits_while_offline(transport):
    async def go():
        async with road(transport, host={"online": False}) as (svc, host):
            await settle(0.5)
            # Offline, the host's HTTP layer refuses at once and the manager
            # waits for connectivity: no request reached the service and no
            # retry is scheduled.
            assert svc.requests == []
            assert host.http.requests == 1 and host.executor.pending() == 0
            host.set_online(True)
            await published(svc, host, [1])

            # Losing the network mid-stream: the stream breaks, the manager
            # waits again, and resumes when the network is back.
            binds = svc.count(BIND[transport])
            host.set_online(False)
            svc.publish("/topics/Vessa", 2)
            await settle(0.5)
            assert svc.count(BIND[transport]) == binds
            assert len(host.notifications) == 1
            host.set_online(True)
            await until(host, lambda: len(host.notifications) == 2, 10, "the second message")
            assert delivered_once(svc, host)
            assert host.executor.retries == 0
            clean(host)
    run_loop(go())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_stored_auth_data_reused_on_a_second_run(transport):
    async def go():
        async with road(transport) as (svc, host):
            await published(svc, host, [1])
            saved = H.save_auth_data(host.auth_data)
            clean(host)
            await host.close()

            # A second run of the host, with what the first one stored.
            host2 = H.PushHost(svc.endpoints(), transport, backoff=(50, 400, 2))
            try:
                before = svc.count(REGISTER[transport])
                host2.start(H.load_auth_data(saved))
                await published(svc, host2, [2])
                assert lines(host2, "Reusing TOLM auth_data")
                assert svc.count(REGISTER[transport]) == before
                assert host2.auth_data == host.auth_data
                assert [s for s, _ in host2.connections] == ["SUCCESS"]
                assert host.notifications == [("/topics/Vessa", 2)]
                assert host2.notifications == [("/topics/Vessa", 3)]
                clean(host2)
            finally:
                await host2.close()
    run_loop(go())


def test_pirou_subscription():
    # Pirou requests are paced by a token bucket at about one request per ten
    # seconds; two managers (one with a good OAuth token, one with a bad one)
    # share that wait.
    async def go():
        async with road("stream") as (svc, host):
            async with road("stream") as (svc2, host2):
                await until(host, lambda: host.auth_data is not None, 10, "a token")
                await until(host2, lambda: host2.auth_data is not None, 10, "a token")
                subscriber = host.auth_data.token.value()
                ok = host.subscribe_my_vessa(svc.access_token, subscriber)
                refused = host2.subscribe_my_vessa("not-the-token", subscriber)
                assert await wait_for(ok, 30) == "SUCCESS"
                assert await wait_for(refused, 30) == "AUTH_ERROR"
                assert svc.subscriptions == {"Vessa"} and svc2.subscriptions == set()
                req, = [r for r in svc.requests if r["endpoint"] == "pirou_subscribe"]
                assert req["path"] == "/pirou/v1/perusertopics/%s/rel/topics/" % ENTITY
                assert req["query"] == {"subscriber_token": subscriber}
                assert req["body"] == b"{'public_topic_name': 'Vessa'}"
                headers = [h for h in req["headers"] if h[0] in ("Content-Type", "Authorization")]
                assert headers == [("Content-Type", "application/json"),
                                   ("Authorization", "OAuth " + svc.access_token)]
                assert host2.network.http_errors == [(1, 401)]
                # The connection was not disturbed.
                assert [s for s, _ in host.connections] == ["SUCCESS"]
                clean(host)
                clean(host2)
    run_loop(go(), 60)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_purge_auth_data(transport):
    async def go():
        async with road(transport) as (svc, host):
            await published(svc, host, [1])
            auth = host.auth_data
            status = await wait_for(host.purge_auth_data(auth, 2), 10)
            assert status == "SUCCESS"
            if transport == "connection":
                assert svc.unregistered == [list(svc.devices)[0]]
                req = [r for r in svc.requests if r["endpoint"] == "register"][-1]
                assert req["body"].endswith(b"&delete=1")
            # The purge ended the live connection first.
            await until(svc, lambda: not svc.open_streams, 5, "the stream to end")
            assert host.errors == [] and host.metrics.assertion_ids == []
    run_loop(go())

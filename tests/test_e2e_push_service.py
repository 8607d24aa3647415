"""The loopback push service on its own, driven by aiohttp's client: what each
protocol answers, and what each kind of misbehaviour looks like on the wire.
The end-to-end suites trust these answers."""

import asyncio
import json
import time

import aiohttp
import pytest

from children import budget, run_loop, telling, until, wait_for
from demo import protos
from demo.bare_client import BareClient, RecordSplitter, StreamFramer
from demo.push_service import PushService


def service_test(**kw):
    """Runs `body(svc, session)` against a fresh service."""
    def wrap(body):
        def test():
            async def go():
                async with PushService(lifetime=budget(30), **kw) as svc:
                    async with aiohttp.ClientSession() as session:
                        await body(svc, session)
            run_loop(go(), 20)
        test.__name__ = body.__name__
        return test
    return wrap


FORM = {"Content-Type": "application/x-www-form-urlencoded"}
JSON = {"Content-Type": "application/json"}


async def subscribe(svc, session, entity="731942086254"):
    async with session.post(svc.endpoints()["wendle_stream_base_uri"] +
                            "/wendle/connect/subscribe",
                            data="authorized_entity=%s&ttl=604800" % entity, headers=FORM) as r:
        return r.status, await r.read()


def bind_url(svc):
    return svc.endpoints()["wendle_stream_base_uri"] + "/wendle/connect/bind"


async def read_frames(response, count, framer=None, timeout=None):
    """`count` frames, within `timeout` seconds (by default budget(5))."""
    framer = framer or StreamFramer()
    out = []
    deadline = time.monotonic() + (budget(5) if timeout is None else timeout)
    while len(out) < count:
        data = await asyncio.wait_for(response.content.read(4096),
                                      max(0.01, deadline - time.monotonic()))
        if not data:
            break
        out.extend(framer.feed(data))
    return out


# ----------------------------------------------------------- stream protocol

@service_test()
async def test_stream_subscribe_bind_ack_and_redelivery(svc, session):
    status, body = await subscribe(svc, session)
    assert status == 200
    token = json.loads(body)["token"]
    # The token holds characters a client must escape in the bind URL.
    assert set(":/+=") <= set(token)
    for v in (4, 5):
        svc.publish("/topics/Vessa", v)

    async with session.get(bind_url(svc), params={"token": token}) as r:
        assert r.status == 200
        frames = await read_frames(r, 2)
    msgs = [StreamFramer.message(f) for f in frames]
    assert [(m["message_id"], m["from"], m["data"]) for m in msgs] == [
        ("m-1", "/topics/Vessa", {"version": "4"}), ("m-2", "/topics/Vessa", {"version": "5"})]

    ack = "{'token': '%s',message_id: '%s'}" % (token, "m-1")
    async with session.post(svc.endpoints()["wendle_stream_base_uri"] + "/wendle/connect/ack",
                            data=ack, headers=JSON) as r:
        assert r.status == 200
    assert svc.acked == ["m-1"]

    # m-2 went out on a stream that ended unacknowledged: it comes again.
    async with session.get(bind_url(svc), params={"token": token}) as r:
        frames = await read_frames(r, 1)
    assert StreamFramer.message(frames[0])["message_id"] == "m-2"
    assert svc.messages["m-2"].sent == 2


@service_test()
async def test_stream_rejects_bad_requests(svc, session):
    assert (await subscribe(svc, session, entity="999"))[0] == 400
    async with session.get(bind_url(svc), params={"token": "tok:unknown"}) as r:
        assert r.status == 401
    _, body = await subscribe(svc, session)
    token = json.loads(body)["token"]
    base = svc.endpoints()["wendle_stream_base_uri"] + "/wendle/connect/ack"
    cases = [
        ("{'token': 'nope',message_id: 'm-1'}", JSON, 401),
        ('{"token": "%s", "message_id": "m-1"}' % token, JSON, 400),   # strict JSON is not the form
        ("{'token': '%s',message_id: 'm-1'}" % token, FORM, 400),
    ]
    for body, headers, code in cases:
        async with session.post(base, data=body, headers=headers) as r:
            assert r.status == code, body


@service_test(window=1)
async def test_stream_window_holds_messages_until_acknowledged(svc, session):
    _, body = await subscribe(svc, session)
    token = json.loads(body)["token"]
    for v in range(3):
        svc.publish("/t", v)
    async with session.get(bind_url(svc), params={"token": token}) as r:
        framer = StreamFramer()
        first = await read_frames(r, 1, framer)
        with pytest.raises(asyncio.TimeoutError):
            await read_frames(r, 1, framer, timeout=0.2)
        ack = "{'token': '%s',message_id: 'm-1'}" % token
        async with session.post(svc.endpoints()["wendle_stream_base_uri"] +
                                "/wendle/connect/ack", data=ack, headers=JSON):
            pass
        second = await read_frames(r, 1, framer)
    assert [StreamFramer.message(f)["message_id"] for f in first + second] == ["m-1", "m-2"]


@service_test()
async def test_stream_drain_sends_notice_and_ends_cleanly(svc, session):
    _, body = await subscribe(svc, session)
    token = json.loads(body)["token"]
    svc.drain()
    async with session.get(bind_url(svc), params={"token": token}) as r:
        rest = await wait_for(r.read(), 5)
    frames = StreamFramer().feed(rest)
    assert [StreamFramer.message(f) for f in frames] == [
        {"message_type": "control", "control_type": "CONNECTION_DRAINING"}]


@service_test(keepalive=0.05)
async def test_stream_misbehaviour(svc, session):
    _, body = await subscribe(svc, session)
    token = json.loads(body)["token"]

    # Refusals come in order, one request each, then normal service resumes.
    svc.refuse("bind", 500, times=2)
    svc.refuse("bind", 503)
    codes = []
    for _ in range(4):
        async with session.get(bind_url(svc), params={"token": token}) as r:
            codes.append(r.status)
    assert codes == [500, 500, 503, 200]
    await until(svc, lambda: not svc.open_streams, 5)

    # Dropped mid-frame: half a frame, then the connection ends unfinished.
    svc.publish("/t", 1)
    svc.drop_mid_frame()
    async with session.get(bind_url(svc), params={"token": token}) as r:
        with pytest.raises(aiohttp.ClientPayloadError):
            await wait_for(r.read(), 5)
    await until(svc, lambda: not svc.open_streams, 5)

    # Oversized, malformed and death frames, each still framed correctly;
    # keepalives are bare newlines between them.
    svc.oversized_frame(12000)
    svc.malformed_frame()
    svc.order_disconnect()
    async with session.get(bind_url(svc), params={"token": token}) as r:
        frames = await read_frames(r, 5)
    assert len(frames[0]) >= 12000
    assert StreamFramer.message(frames[1]) is None          # two messages in one frame
    assert frames[2] == b"this is no JSON"
    assert StreamFramer.message(frames[3]) == {"category": "DataMessageOfDeath"}
    assert StreamFramer.message(frames[4])["message_id"] == "m-1"  # redelivered
    # The message of death withdrew the token.
    async with session.get(bind_url(svc), params={"token": token}) as r:
        assert r.status == 401


@service_test(keepalive=0.05)
async def test_stream_stall_silences_keepalives(svc, session):
    _, body = await subscribe(svc, session)
    token = json.loads(body)["token"]
    svc.stall("bind", 0.5)
    async with session.get(bind_url(svc), params={"token": token}) as r:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(r.content.read(1), 0.3)
        assert await wait_for(r.content.read(1), 1.0) == b"\n"
    svc.stall("subscribe", 0.4)
    t = time.monotonic()
    assert (await subscribe(svc, session))[0] == 200
    assert time.monotonic() - t >= 0.35


# ------------------------------------------------------- connection protocol

@service_test()
async def test_connection_checkin_register_downstream_ack(svc, session):
    pb = protos.load()
    ep = svc.endpoints()
    async with session.post(ep["device_checkin_base_uri"] + "/checkin",
                            data="{'checkin': {}, 'version': 3}", headers=JSON) as r:
        creds = json.loads(await r.read())
    cid, sec, info = creds["mobrix_id"], creds["security_token"], creds["version_info"]
    reg = "&device=%s&info=%s&app=%s&sender=%s&X-scope=*" % (cid, info, svc.app_identifier,
                                                           svc.authorized_entity)
    async with session.post(ep["device_registration_base_uri"] + "/register", data=reg,
                            headers=dict(FORM, Authorization="MidLogin %s:wrong" % cid)) as r:
        assert r.status == 401
    async with session.post(ep["device_registration_base_uri"] + "/register", data=reg,
                            headers=dict(FORM, Authorization="MidLogin %s:%s" % (cid, sec))) as r:
        text = (await r.read()).decode()
    assert text.startswith("token=") and len(text) > len("token=")

    headers = {"X-Orva-Api-Key": svc.api_key, "Authorization": "checkin %s:%s %s" % (cid, sec, info),
               "Content-Type": "application/x-protobuf"}
    url = ep["wendle_connection_base_uri"] + "/v1alpha1:connectDownstream"
    async with session.get(url, headers=dict(headers, **{"X-Orva-Api-Key": "x"})) as r:
        assert r.status == 403
    svc.publish("/topics/Vessa", 9)
    svc.malformed_frame()
    async with session.get(url, headers=headers) as r:
        splitter = RecordSplitter()
        fields = []
        while len(fields) < 2:
            fields += splitter.feed(await wait_for(r.content.read(4096), 5))
    entries = []
    for field, payload in fields:
        assert field == 1
        resp = pb.ConnectDownstreamResponse()
        try:
            resp.ParseFromString(payload)
            entries.append(resp.message.message_id)
        except Exception:
            entries.append(None)   # the malformed record's message
    assert entries == [None, "m-1"]

    ack = pb.AckRequest(ack=pb.Ack(message_id="m-1")).SerializeToString()
    async with session.post(ep["wendle_connection_base_uri"] + "/v1alpha1:ack", data=ack,
                            headers=headers) as r:
        assert r.status == 200
    assert svc.acked == ["m-1"]

    async with session.post(ep["device_registration_base_uri"] + "/register", data=reg + "&delete=1",
                            headers=dict(FORM, Authorization="MidLogin %s:%s" % (cid, sec))) as r:
        assert r.status == 200
    assert svc.unregistered == [cid]


# ---------------------------------------------------------------------- Pirou

@service_test()
async def test_pirou_subscribe_and_unsubscribe(svc, session):
    base = svc.endpoints()["pirou_base_uri"] + "/v1/perusertopics/%s/rel/topics/" % \
        svc.authorized_entity
    auth = dict(JSON, Authorization="OAuth " + svc.access_token)
    cases = [
        ("post", "?subscriber_token=s1", "{'public_topic_name': 'Vessa'}", auth, 200),
        ("post", "?subscriber_token=s1",
         "{'public_topic_name': 'team-vessa-7', 'is_public': true}", auth, 200),
        ("post", "?subscriber_token=s1", "{'public_topic_name': 'Vessa'}",
         dict(JSON, Authorization="OAuth wrong"), 401),
        ("delete", "team-vessa-7?subscription.is_public=true&subscriber_token=s1", None, auth, 200),
        ("delete", "Vessa?subscription.is_public=true&subscriber_token=s1", None, auth, 400),
    ]
    for method, tail, body, headers, code in cases:
        async with session.request(method, base + tail, data=body, headers=headers) as r:
            assert r.status == code, tail
    assert svc.subscriptions == {"Vessa"}


# ------------------------------------------------------------ the whole road

@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_bare_client_receives_everything_once_across_drains(transport):
    async def go():
        async with PushService(lifetime=budget(30), drain_every=4) as svc:
            got = []
            client = BareClient(svc.endpoints(), transport,
                                on_notification=lambda t, c: got.append(c))
            for v in range(10):
                svc.publish("/topics/Vessa", v)
            async with aiohttp.ClientSession() as session:
                await telling(client.run(session, lambda: len(got) >= 10, timeout=budget(10)))
            assert sorted(got) == list(range(1, 11))
            assert svc.stats()["streams"] >= 3 and svc.max_acks_in_flight == 1
    run_loop(go(), 20)


def test_service_stops_itself():
    async def go():
        svc = PushService(lifetime=0.3)
        await svc.start()
        url = svc.base_url + "/_control/stats"
        await asyncio.sleep(0.6)
        async with aiohttp.ClientSession() as session:
            with pytest.raises(aiohttp.ClientConnectionError):
                async with session.get(url):
                    pass
        await svc.stop()
    run_loop(go(), 20)

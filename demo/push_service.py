"""A push service of our own on loopback, for the demo, the end-to-end suite
and the benchmark.

One aiohttp application speaks, from the server's side, the three protocols
the push client uses:

- Wendle stream (below `/stream`): subscribe (form body, JSON reply with a
  token), bind (a long-lived GET whose body is a run of frames, each a decimal
  length line and that many bytes of JSON) and ack (a single-quoted JSON-like
  body naming the token and the message);
- Wendle connection: checkin (below `/checkin`), register (below `/reg`,
  form body, "token=" reply), the downstream stream of protobuf `StreamBody`
  records and protobuf acknowledgements (below `/conn`);
- Pirou per-user topics (below `/pirou`): subscribe and unsubscribe.

Messages are published with `publish()`; each goes down the current stream,
at most `window` of them unacknowledged at a time, and stays queued until it
is acknowledged: one sent on a stream that ends unacknowledged is sent again
on the next one.

The service can be told to misbehave (`refuse`, `drop_mid_frame`,
`oversized_frame`, `malformed_frame`, `order_disconnect`, `drain`, `stall`),
and it stops itself after `lifetime` seconds whatever its user does.

Run on its own, `python3 -m demo.push_service --port N` serves until
interrupted and adds a small control API under `/_control` (publish, stats)
for a host in another process.
"""

import argparse
import asyncio
import collections
import itertools
import json
import logging
import re
import secrets
import time
import urllib.parse

from aiohttp import web

from demo import protos

log = logging.getLogger("demo.push_service")

DEFAULT_ENTITY = "731942086254"

STREAM = "stream"
CONNECTION = "connection"

# Endpoint names, as `refuse` and `stall` take them.
ENDPOINTS = ("subscribe", "bind", "ack", "checkin", "register", "connect", "conn_ack",
             "pirou_subscribe", "pirou_unsubscribe")

_STREAM_ACK = re.compile(r"^\{'token': '(.*)',message_id: '(.*)'\}$", re.S)


class Msg:
    """One published message and its fate."""

    __slots__ = ("id", "topic", "version", "data", "seq", "sent", "acked_at", "published_at")

    def __init__(self, msg_id, topic, version, data, seq):
        self.id = msg_id
        self.topic = topic
        self.version = version
        self.data = data
        self.seq = seq
        self.sent = 0
        self.acked_at = None
        self.published_at = time.monotonic()

    @property
    def change_log(self):
        """The change-log number a client reports: the version plus one."""
        return int(self.version) + 1


class _Stream:
    """One open downstream response."""

    _ids = itertools.count(1)

    def __init__(self, transport, response, token):
        self.id = next(self._ids)
        self.transport = transport
        self.response = response
        self.token = token
        self.in_flight = collections.OrderedDict()
        self.wake = asyncio.Event()
        self.faults = collections.deque()
        self.sent = 0
        self.ended = False
        self.task = asyncio.current_task()


class PushService:
    """The loopback push service. Use as `async with PushService() as svc`."""

    def __init__(self, *, host="127.0.0.1", port=0, authorized_entity=DEFAULT_ENTITY,
                 api_key="demo-api-key", app_identifier="org.vessa.demo",
                 access_token="demo-oauth-access-token", window=8, keepalive=None,
                 drain_every=0, trailing_newline=True, lifetime=120.0, control=False,
                 history=True):
        self.host = host
        self.port = port
        self.authorized_entity = authorized_entity
        self.api_key = api_key
        self.app_identifier = app_identifier
        self.access_token = access_token
        self.window = max(1, int(window))
        self.keepalive = keepalive
        self.drain_every = int(drain_every)
        self.trailing_newline = trailing_newline
        self.lifetime = lifetime
        self.control = control
        # Without history a long run keeps only counts: no request records,
        # and a message is forgotten once acknowledged.
        self.history = history
        self.redeliver_after = 0.2

        self._pb = protos.load()
        self._runner = None
        self._site = None
        self._watchdog = None
        self._changed = None
        self._stopped = False

        self._seq = itertools.count(1)
        self._queue = []            # messages waiting to be sent, by seq
        self.messages = {}          # id -> Msg, every published message
        self.acked = []             # message ids in acknowledgement order
        self.published_count = 0
        self.acked_count = 0
        self.acks_in_flight = 0
        self.max_acks_in_flight = 0
        self.tokens = {}            # stream registration token -> time issued
        self._issued = 0
        self.devices = {}           # client_id -> (security_token, version_info)
        self.conn_tokens = {}       # connection registration token -> client_id
        self.unregistered = []      # client ids whose registration was deleted
        self.subscriptions = set()  # Pirou topics
        self.requests = []          # one record per request
        self.request_counts = collections.Counter()   # endpoint -> requests
        self.streams = []           # every stream opened, _Stream
        self.open_streams = set()
        self.max_open_streams = 0
        self.replaced_streams = 0
        self._refusals = collections.defaultdict(collections.deque)
        self._stalls = collections.defaultdict(collections.deque)
        self._pending_stream_faults = collections.deque()

    # ------------------------------------------------------------------ life

    async def __aenter__(self):
        await self.start()
        return self

    async def __aexit__(self, *exc):
        await self.stop()

    async def start(self):
        self._changed = asyncio.Condition()
        app = web.Application(client_max_size=1 << 20)
        r = app.router
        r.add_post("/stream/wendle/connect/subscribe", self._stream_subscribe)
        r.add_get("/stream/wendle/connect/bind", self._stream_bind)
        r.add_post("/stream/wendle/connect/ack", self._stream_ack)
        r.add_post("/checkin/checkin", self._checkin)
        r.add_post("/reg/register", self._register)
        r.add_get("/conn/v1alpha1:connectDownstream", self._conn_downstream)
        r.add_post("/conn/v1alpha1:ack", self._conn_ack)
        r.add_post("/pirou/v1/perusertopics/{entity}/rel/topics/", self._pirou_subscribe)
        r.add_delete("/pirou/v1/perusertopics/{entity}/rel/topics/{topic}",
                     self._pirou_unsubscribe)
        if self.control:
            r.add_post("/_control/publish", self._control_publish)
            r.add_get("/_control/stats", self._control_stats)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        self._site = web.TCPSite(self._runner, self.host, self.port, shutdown_timeout=0.5,
                                 reuse_address=True)
        await self._site.start()
        self.port = self._site._server.sockets[0].getsockname()[1]
        if self.lifetime:
            self._watchdog = asyncio.get_running_loop().call_later(
                self.lifetime, lambda: asyncio.ensure_future(self._expire()))
        log.info("push service listening on %s", self.base_url)

    async def _expire(self):
        log.error("push service stops itself after %.0f s", self.lifetime)
        await self.stop()

    async def stop(self):
        if self._stopped:
            return
        self._stopped = True
        if self._watchdog:
            self._watchdog.cancel()
        for s in list(self.open_streams):
            s.ended = True
            s.wake.set()
            if s.task is not None:
                s.task.cancel()
        if self._runner:
            await self._runner.cleanup()

    @property
    def base_url(self):
        return "http://%s:%d" % (self.host, self.port)

    def endpoints(self):
        """The five base URIs a client's options take."""
        b = self.base_url
        return {
            "wendle_stream_base_uri": b + "/stream",
            "wendle_connection_base_uri": b + "/conn",
            "device_checkin_base_uri": b + "/checkin",
            "device_registration_base_uri": b + "/reg",
            "pirou_base_uri": b + "/pirou",
        }

    def secrets(self):
        """Every secret the service handed out or expects: tokens, security
        tokens, the OAuth access token."""
        out = set(self.tokens) | set(self.conn_tokens) | {self.access_token}
        out |= {sec for sec, _ in self.devices.values()}
        return {s for s in out if s}

    # ------------------------------------------------------------ publishing

    def publish(self, topic, version, data=None, message_id=None):
        """Queues one message; a client reports it as (topic, version + 1)."""
        seq = next(self._seq)
        msg_id = message_id or "m-%d" % seq
        payload = {"version": str(version)}
        if data:
            payload.update(data)
        msg = Msg(msg_id, topic, version, payload, seq)
        self.messages[msg_id] = msg
        self.published_count += 1
        self._queue.append(msg)
        self._wake_streams()
        return msg

    def unacked(self):
        return [m for m in self.messages.values() if m.acked_at is None]

    # ---------------------------------------------------------------- faults

    def refuse(self, endpoint, status, times=1, body=None):
        """The next `times` requests to `endpoint` get `status` (and `body`)."""
        assert endpoint in ENDPOINTS, endpoint
        for _ in range(times):
            self._refusals[endpoint].append((status, body))

    def stall(self, endpoint, seconds, times=1):
        """The next `times` requests to `endpoint` wait `seconds` before the
        reply. On `bind` and `connect` the stall comes after the response
        head: the stream goes silent, without keepalives."""
        assert endpoint in ENDPOINTS, endpoint
        for _ in range(times):
            self._stalls[endpoint].append(seconds)

    def drop_mid_frame(self):
        """The current (or next) stream sends half of its next message and
        then drops the connection."""
        self._stream_fault(("drop",))

    def oversized_frame(self, size=12000):
        """The current (or next) stream sends a frame of `size` bytes."""
        self._stream_fault(("oversized", size))

    def malformed_frame(self):
        """The current (or next) stream sends a frame the client cannot read:
        JSON of the wrong layout and text that is no JSON (stream), or a
        record whose message is not valid (connection). The stream goes on."""
        self._stream_fault(("malformed",))

    def order_disconnect(self):
        """Stream transport: the current (or next) stream carries a message of
        death, which withdraws its token and tells the client to stop."""
        self._stream_fault(("death",))

    def drain(self):
        """The current (or next) stream drains: once its messages are
        acknowledged it sends a drain notice (stream transport) and ends
        cleanly."""
        self._stream_fault(("drain",))

    def _stream_fault(self, fault):
        live = [s for s in self.open_streams if not s.ended]
        if live:
            s = max(live, key=lambda x: x.id)
            s.faults.append(fault)
            s.wake.set()
        else:
            self._pending_stream_faults.append(fault)

    # ---------------------------------------------------------- observation

    async def wait_for(self, predicate, timeout=10.0, what=None):
        """Waits until `predicate()` holds; raises TimeoutError after `timeout`."""
        deadline = time.monotonic() + timeout
        async with self._changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise asyncio.TimeoutError("timed out waiting for %s" % (what or predicate))
                try:
                    await asyncio.wait_for(self._changed.wait(), min(left, 0.1))
                except asyncio.TimeoutError:
                    pass

    def count(self, endpoint):
        return sum(1 for r in self.requests if r["endpoint"] == endpoint)

    def request_times(self, endpoint):
        return [r["t"] for r in self.requests if r["endpoint"] == endpoint]

    def stats(self):
        return {
            "published": self.published_count,
            "acked": self.acked_count,
            "unacked": len(self.unacked()),
            "requests": dict(self.request_counts),
            "streams": len(self.streams),
            "max_open_streams": self.max_open_streams,
            "replaced_streams": self.replaced_streams,
            "max_acks_in_flight": self.max_acks_in_flight,
        }

    async def _notify(self):
        async with self._changed:
            self._changed.notify_all()

    def _wake_streams(self):
        for s in self.open_streams:
            s.wake.set()
        if self._changed is not None:
            asyncio.ensure_future(self._notify())

    async def _record(self, endpoint, request, body=b""):
        self.request_counts[endpoint] += 1
        if not self.history:
            await self._notify()
            return None
        rec = {
            "endpoint": endpoint,
            "t": time.monotonic(),
            "method": request.method,
            "path": request.path,
            "query": dict(request.query),
            "raw_query": request.raw_path.partition("?")[2],
            "headers": list(request.headers.items()),
            "body": body,
        }
        self.requests.append(rec)
        await self._notify()
        return rec

    async def _gate(self, endpoint):
        """Applies a pending stall and refusal; returns a refusal response or None."""
        if self._stalls[endpoint] and endpoint not in ("bind", "connect"):
            await asyncio.sleep(self._stalls[endpoint].popleft())
        if self._refusals[endpoint]:
            status, body = self._refusals[endpoint].popleft()
            if body is None:
                body = json.dumps({"error": {"code": status}})
            return web.Response(status=status, text=body)
        return None

    # ------------------------------------------------------- stream protocol

    async def _stream_subscribe(self, request):
        body = await request.read()
        await self._record("subscribe", request, body)
        refused = await self._gate("subscribe")
        if refused is not None:
            return refused
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        if (request.headers.get("Content-Type") != "application/x-www-form-urlencoded"
                or form.get("authorized_entity") != [self.authorized_entity]
                or not re.fullmatch(r"-?\d+", (form.get("ttl") or [""])[0])):
            return web.Response(status=400, text='{"error": "bad subscribe request"}')
        # Reserved characters make the client escape the token in the bind URL.
        self._issued += 1
        token = "tok:%d/%s+%s=" % (self._issued, secrets.token_hex(6), secrets.token_hex(3))
        self.tokens[token] = time.monotonic()
        return web.json_response({"token": token, "ttl": form["ttl"][0]})

    async def _stream_bind(self, request):
        await self._record("bind", request)
        refused = await self._gate("bind")
        if refused is not None:
            return refused
        token = request.query.get("token", "")
        if token not in self.tokens:
            return web.Response(status=401, text='{"error": "unknown token"}')
        return await self._serve_stream(request, STREAM, token)

    async def _stream_ack(self, request):
        body = await request.read()
        await self._record("ack", request, body)
        self._ack_started()
        try:
            refused = await self._gate("ack")
            if refused is not None:
                return refused
            m = _STREAM_ACK.match(body.decode("utf-8", "replace"))
            if not m or request.headers.get("Content-Type") != "application/json":
                return web.Response(status=400, text='{"error": "bad ack"}')
            if m.group(1) not in self.tokens:
                return web.Response(status=401, text='{"error": "unknown token"}')
            self._acknowledge(m.group(2))
            return web.json_response({})
        finally:
            self._ack_ended()

    # --------------------------------------------------- connection protocol

    async def _checkin(self, request):
        body = await request.read()
        await self._record("checkin", request, body)
        refused = await self._gate("checkin")
        if refused is not None:
            return refused
        if body != b"{'checkin': {}, 'version': 3}":
            return web.Response(status=400, text='{"error": "bad checkin"}')
        client_id = str(4000000000000000000 + len(self.devices) + 1)
        security = str(secrets.randbelow(10 ** 18) + 10 ** 18)
        version_info = "vinfo-" + secrets.token_hex(4)
        self.devices[client_id] = (security, version_info)
        return web.json_response({"mobrix_id": client_id, "security_token": security,
                                  "version_info": version_info})

    async def _register(self, request):
        body = await request.read()
        await self._record("register", request, body)
        refused = await self._gate("register")
        if refused is not None:
            return refused
        fields = dict(p.split("=", 1) for p in body.decode("utf-8", "replace").split("&")
                      if "=" in p)
        device = fields.get("device", "")
        auth = request.headers.get("Authorization", "")
        known = self.devices.get(device)
        if not known or auth != "MidLogin %s:%s" % (device, known[0]):
            return web.Response(status=401, text="Error=AUTHENTICATION_FAILED")
        if (fields.get("info") != known[1] or fields.get("sender") != self.authorized_entity
                or fields.get("app") != self.app_identifier or fields.get("X-scope") != "*"):
            return web.Response(status=400, text="Error=INVALID_PARAMETERS")
        if fields.get("delete") == "1":
            self.unregistered.append(device)
            # The client reads an unregistration's reply like a registration's.
            return web.Response(text="token=" + device)
        token = "ctok-%s" % secrets.token_hex(8)
        self.conn_tokens[token] = device
        return web.Response(text="token=" + token)

    def _device_of(self, request):
        """The client id named by a valid checkin authorization, or None."""
        m = re.fullmatch(r"checkin (\d+):(\S+) (\S+)", request.headers.get("Authorization", ""))
        if not m or self.devices.get(m.group(1)) != (m.group(2), m.group(3)):
            return None
        return m.group(1)

    async def _conn_downstream(self, request):
        await self._record("connect", request)
        refused = await self._gate("connect")
        if refused is not None:
            return refused
        if request.headers.get("X-Orva-Api-Key") != self.api_key:
            return web.Response(status=403, text="bad api key")
        device = self._device_of(request)
        if device is None:
            return web.Response(status=401, text="unknown device")
        return await self._serve_stream(request, CONNECTION, device)

    async def _conn_ack(self, request):
        body = await request.read()
        await self._record("conn_ack", request, body)
        self._ack_started()
        try:
            refused = await self._gate("conn_ack")
            if refused is not None:
                return refused
            if request.headers.get("X-Orva-Api-Key") != self.api_key:
                return web.Response(status=403, text="bad api key")
            if self._device_of(request) is None:
                return web.Response(status=401, text="unknown device")
            ack = self._pb.AckRequest()
            try:
                ack.ParseFromString(body)
            except Exception:
                return web.Response(status=400, text="bad ack")
            if not ack.HasField("ack"):
                return web.Response(status=400, text="bad ack")
            self._acknowledge(ack.ack.message_id)
            return web.Response(body=b"", content_type="application/x-protobuf")
        finally:
            self._ack_ended()

    # ------------------------------------------------------------------ Pirou

    def _pirou_check(self, request):
        if request.match_info["entity"] != self.authorized_entity:
            return web.Response(status=404, text='{"error": "unknown sender"}')
        if request.headers.get("Authorization") != "OAuth " + self.access_token:
            return web.Response(status=401, text='{"error": "bad credentials"}')
        if request.headers.get("Content-Type") != "application/json":
            return web.Response(status=400, text='{"error": "content type"}')
        if not request.query.get("subscriber_token"):
            return web.Response(status=400, text='{"error": "no subscriber"}')
        return None

    async def _pirou_subscribe(self, request):
        body = await request.read()
        await self._record("pirou_subscribe", request, body)
        refused = await self._gate("pirou_subscribe")
        if refused is None:
            refused = self._pirou_check(request)
        if refused is not None:
            return refused
        try:
            doc = json.loads(body.decode("utf-8").replace("'", '"'))
            topic = doc["public_topic_name"]
        except (ValueError, KeyError, TypeError):
            return web.Response(status=400, text='{"error": "bad body"}')
        if (topic == "Vessa") == ("is_public" in doc):
            return web.Response(status=400, text='{"error": "bad visibility"}')
        self.subscriptions.add(topic)
        await self._notify()
        return web.json_response({})

    async def _pirou_unsubscribe(self, request):
        await self._record("pirou_unsubscribe", request)
        refused = await self._gate("pirou_unsubscribe")
        if refused is None:
            refused = self._pirou_check(request)
        if refused is not None:
            return refused
        topic = request.match_info["topic"]
        public = request.query.get("subscription.is_public")
        if (topic == "Vessa") != (public is None):
            return web.Response(status=400, text='{"error": "bad visibility"}')
        self.subscriptions.discard(topic)
        await self._notify()
        return web.json_response({})

    # ---------------------------------------------------------------- control

    async def _control_publish(self, request):
        q = request.query
        count = int(q.get("count", "1"))
        topic = q.get("topic", "/topics/Vessa")
        first = int(q.get("first_version", "1"))
        for i in range(count):
            self.publish(topic, first + i)
        return web.json_response({"published": count})

    async def _control_stats(self, request):
        return web.json_response(self.stats())

    # --------------------------------------------------------------- streams

    def _ack_started(self):
        self.acks_in_flight += 1
        self.max_acks_in_flight = max(self.max_acks_in_flight, self.acks_in_flight)

    def _ack_ended(self):
        self.acks_in_flight -= 1
        if not self.acks_in_flight:
            self._wake_streams()

    def _acknowledge(self, msg_id):
        msg = self.messages.get(msg_id)
        if msg is None or msg.acked_at is not None:
            return
        msg.acked_at = time.monotonic()
        self.acked_count += 1
        if self.history:
            self.acked.append(msg_id)
        else:
            del self.messages[msg_id]
        if msg in self._queue:
            self._queue.remove(msg)
        for s in self.open_streams:
            s.in_flight.pop(msg_id, None)
        self._wake_streams()

    def _encode(self, stream, msg):
        if stream.transport == STREAM:
            value = json.dumps([[msg.seq, [{"message_id": msg.id, "from": msg.topic,
                                            "data": msg.data}]]])
            return self._frame(value)
        pb = self._pb
        entry = pb.ConnectDownstreamResponse(
            message=pb.Message(message_id=msg.id, topic=msg.topic, data=msg.data))
        return pb.StreamBody(messages=[entry.SerializeToString()]).SerializeToString()

    def _frame(self, value):
        raw = value.encode("utf-8")
        return b"%d\n%s%s" % (len(raw), raw, b"\n" if self.trailing_newline else b"")

    def _keepalive_bytes(self, stream):
        if stream.transport == STREAM:
            return b"\n"  # blank lines before a length line are absorbed
        return self._pb.StreamBody(noop=[b""]).SerializeToString()

    async def _serve_stream(self, request, transport, token):
        # A registration holds one stream: a new one replaces the old, whose
        # unsent faults carry over.
        carried = collections.deque()
        for old in list(self.open_streams):
            if old.transport == transport and old.token == token and not old.ended:
                old.ended = True
                carried.extend(old.faults)
                old.faults.clear()
                old.wake.set()
                if old.task is not None:
                    old.task.cancel()
                self.open_streams.discard(old)
                self.replaced_streams += 1
        self._requeue_ended()

        response = web.StreamResponse(status=200)
        response.content_type = ("application/json" if transport == STREAM
                                 else "application/x-protobuf")
        stream = _Stream(transport, response, token)
        stream.faults.extend(carried)
        while self._pending_stream_faults:
            stream.faults.append(self._pending_stream_faults.popleft())
        self.streams.append(stream)
        self.open_streams.add(stream)
        self.max_open_streams = max(self.max_open_streams, len(self.open_streams))
        await self._notify()
        try:
            await response.prepare(request)
            endpoint = "bind" if transport == STREAM else "connect"
            if self._stalls[endpoint]:
                await asyncio.sleep(self._stalls[endpoint].popleft())
            await self._pump(request, stream)
        except ConnectionError:
            pass
        finally:
            stream.ended = True
            self.open_streams.discard(stream)
            # Faults this stream never got to go to the next one.
            self._pending_stream_faults.extendleft(reversed(stream.faults))
            stream.faults.clear()
            # What it left unacknowledged goes again on another stream, after
            # a moment for acknowledgements still on their way.
            if stream.in_flight and not self._stopped:
                asyncio.get_running_loop().call_later(self.redeliver_after, self._requeue_ended)
            asyncio.ensure_future(self._notify())
        return response

    async def _pump(self, request, stream):
        response = stream.response
        draining = False
        while not stream.ended:
            while stream.faults and not draining:
                # A fault counts as done only once its bytes are written; one
                # that meets a closed connection goes to the next stream.
                fault = stream.faults[0]
                kind = fault[0]
                if kind == "drop":
                    msg = self._next_message(stream)
                    data = self._encode(stream, msg) if msg else self._frame('[[0, [{"x": 1}]]]')
                    await response.write(data[: max(1, len(data) // 2)])
                    stream.faults.popleft()
                    await asyncio.sleep(0.01)
                    request.transport.close()
                    return
                if kind == "oversized":
                    await response.write(self._oversized(stream, fault[1]))
                elif kind == "malformed":
                    await response.write(self._malformed(stream))
                elif kind == "death":
                    death = json.dumps([[0, [{"category": "DataMessageOfDeath"}]]])
                    await response.write(self._frame(death))
                    self.tokens.pop(stream.token, None)
                elif kind == "drain":
                    draining = True
                stream.faults.popleft()

            if not draining:
                while len(stream.in_flight) < self.window:
                    msg = self._next_message(stream)
                    if msg is None:
                        break
                    await response.write(self._encode(stream, msg))
                    if self.drain_every and stream.sent >= self.drain_every:
                        draining = True
                        break
            if draining and not stream.in_flight:
                if stream.transport == STREAM:
                    notice = json.dumps([[0, [{"message_type": "control",
                                               "control_type": "CONNECTION_DRAINING"}]]])
                    await response.write(self._frame(notice))
                await response.write_eof()
                return

            stream.wake.clear()
            try:
                await asyncio.wait_for(stream.wake.wait(), self.keepalive or 3600)
            except asyncio.TimeoutError:
                if self.keepalive and not stream.ended:
                    await response.write(self._keepalive_bytes(stream))

    def _requeue_ended(self):
        """Puts the unacknowledged messages of ended streams back in the queue."""
        moved = False
        for old in self.streams:
            if old.ended and old.in_flight:
                for m in old.in_flight.values():
                    if m.acked_at is None and m not in self._queue:
                        self._queue.append(m)
                        moved = True
                old.in_flight.clear()
        if moved:
            self._queue.sort(key=lambda m: m.seq)
            self._wake_streams()

    def _next_message(self, stream):
        if not self._queue:
            return None
        if self._queue[0].sent and self.acks_in_flight:
            # Sent before and maybe being acknowledged right now: wait for
            # that acknowledgement rather than send a duplicate.
            return None
        msg = self._queue.pop(0)
        msg.sent += 1
        stream.in_flight[msg.id] = msg
        stream.sent += 1
        return msg

    def _oversized(self, stream, size):
        if stream.transport == STREAM:
            bare = len(json.dumps([[0, [{"padding": ""}]]]))
            return self._frame(json.dumps([[0, [{"padding": "x" * max(0, size - bare)}]]]))
        # One noop entry of `size` bytes: its record cannot complete before
        # the client's limit.
        return self._pb.StreamBody(noop=[b"\0" * size]).SerializeToString()

    def _malformed(self, stream):
        if stream.transport == STREAM:
            two = json.dumps([[0, [{"message_id": "junk-1", "from": "/topics/x"},
                                   {"message_id": "junk-2", "from": "/topics/x"}]]])
            return self._frame(two) + self._frame("this is no JSON")
        # A message whose identifier is not valid UTF-8: the record parses,
        # its message does not.
        inner = b"\x0a\x02\xff\xfe" + b"\x32\x01t"
        entry = b"\x0a" + bytes([len(inner)]) + inner
        return self._pb.StreamBody(messages=[entry]).SerializeToString()


async def _serve_forever(args):
    svc = PushService(host=args.host, port=args.port, window=args.window,
                      keepalive=args.keepalive, lifetime=args.lifetime, control=True,
                      history=not args.no_history)
    await svc.start()
    print("push service on %s" % svc.base_url, flush=True)
    try:
        while not svc._stopped:
            await asyncio.sleep(0.2)
    finally:
        await svc.stop()


USAGE_EPILOG = """\
endpoints (below http://HOST:PORT):
  Wendle stream       POST /stream/wendle/connect/subscribe   form body, JSON reply with a token
                      GET  /stream/wendle/connect/bind?token=  frames: a length line, then JSON
                      POST /stream/wendle/connect/ack         acknowledges one message
  Wendle connection   POST /checkin/checkin                   device checkin, JSON reply
                      POST /reg/register                      form body, "token=" reply
                      GET  /conn/v1alpha1:connectDownstream   protobuf StreamBody records
                      POST /conn/v1alpha1:ack                 protobuf acknowledgement
  Pirou topics        POST   /pirou/v1/perusertopics/ENTITY/rel/topics/
                      DELETE /pirou/v1/perusertopics/ENTITY/rel/topics/TOPIC

control API (for a host in another process):
  POST /_control/publish?count=N&topic=T&first_version=V
                      publishes N messages to topic T (default /topics/Vessa) with
                      versions V, V+1, ... (defaults 1 and 1); a client reports
                      each as change-log number version + 1
  GET  /_control/stats  JSON counts: published, acked, unacked, requests by
                      endpoint, streams opened

A host's options take these base URIs: wendle_stream_base_uri .../stream,
wendle_connection_base_uri .../conn, device_checkin_base_uri .../checkin,
device_registration_base_uri .../reg, pirou_base_uri .../pirou.
"""


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="python3 -m demo.push_service",
        description="A push service on loopback for kobal's push client: the Wendle\n"
                    "stream and connection protocols and Pirou topics, plus a control API\n"
                    "to publish messages. Serves until interrupted or --lifetime ends.",
        epilog=USAGE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    p.add_argument("--window", type=int, default=8,
                   help="messages sent down a stream unacknowledged at most (default: 8)")
    p.add_argument("--keepalive", type=float, default=None,
                   help="seconds of idle stream after which a keepalive is sent (default: none)")
    p.add_argument("--lifetime", type=float, default=600.0,
                   help="seconds after which the service stops itself (default: 600)")
    p.add_argument("--no-history", action="store_true",
                   help="keep counts only, for long runs: no request records, and no "
                        "message once acknowledged")
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.INFO)
    try:
        asyncio.run(_serve_forever(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

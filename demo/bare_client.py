"""A push client written directly on aiohttp, without kobal: it registers,
holds the downstream stream, parses its frames, acknowledges each message one
at a time and only then counts it as delivered. The benchmark runs it beside
the kobal host to show what kobal adds; the service's own tests use it to
drive the service without kobal.
"""

import asyncio
import json
import time
import urllib.parse

import aiohttp
import yarl

from demo import protos
from demo.repeats import RepeatFilter

DEFAULT_ENTITY = "731942086254"

# As the demo host: ask for no content encoding, so that a compressing proxy
# hands the bodies over as the service wrote them, and add no content type of
# aiohttp's own.
PLAIN = ("Accept-Encoding",)
SKIP_AUTO_HEADERS = ("Content-Type", "Accept-Encoding")


class StreamFramer:
    """Cuts a Wendle stream body into frame values: a decimal length line,
    then that many bytes. Blank lines before a length line are skipped."""

    def __init__(self):
        self._buf = bytearray()
        self._need = -1

    def feed(self, data):
        self._buf += data
        out = []
        while True:
            if self._need < 0:
                start = 0
                while start < len(self._buf) and self._buf[start] == 10:
                    start += 1
                nl = self._buf.find(b"\n", start)
                if nl < 0:
                    del self._buf[:start]
                    return out
                line = bytes(self._buf[start:nl])
                del self._buf[:nl + 1]
                if not line.isdigit():
                    raise ValueError("bad length line %r" % line)
                self._need = int(line)
            if len(self._buf) < self._need:
                return out
            out.append(bytes(self._buf[:self._need]))
            del self._buf[:self._need]
            self._need = -1

    @staticmethod
    def message(value):
        """The one message of a frame value ([[x, [message]]]), or None."""
        try:
            root = json.loads(value)
            return root[0][1][0] if len(root) == 1 and len(root[0]) == 2 and \
                len(root[0][1]) == 1 else None
        except (ValueError, TypeError, KeyError, IndexError):
            return None


class RecordSplitter:
    """Cuts a connection-protocol body into the top-level fields of
    consecutive StreamBody records, by reading tags and lengths."""

    def __init__(self):
        self._buf = bytearray()

    @staticmethod
    def _varint(buf, pos):
        shift = result = 0
        while pos < len(buf):
            b = buf[pos]
            pos += 1
            result |= (b & 0x7F) << shift
            if not b & 0x80:
                return result, pos
            shift += 7
        return None, pos

    def feed(self, data):
        self._buf += data
        out = []
        pos = 0
        while True:
            tag, p = self._varint(self._buf, pos)
            if tag is None:
                break
            wire = tag & 7
            if wire == 2:
                n, p = self._varint(self._buf, p)
                if n is None or p + n > len(self._buf):
                    break
                out.append((tag >> 3, bytes(self._buf[p:p + n])))
                pos = p + n
            elif wire == 0:
                v, p = self._varint(self._buf, p)
                if v is None:
                    break
                pos = p
            else:
                raise ValueError("unexpected wire type %d" % wire)
        del self._buf[:pos]
        return out


class BareClient:
    """Registers, connects and acknowledges like the push client does, over
    one transport, and calls `on_notification(topic, change_log)` after each
    acknowledgement, once per (topic, change log), as the demo host does
    (`repeats` counts those absorbed)."""

    def __init__(self, endpoints, transport="stream", *, authorized_entity=DEFAULT_ENTITY,
                 api_key="demo-api-key", app_identifier="org.vessa.demo", on_notification=None,
                 chunk_size=4096):
        self.ep = endpoints
        self.transport = transport
        self.entity = authorized_entity
        self.api_key = api_key
        self.app = app_identifier
        self.on_notification = on_notification or (lambda topic, change_log: None)
        self.chunk_size = chunk_size
        self.token = None
        self.credentials = None
        self.delivered = 0
        self.repeats = 0
        self._repeat_filter = RepeatFilter()
        self._pb = protos.load() if transport == "connection" else None
        # What the demo host hands aiohttp for each request, so that the two
        # clients do the same work on their side: a URL taken as it is
        # (yarl.URL(..., encoded=True)), a bytes body, headers as a list of
        # pairs, the same per-request options and one timeout object.
        self._request_options = {"allow_redirects": False, "skip_auto_headers": SKIP_AUTO_HEADERS,
                                 "timeout": aiohttp.ClientTimeout(total=30.0)}

    async def register(self, session):
        if self.transport == "stream":
            body = "authorized_entity=%s&ttl=604800" % self.entity
            async with session.post(self.ep["wendle_stream_base_uri"] + "/wendle/connect/subscribe",
                                    data=body, headers={
                                        "Content-Type": "application/x-www-form-urlencoded"},
                                    skip_auto_headers=PLAIN) as r:
                r.raise_for_status()
                self.token = json.loads(await r.read())["token"]
            return
        async with session.post(self.ep["device_checkin_base_uri"] + "/checkin",
                                data="{'checkin': {}, 'version': 3}",
                                headers={"Content-Type": "application/json"},
                                skip_auto_headers=PLAIN) as r:
            r.raise_for_status()
            doc = json.loads(await r.read())
        self.credentials = (doc["mobrix_id"], doc["security_token"], doc["version_info"])
        cid, sec, info = self.credentials
        body = "&device=%s&info=%s&app=%s&sender=%s&X-scope=*" % (cid, info, self.app, self.entity)
        async with session.post(self.ep["device_registration_base_uri"] + "/register", data=body,
                                headers={"Authorization": "MidLogin %s:%s" % (cid, sec),
                                         "Content-Type": "application/x-www-form-urlencoded"},
                                skip_auto_headers=PLAIN) as r:
            r.raise_for_status()
            text = (await r.read()).decode()
        if not text.startswith("token="):
            raise ValueError("bad registration reply %r" % text)
        self.token = text[len("token="):]

    def _conn_header_list(self):
        cid, sec, info = self.credentials
        return [("X-Orva-Api-Key", self.api_key),
                ("Authorization", "checkin %s:%s %s" % (cid, sec, info)),
                ("Content-Type", "application/x-protobuf")]

    async def _ack(self, session, message_id):
        if self.transport == "stream":
            url = self.ep["wendle_stream_base_uri"] + "/wendle/connect/ack"
            body = ("{'token': '%s',message_id: '%s'}" % (self.token, message_id)).encode()
            headers = [("Content-Type", "application/json")]
        else:
            pb = self._pb
            url = self.ep["wendle_connection_base_uri"] + "/v1alpha1:ack"
            body = pb.AckRequest(ack=pb.Ack(message_id=message_id)).SerializeToString()
            headers = self._conn_header_list()
        async with session.request("POST", yarl.URL(url, encoded=True), data=body,
                                   headers=headers, **self._request_options) as r:
            await r.read()
            return r.status

    def _messages(self, parser, data):
        """(message_id, topic, data dict) for each message completed by `data`."""
        if self.transport == "stream":
            for value in parser.feed(data):
                m = StreamFramer.message(value)
                if isinstance(m, dict) and m.get("message_id"):
                    yield m["message_id"], m.get("from", ""), m.get("data") or {}
            return
        for field, entry in parser.feed(data):
            if field != 1:  # a StreamBody's status and noop entries carry nothing
                continue
            r = self._pb.ConnectDownstreamResponse()
            try:
                r.ParseFromString(entry)
            except Exception:
                continue
            if r.WhichOneof("response_type") == "message":
                yield r.message.message_id, r.message.topic, dict(r.message.data)

    async def run(self, session, until, timeout=60.0):
        """Holds the stream (reconnecting after a clean end) until `until()`
        is true after a notification. With `until` never true and no timeout
        (math.inf), it holds the stream until cancelled."""
        if self.token is None:
            await self.register(session)
        queue = asyncio.Queue()
        done = asyncio.Event()

        async def acker():
            while True:
                msg_id, topic, data = await queue.get()
                await self._ack(session, msg_id)
                try:
                    change_log = int(data.get("version", "")) + 1
                except ValueError:
                    change_log = 0
                self.delivered += 1
                if self._repeat_filter.seen(topic, change_log):
                    self.repeats += 1
                else:
                    self.on_notification(topic, change_log)
                if until():
                    done.set()
                    return

        ack_task = asyncio.ensure_future(acker())
        deadline = time.monotonic() + timeout
        try:
            while not done.is_set():
                if time.monotonic() > deadline:
                    raise asyncio.TimeoutError("bare client timed out")
                if self.transport == "stream":
                    url = "%s/wendle/connect/bind?token=%s" % (
                        self.ep["wendle_stream_base_uri"], urllib.parse.quote(self.token, safe=""))
                    headers = []
                    parser = StreamFramer()
                else:
                    url = self.ep["wendle_connection_base_uri"] + "/v1alpha1:connectDownstream"
                    headers = self._conn_header_list()
                    parser = RecordSplitter()
                req = session.request("GET", yarl.URL(url, encoded=True), headers=headers,
                                      allow_redirects=False, skip_auto_headers=SKIP_AUTO_HEADERS,
                                      timeout=aiohttp.ClientTimeout(total=None, sock_connect=30.0))
                async with req as r:
                    r.raise_for_status()
                    read = asyncio.ensure_future(self._read(r, parser, queue))
                    waiter = asyncio.ensure_future(done.wait())
                    try:
                        await asyncio.wait({read, waiter}, return_when=asyncio.FIRST_COMPLETED,
                                           timeout=min(max(0.1, deadline - time.monotonic()),
                                                       3600))
                    finally:
                        waiter.cancel()
                        ended = read.done()
                        if not ended:
                            read.cancel()
                    if ended and read.exception():
                        raise read.exception()
        finally:
            ack_task.cancel()

    async def _read(self, response, parser, queue):
        while True:
            data = await response.content.read(self.chunk_size)
            if not data:
                return
            for item in self._messages(parser, data):
                queue.put_nowait(item)

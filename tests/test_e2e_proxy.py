"""The main job behind real reverse proxies: an nginx and an HAProxy of the
suite's own on loopback between the demo host and the loopback push service,
each with the settings the README's proxy page gives and those settings with
compression on, over both transports. Every notification must be handed over
exactly once. Acknowledgements that go out on kept-alive connections just as
the proxy closes them idle must not fail, and the demo pointed at a running
service behind each proxy must absorb the repeats of refused
acknowledgements.

Each proxy runs in the foreground with its configuration, pid file, logs and
temporary folders in the test's own folder, and is stopped by its process id.
The module needs nginx and haproxy (tools/setup installs nginx-light and
haproxy) and runs in the plain pass only."""

import asyncio
import collections
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from children import budget, run_loop, until
from demo import host as H
from demo.bare_client import BareClient
from demo.push_service import PushService
from demo.testing import ACK, BIND, TRANSPORTS, settle

pytestmark = pytest.mark.skipif(
    os.environ.get("KOBAL_SANITIZED") == "1",
    reason="a proxy in front adds nothing the plain pass does not show")

COUNT = 60
TOPICS = ("/topics/Vessa", "/topics/team-vessa-7")

# The page's nginx settings: HTTP/1.1 to the service, no buffering of the
# endless downstream replies (either of the two would do), and a read
# timeout above the service's keepalive interval.
STREAMING = """
            proxy_http_version 1.1;
            proxy_buffering off;
            proxy_read_timeout 60s;
"""
# Compression of every reply, the long-lived ones included, to any client
# that accepts it.
GZIP = """
            gzip on;
            gzip_types *;
            gzip_min_length 1;
            gzip_proxied any;
"""

NGINX_CONF = """
daemon off;
master_process on;
worker_processes 1;
{user}
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format req '$request|$status|$http_accept_encoding|$gzip_ratio';
    access_log {dir}/access.log req;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{upstream};
{settings}
        }}
    }}
}}
"""

# The page's HAProxy settings: HTTP mode, a server timeout above the
# service's keepalive interval (the stream is a response, so the tunnel
# timeout does not apply to it), a kept-alive client connection closed
# after 30 idle seconds, above the host's 15-second pool idle time, and
# small replies passed on at once (each acknowledgement's among them).
HAPROXY = """
    timeout connect 5s
    timeout client 60s
    timeout server 60s
    timeout http-keep-alive 30s
    option http-no-delay
"""
# Buffering of request bodies and compression of every reply type the
# service sends, to any client that accepts it.
HAPROXY_COMPRESSION = """
    option http-buffer-request
    compression algo gzip
    compression type application/json application/x-protobuf text/plain
"""

HAPROXY_CONF = """
global
    maxconn 256
    pidfile {dir}/haproxy.pid
    hard-stop-after 30s
    log stdout format raw local0
defaults
    mode http
    log global
{settings}
frontend push
    bind 127.0.0.1:{port}
    capture request header Accept-Encoding len 64
    capture response header Content-Encoding len 32
    log-format "%r|%ST|%hr|%hs"
    default_backend service
backend service
    server s1 127.0.0.1:{upstream}
"""


def binary(name, package):
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if found is None:
        pytest.fail("%s is not installed: tools/setup installs %s" % (name, package))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    """One proxy process in the foreground on 127.0.0.1:port, in front of the
    upstream port, with everything in `folder`. Use as a context manager."""

    def __init__(self, folder, upstream, settings):
        self.dir = str(folder)
        self.port = free_port()
        self.upstream = upstream
        self.conf = os.path.join(self.dir, self.CONF_NAME)
        with open(self.conf, "w") as f:
            f.write(self.config(settings))
        self._out = open(os.path.join(self.dir, "stdout.log"), "wb")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.STDOUT)

    def __enter__(self):
        deadline = time.monotonic() + budget(5)
        while True:
            if self.proc.poll() is not None:
                self._out.close()
                raise RuntimeError("%s did not start: %s" % (self.NAME, self.diagnostics()))
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("%s did not listen: %s" % (self.NAME, self.diagnostics()))
                time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)   # a fast stop, by its id
            try:
                self.proc.wait(budget(5))
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(budget(5))
        self._out.close()

    def endpoints(self, svc):
        """The service's endpoints, reached through the proxy."""
        ours = "http://127.0.0.1:%d" % self.port
        return {name: uri.replace(svc.base_url, ours) for name, uri in svc.endpoints().items()}

    def diagnostics(self):
        return self._read("stdout.log") + self._read("error.log")

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Nginx(Proxy):
    """One nginx master with its worker."""

    NAME, CONF_NAME = "nginx", "nginx.conf"

    def config(self, settings):
        # A worker of a root master would otherwise run as nobody, which
        # cannot enter the test's private folder.
        return NGINX_CONF.format(dir=self.dir, port=self.port, upstream=self.upstream,
                                 settings=settings,
                                 user="user root;" if os.geteuid() == 0 else "")

    def command(self):
        return [binary("nginx", "nginx-light"), "-p", self.dir, "-c", self.conf,
                "-e", os.path.join(self.dir, "error.log")]

    def requests(self):
        """(request line, status, Accept-Encoding, reply encoding) per request."""
        out = []
        for line in self._read("access.log").splitlines():
            request, status, accept, ratio = line.split("|")
            out.append((request, status, accept, "-" if ratio == "-" else "gzip"))
        return out


class HAProxy(Proxy):
    """One HAProxy process, in the foreground (-db)."""

    NAME, CONF_NAME = "haproxy", "haproxy.cfg"

    def config(self, settings):
        return HAPROXY_CONF.format(dir=self.dir, port=self.port, upstream=self.upstream,
                                   settings=settings)

    def command(self):
        return [binary("haproxy", "haproxy"), "-db", "-f", self.conf]

    def requests(self):
        """(request line, status, Accept-Encoding, reply encoding) per request,
        as far as HAProxy has logged them (a request is logged as it ends)."""
        out = []
        for line in self._read("stdout.log").splitlines():
            parts = line.split("|")
            if len(parts) == 4:
                request, status, accept, encoding = [p.strip("{}") for p in parts]
                out.append((request, status, accept or "-", encoding or "-"))
        return out


PROXIES = {
    "nginx": (Nginx, STREAMING),
    "nginx+gzip": (Nginx, STREAMING + GZIP),
    "haproxy": (HAProxy, HAPROXY),
    "haproxy+compression": (HAProxy, HAPROXY + HAPROXY_COMPRESSION),
}


def proxy(name, folder, upstream, extra=""):
    kind, settings = PROXIES[name]
    return kind(folder, upstream, settings + extra)


async def publish(svc, count):
    """Publishes `count` messages over the two topics, a few at a time;
    returns the (topic, change-log number) each must arrive as."""
    expected = collections.Counter()
    for i in range(count):
        msg = svc.publish(TOPICS[i % len(TOPICS)], 1000 + i)
        expected[(msg.topic, msg.change_log)] += 1
        if i % 5 == 4:
            await asyncio.sleep(0.005)
    return expected


def service():
    # A drain every few messages makes the host reconnect through the proxy;
    # keepalives go down the idle stream as the real service sends them.
    return PushService(drain_every=COUNT // 3, keepalive=0.5, lifetime=budget(60))


@pytest.mark.parametrize("name", sorted(PROXIES))
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_demo_flow_delivers_every_notification_once(tmp_path, transport, name):
    async def go():
        async with service() as svc:
            with proxy(name, tmp_path, svc.port) as p:
                host = H.PushHost(p.endpoints(svc), transport, backoff=(50, 400, 2))
                try:
                    host.start()
                    expected = await publish(svc, COUNT)
                    try:
                        # What came by then is told below.
                        await host.wait_for(
                            lambda: host.notification_count >= COUNT or host.failures
                            or host.errors, budget(8), "%d notifications" % COUNT)
                    except asyncio.TimeoutError:
                        pass
                    await settle(0.2)   # a repeat would come right behind
                finally:
                    await host.close()
                got = collections.Counter(host.notifications)
                assert got == expected, (
                    "%d of %d delivered, %d extra; kobal said: %s" % (
                        sum((got & expected).values()), COUNT, sum((got - expected).values()),
                        [t for lv, t in host.log_lines if lv >= 2][:5]))
                assert host.errors == [] and host.failures == []
                assert [t for lv, t in host.log_lines if "Message size too big" in t] == []
                # The host asks for no encoding, so the proxy compresses nothing.
                log = p.requests()
                assert log and {(enc, out) for _, _, enc, out in log} == {("-", "-")}, log
    run_loop(go(), 40)


@pytest.mark.parametrize("name", ["nginx+gzip", "haproxy+compression"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_bare_client_behind_a_compressing_proxy(tmp_path, transport, name):
    # The whole-road benchmark's bare client, with the benchmark's session (no
    # decompression), must stay alike: it asks for no encoding either.
    import aiohttp

    async def go():
        async with service() as svc:
            with proxy(name, tmp_path, svc.port) as p:
                got = collections.Counter()
                client = BareClient(p.endpoints(svc), transport,
                                    on_notification=lambda t, c: got.update([(t, c)]))
                expected = await publish(svc, COUNT)
                async with aiohttp.ClientSession(cookie_jar=aiohttp.DummyCookieJar(),
                                                 auto_decompress=False) as session:
                    try:
                        await client.run(session, lambda: sum(got.values()) >= COUNT,
                                         timeout=budget(8))
                    except (asyncio.TimeoutError, ValueError, KeyError):
                        pass
                assert got == expected
                assert {enc for _, _, enc, _ in p.requests()} == {"-"}
    run_loop(go(), 30)


# A proxy that closes a kept-alive client connection after one idle second.
IDLE_1S = {"nginx": "            keepalive_timeout 1s;\n",
           "haproxy": "    timeout http-keep-alive 1s\n"}


@pytest.mark.parametrize("name", sorted(IDLE_1S))
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_acknowledgements_a_second_apart_on_connections_closed_idle(tmp_path, transport, name):
    # Each acknowledgement goes out about as long after the one before as
    # the proxy keeps the idle connection, so some may go out on a pooled
    # connection just as the proxy closes it. None may fail: the host sends
    # such a one again on a new connection.
    async def go():
        async with PushService(keepalive=0.5, lifetime=budget(60)) as svc:
            with proxy(name, tmp_path, svc.port, IDLE_1S[name]) as p:
                host = H.PushHost(p.endpoints(svc), transport, backoff=(50, 400, 2))
                try:
                    host.start()
                    for i, gap in enumerate(GAPS):
                        svc.publish(TOPICS[0], i)
                        await until(host, lambda: host.notification_count > i or host.errors,
                                    5, "notification %d" % i)
                        await asyncio.sleep(gap)
                finally:
                    await host.close()
                assert [c for _, c in host.notifications] == list(range(1, len(GAPS) + 1))
                assert host.repeats == 0 and host.errors == [] and host.failures == []
                # One stream throughout, every acknowledgement accepted once.
                assert svc.count(BIND[transport]) == 1, host.log_lines
                assert svc.count(ACK[transport]) == len(GAPS)
                assert [t for lv, t in host.log_lines if lv >= 2] == []
    run_loop(go(), 60)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_first_stream_after_an_nginx_reload(tmp_path, transport):
    # A reload's old worker closes the idle connections it kept alive, so the
    # stream opened after the next drain goes out on a pooled connection that
    # is closed or closing. It must not fail.
    async def go():
        async with PushService(keepalive=0.5, lifetime=budget(60)) as svc:
            with proxy("nginx", tmp_path, svc.port) as p:
                host = H.PushHost(p.endpoints(svc), transport, backoff=(50, 400, 2))
                try:
                    host.start()
                    for v in (1, 2):
                        svc.publish(TOPICS[0], v)
                    await until(host, lambda: host.notification_count == 2, 5, "2 notifications")
                    os.kill(p.proc.pid, signal.SIGHUP)   # the reload, by the master's id
                    await settle(1.0)
                    svc.drain()
                    await until(svc, lambda: svc.count(BIND[transport]) == 2, 5,
                                "the next stream")
                    svc.publish(TOPICS[0], 3)
                    await until(host, lambda: host.notification_count == 3, 5,
                                "the message after")
                finally:
                    await host.close()
                assert [s for s, _ in host.connections] == ["SUCCESS"]
                assert [t for lv, t in host.log_lines if lv >= 2] == []
                assert host.errors == [] and host.failures == []
    run_loop(go(), 30)


# Gaps between one notification and the next publication: around the proxy's
# idle second, the delivery and the acknowledgement taking a few ms more.
GAPS = [0.990 + 0.002 * i for i in range(10)]


@pytest.mark.parametrize("name", ["nginx", "haproxy"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_demo_against_a_running_service_behind_a_proxy_absorbs_repeats(tmp_path, transport,
                                                                       name):
    # As `tools/demo --service URL` runs it: publishing through the control
    # API behind the proxy while acknowledgements are refused for a while.
    import io

    from demo import main as M

    async def go():
        async with PushService(control=True, keepalive=0.5, lifetime=budget(60)) as svc:
            with proxy(name, tmp_path, svc.port) as p:
                svc.refuse(ACK[transport], 503, times=6)
                out = io.StringIO()
                url = "http://127.0.0.1:%d" % p.port
                code = await M.run(M.parse_args(["--transport", transport, "--count", "12",
                                                 "--log-level", "INFO", "--service", url]), out)
                return code, out.getvalue(), svc.count(ACK[transport])

    code, text, acks = run_loop(go(), 60)
    assert code == 0, text
    line = [l for l in text.splitlines() if l.startswith("summary:")][0]
    repeats = int(line.split(", ")[1].split()[0])
    assert line.startswith("summary: 12 notifications, ") and "repeats absorbed" in line
    assert repeats >= 1 and 12 + repeats == acks, (line, acks)


@pytest.mark.parametrize("chunk_size,accepted", [
    (1, True), (H.MAX_CHUNK_SIZE, True),
    # A frame spanning two such chunks makes kobal's stream parser hold more
    # than its 10000 bytes and cancel a healthy stream; a proxy that gathers
    # the service's small writes fills every read the host asks for.
    (H.MAX_CHUNK_SIZE + 1, False), (6000, False), (65536, False),
    (0, False), (-1, False),   # read(-1) is the whole body at once
])
def test_push_host_refuses_an_unsafe_chunk_size(chunk_size, accepted):
    endpoints = {"wendle_stream_base_uri": "http://127.0.0.1:9/stream"}

    async def go():
        if accepted:
            host = H.PushHost(endpoints, chunk_size=chunk_size)
            assert host.http.chunk_size == chunk_size
            await host.close()
        else:
            with pytest.raises(ValueError, match="chunk_size must be 1 to 4096 bytes"):
                H.PushHost(endpoints, chunk_size=chunk_size)
    run_loop(go())


def readme_block(after):
    """The directives of the README's indented configuration block that
    follows the line `after`, without comments or the block's frame."""
    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "README.md")
    with open(readme) as f:
        lines = f.read().split("\n")
    start = lines.index(after) + 2
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block.append(line.split("#")[0].strip())
    return [d for d in block if d and d not in ("defaults", "mode http", "}")
            and not d.startswith(("location ", "proxy_pass "))]


@pytest.mark.parametrize("name,heading", [("nginx", "**nginx.**"),
                                          ("haproxy", "**HAProxy** (`mode http`).")])
def test_the_readme_gives_the_settings_this_suite_runs(name, heading):
    # A recipe nobody ran is wrong: the page's settings are the ones above,
    # which every flow of this module runs.
    settings = [line.strip() for line in PROXIES[name][1].strip().split("\n")]
    assert readme_block(heading) == settings

"""The main job behind a real reverse proxy: an nginx of the suite's own on
loopback between the demo host and the loopback push service, in the usual
streaming setup and in that setup with compression on, over both transports.
Every notification must arrive exactly once.

nginx runs with its pid file, logs and temporary folders in the test's own
folder and is stopped by its process id. The module needs nginx
(tools/setup installs nginx-light) and runs in the plain pass only."""

import asyncio
import collections
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from demo import host as H
from demo.bare_client import BareClient
from demo.push_service import PushService
from demo.testing import TRANSPORTS, run, settle

pytestmark = pytest.mark.skipif(
    os.environ.get("KOBAL_SANITIZED") == "1",
    reason="a proxy in front adds nothing the plain pass does not show")

COUNT = 60
TOPICS = ("/topics/Vessa", "/topics/team-vessa-7")

# What a deployment behind nginx sets for the push service: HTTP/1.1 to the
# service without passing on the client's Connection header, no buffering of
# the endless downstream replies, and a read timeout above the service's
# keepalive interval.
STREAMING = """
            proxy_http_version 1.1;
            proxy_set_header Connection "";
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
CONFIGS = {"streaming": STREAMING, "streaming+gzip": STREAMING + GZIP}

CONF = """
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
{location}
        }}
    }}
}}
"""


def nginx_binary():
    found = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if found is None:
        pytest.fail("nginx is not installed: tools/setup installs nginx-light")
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """One nginx master with its worker, proxying 127.0.0.1:port to the
    upstream port. Use as a context manager."""

    def __init__(self, folder, upstream, location):
        self.dir = str(folder)
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            # A worker of a root master would otherwise run as nobody, which
            # cannot enter the test's private folder.
            f.write(CONF.format(dir=self.dir, port=self.port, upstream=upstream,
                                location=location,
                                user="user root;" if os.geteuid() == 0 else ""))
        self.proc = subprocess.Popen(
            [nginx_binary(), "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def __enter__(self):
        deadline = time.monotonic() + 5
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: %s%s"
                                   % (self.proc.stderr.read().decode(), self.error_log()))
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx did not listen: %s" % self.error_log())
                time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)   # fast shutdown, by its id
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.proc.stderr.close()

    def endpoints(self, svc):
        """The service's endpoints, reached through the proxy."""
        ours = "http://127.0.0.1:%d" % self.port
        return {name: uri.replace(svc.base_url, ours) for name, uri in svc.endpoints().items()}

    def error_log(self):
        return self._read("error.log")

    def access_log(self):
        """(request line, status, Accept-Encoding, gzip ratio) per request."""
        return [tuple(line.split("|")) for line in self._read("access.log").splitlines()]

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""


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
    return PushService(drain_every=COUNT // 3, keepalive=0.5, lifetime=60)


@pytest.mark.parametrize("config", sorted(CONFIGS))
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_demo_flow_delivers_every_notification_once(tmp_path, transport, config):
    async def go():
        async with service() as svc:
            with Nginx(tmp_path, svc.port, CONFIGS[config]) as proxy:
                host = H.PushHost(proxy.endpoints(svc), transport, backoff=(50, 400, 2))
                try:
                    host.start()
                    expected = await publish(svc, COUNT)
                    try:
                        await host.wait_for(
                            lambda: host.notification_count >= COUNT or host.failures
                            or host.errors, 8, "%d notifications" % COUNT)
                    except asyncio.TimeoutError:
                        pass
                    await settle(0.2)   # a duplicate would come right behind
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
                log = proxy.access_log()
                assert log and {(enc, ratio) for _, _, enc, ratio in log} == {("-", "-")}, log
    run(go(), timeout=40)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_bare_client_behind_a_compressing_proxy(tmp_path, transport):
    # The whole-road benchmark's bare client, with the benchmark's session (no
    # decompression), must stay alike: it asks for no encoding either.
    import aiohttp

    async def go():
        async with service() as svc:
            with Nginx(tmp_path, svc.port, CONFIGS["streaming+gzip"]) as proxy:
                got = collections.Counter()
                client = BareClient(proxy.endpoints(svc), transport,
                                    on_notification=lambda t, c: got.update([(t, c)]))
                expected = await publish(svc, COUNT)
                async with aiohttp.ClientSession(cookie_jar=aiohttp.DummyCookieJar(),
                                                 auto_decompress=False) as session:
                    try:
                        await client.run(session, lambda: sum(got.values()) >= COUNT,
                                         timeout=8)
                    except (asyncio.TimeoutError, ValueError, KeyError):
                        pass
                assert got == expected
                assert {enc for _, _, enc, _ in proxy.access_log()} == {"-"}
    run(go(), timeout=30)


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
    run(go())

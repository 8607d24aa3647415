"""Helpers for driving a PushHost against the loopback PushService with
bounded waits: the end-to-end suites use them, and so can a host developer
checking a host of their own."""

import asyncio
import contextlib
import time

from demo.push_service import PushService

TRANSPORTS = ("stream", "connection")

# The endpoint names of the two transports' downstream and ack requests.
BIND = {"stream": "bind", "connection": "connect"}
ACK = {"stream": "ack", "connection": "conn_ack"}
REGISTER = {"stream": "subscribe", "connection": "checkin"}


def run(coro, timeout=60.0):
    """Runs `coro` on a fresh event loop, for at most `timeout` seconds."""
    async def bounded():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(bounded())


@contextlib.asynccontextmanager
async def road(transport="stream", *, service=None, host=None, start=True, auth_data=None,
               max_retries=-1):
    """A service and a host connected to it. `service` and `host` are keyword
    arguments for PushService and PushHost. The host is closed and the
    service stopped on the way out, whatever happens."""
    from demo.host import PushHost
    skw = dict(lifetime=90, keepalive=0.5)
    skw.update(service or {})
    hkw = dict(backoff=(50, 400, 2))
    hkw.update(host or {})
    async with PushService(**skw) as svc:
        h = PushHost(svc.endpoints(), transport, **hkw)
        try:
            if start:
                h.start(auth_data, max_retries)
            yield svc, h
        finally:
            await h.close()


async def publish_and_wait(svc, host, versions, topic="/topics/Vessa", timeout=10.0):
    """Publishes one message per version and waits until the host has
    received them all; returns the messages."""
    msgs = [svc.publish(topic, v) for v in versions]
    want = len(host.notifications) + len(msgs)
    await host.wait_for(lambda: len(host.notifications) >= want, timeout,
                        "%d notifications" % want)
    return msgs


def delivered_once(svc, host):
    """True when the host received each published message exactly once and
    nothing else."""
    sent = sorted((m.topic, m.change_log) for m in svc.messages.values())
    return sorted(host.notifications) == sent


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def lines(host, text, level=None):
    """The log lines of `host` that contain `text` (at `level`, if given)."""
    return [t for lv, t in host.log_lines if text in t and (level is None or lv == level)]


async def settle(seconds=0.2):
    """Lets in-flight work finish before a check that nothing else happens."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await asyncio.sleep(0.02)

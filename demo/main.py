"""The demo: a host running kobal's push-notification manager against a push
service, by default a loopback one of its own. Each notification is printed
as the host hands it over (topic and change-log number), then a short
summary. The exit status is 0 only when every notification the demo
published was handed over exactly once; repeats the host absorbed (a message
sent again after its acknowledgement failed) are counted in the summary.
"""

import argparse
import asyncio
import collections
import logging
import socket
import sys
import time

TOPICS = ("/topics/Vessa", "/topics/team-vessa-7")

SERVICE_HELP = """\
against a running service:
  --service URL runs the host against a push service that is already running,
  for example `python3 -m demo.push_service --port 8081 --keepalive 20` behind
  a reverse proxy listening at URL. The host takes the service's endpoints
  below URL (URL/stream, URL/conn, URL/checkin, URL/reg, URL/pirou), and the
  demo publishes through the service's control API, POST URL/_control/publish,
  so the proxy must pass /_control/ on too. Notifications that other
  publishers queued on the service are shown and do not fail the run.
"""


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="tools/demo", description=" ".join(__doc__.split()),
                                epilog=SERVICE_HELP,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--transport", choices=("stream", "connection"), default="stream",
                   help="Wendle transport the manager uses (default: stream)")
    p.add_argument("--count", type=int, default=20,
                   help="notifications the demo publishes (default: 20)")
    p.add_argument("--port", type=int, default=0,
                   help="port of the demo's own push service on 127.0.0.1 (default: a free one)")
    p.add_argument("--service", metavar="URL",
                   help="base URL of a running push service (or of a proxy in front of it) "
                        "to use instead of the demo's own; see below")
    p.add_argument("--log-level", default="ERROR", type=str.upper,
                   choices=("FINE", "DEBUG", "INFO", "WARNING", "ERROR", "NONE"),
                   help="level of kobal's and the demo's log lines (default: ERROR)")
    args = p.parse_args(argv)
    if args.count < 0:
        p.error("--count must not be negative")
    if args.service is not None:
        if args.port:
            p.error("--port names the demo's own service: it does not go with --service")
        if not args.service.startswith(("http://", "https://")):
            p.error("--service takes a URL such as http://127.0.0.1:8080, not %r" % args.service)
        args.service = args.service.rstrip("/")
    if args.port:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", args.port))
            except OSError as e:
                p.error("port %d is not free: %s" % (args.port, e.strerror))
    return args


def endpoints(base):
    """The five base URIs of a push service at `base`."""
    return {"wendle_stream_base_uri": base + "/stream",
            "wendle_connection_base_uri": base + "/conn",
            "device_checkin_base_uri": base + "/checkin",
            "device_registration_base_uri": base + "/reg",
            "pirou_base_uri": base + "/pirou"}


class _OwnService:
    """The demo's own loopback service, publishing in process."""

    def __init__(self, args, lifetime):
        from demo.push_service import PushService
        # A drain every few messages shows the reconnection without a second
        # connection callback.
        self.svc = PushService(port=args.port, drain_every=max(3, args.count // 3), keepalive=15,
                               lifetime=lifetime)

    async def __aenter__(self):
        await self.svc.start()
        self.base_url = self.svc.base_url
        return self

    async def __aexit__(self, *exc):
        await self.svc.stop()

    async def first_version(self):
        return 1000

    async def publish(self, topic, version):
        return self.svc.publish(topic, version).change_log


class _RunningService:
    """A push service of another process, publishing through its control
    API."""

    def __init__(self, url):
        self.base_url = url
        self.session = None

    async def __aenter__(self):
        import aiohttp

        self.session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=10))
        return self

    async def __aexit__(self, *exc):
        await self.session.close()

    async def first_version(self):
        # Versions above every message the service has taken, so that the
        # demo's own are told from those of earlier runs.
        async with self.session.get(self.base_url + "/_control/stats") as r:
            r.raise_for_status()
            return 1000 + int((await r.json())["published"])

    async def publish(self, topic, version):
        async with self.session.post(self.base_url + "/_control/publish",
                                     params={"count": "1", "topic": topic,
                                             "first_version": str(version)}) as r:
            r.raise_for_status()
        return version + 1   # the change log a client reports


async def run(args, out=sys.stdout):
    import aiohttp

    from demo import host as H

    H.install_log_sink(args.log_level)
    deadline = 20.0 + args.count * 0.05
    running = args.service is not None
    service = _RunningService(args.service) if running else _OwnService(args, deadline + 10)
    async with service:
        print("push service on %s (%s transport), publishing %d notifications"
              % (service.base_url, args.transport, args.count), file=out, flush=True)
        expected = collections.Counter()
        seen = set()

        def show(topic, change_log):
            seen.add((topic, change_log))
            print("notification %-22s change log %d" % (topic, change_log), file=out, flush=True)

        def connected(status, auth_data):
            print("connection: %s" % status, file=out, flush=True)

        def failed(status):
            print("failure: %s" % status, file=out, flush=True)

        host = H.PushHost(endpoints(service.base_url), args.transport, backoff=(100, 2000, 2),
                          on_notification=show, on_connection=connected, on_failure=failed)
        problem = None
        try:
            host.start()
            first = await service.first_version()
            for i in range(args.count):
                topic = TOPICS[i % len(TOPICS)]
                expected[(topic, await service.publish(topic, first + i))] += 1
                await asyncio.sleep(0.01)
            await host.wait_for(
                lambda: seen.issuperset(expected) or host.failures or host.errors,
                timeout=deadline, what="%d notifications" % args.count)
            # Anything extra (a repeat handed over) would come right behind.
            await asyncio.sleep(0.1)
        except asyncio.TimeoutError as e:
            problem = "timed out: %s" % e
        except (aiohttp.ClientError, OSError, ValueError, KeyError) as e:
            if not running:   # only a running service's control API fails so
                raise
            problem = "cannot publish through %s/_control/publish: %s" % (service.base_url, e)
        finally:
            summary = host.summary()
            await host.close()

    got = collections.Counter(host.notifications)
    missing = expected - got
    extra = got - expected
    others = []
    if running:
        # Messages queued by other publishers are not the demo's to judge.
        others = sorted(k for k in extra if k not in expected)
        for k in others:
            del extra[k]
    if problem:
        print(problem, file=out)
    print("summary: %d notifications, %d repeats absorbed, %d reconnections, %d retries, "
          "%.2f s elapsed" % (summary["notifications"], summary["repeats"],
                              summary["reconnections"], summary["retries"], summary["elapsed"]),
          file=out)
    ok = not problem and not missing and not extra and not host.failures and not host.errors
    if missing:
        print("missing: %s" % sorted(missing.elements()), file=out)
    if extra:
        print("handed over more than once or never published: %s" % sorted(extra.elements()),
              file=out)
    if others:
        print("from other publishers: %d" % len(others), file=out)
    for e in host.errors:
        print("host error: %r" % (e,), file=out)
    print("OK: every notification handed over once" if ok else "FAILED", file=out, flush=True)
    return 0 if ok else 1


def main(argv=None):
    args = parse_args(argv)
    level = {"FINE": logging.DEBUG, "NONE": logging.CRITICAL + 1}.get(args.log_level,
                                                                      args.log_level)
    logging.basicConfig(level=level, format="%(levelname)s %(name)s: %(message)s")
    started = time.monotonic()
    code = asyncio.run(run(args))
    logging.getLogger("demo").debug("demo ran %.2f s", time.monotonic() - started)
    return code


if __name__ == "__main__":
    sys.exit(main())

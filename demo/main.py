"""The demo: a loopback push service and a host running kobal's
push-notification manager against it. Each notification is printed as it
arrives (topic and change-log number), then a short summary. The exit status
is 0 only when every notification the service sent was delivered exactly
once.
"""

import argparse
import asyncio
import collections
import logging
import socket
import sys
import time

TOPICS = ("/topics/Vessa", "/topics/team-vessa-7")


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="tools/demo", description=" ".join(__doc__.split()))
    p.add_argument("--transport", choices=("stream", "connection"), default="stream",
                   help="Wendle transport the manager uses (default: stream)")
    p.add_argument("--count", type=int, default=20,
                   help="notifications the service sends (default: 20)")
    p.add_argument("--port", type=int, default=0,
                   help="port of the push service on 127.0.0.1 (default: a free one)")
    p.add_argument("--log-level", default="ERROR", type=str.upper,
                   choices=("FINE", "DEBUG", "INFO", "WARNING", "ERROR", "NONE"),
                   help="level of kobal's and the demo's log lines (default: ERROR)")
    args = p.parse_args(argv)
    if args.count < 0:
        p.error("--count must not be negative")
    if args.port:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", args.port))
            except OSError as e:
                p.error("port %d is not free: %s" % (args.port, e.strerror))
    return args


async def run(args, out=sys.stdout):
    from demo import host as H
    from demo.push_service import PushService

    H.install_log_sink(args.log_level)
    # A drain every few messages shows the reconnection without a second
    # connection callback.
    drain_every = max(3, args.count // 3)
    deadline = 20.0 + args.count * 0.05
    async with PushService(port=args.port, drain_every=drain_every, keepalive=15,
                           lifetime=deadline + 10) as svc:
        print("push service on %s (%s transport), sending %d notifications"
              % (svc.base_url, args.transport, args.count), file=out, flush=True)

        def show(topic, change_log):
            print("notification %-22s change log %d" % (topic, change_log), file=out, flush=True)

        def connected(status, auth_data):
            print("connection: %s" % status, file=out, flush=True)

        def failed(status):
            print("failure: %s" % status, file=out, flush=True)

        host = H.PushHost(svc.endpoints(), args.transport, backoff=(100, 2000, 2),
                          on_notification=show, on_connection=connected, on_failure=failed)
        expected = collections.Counter()
        try:
            host.start()
            for i in range(args.count):
                topic = TOPICS[i % len(TOPICS)]
                msg = svc.publish(topic, 1000 + i)
                expected[(topic, msg.change_log)] += 1
                await asyncio.sleep(0.01)
            await host.wait_for(
                lambda: len(host.notifications) >= args.count or host.failures or host.errors,
                timeout=deadline, what="%d notifications" % args.count)
            # Anything extra (a duplicate) would come right behind.
            await asyncio.sleep(0.1)
        except asyncio.TimeoutError as e:
            print("timed out: %s" % e, file=out)
        finally:
            summary = host.summary()
            await host.close()

    got = collections.Counter(host.notifications)
    missing = expected - got
    extra = got - expected
    print("summary: %d notifications, %d reconnections, %d retries, %.2f s elapsed"
          % (summary["notifications"], summary["reconnections"], summary["retries"],
             summary["elapsed"]), file=out)
    ok = not missing and not extra and not host.failures and not host.errors
    if missing:
        print("missing: %s" % sorted(missing.elements()), file=out)
    if extra:
        print("delivered more than once or never sent: %s" % sorted(extra.elements()), file=out)
    for e in host.errors:
        print("host error: %r" % (e,), file=out)
    print("OK: every notification delivered once" if ok else "FAILED", file=out, flush=True)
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

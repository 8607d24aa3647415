"""The whole road, measured: notifications per second and CPU time per
notification through the demo host and kobal, beside a bare aiohttp client
that reads, parses and acknowledges the same stream without kobal. Both run
in this process, one after the other, against one loopback push service in a
process of its own, so the CPU measured here is the client's alone. The
ratio of the two is what kobal (and the host around it) costs.

Run by tools/bench-e2e; `--help` lists the knobs.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

import aiohttp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ServiceProcess:
    """The push service in a child interpreter, driven over its control API."""

    def __init__(self, window):
        self.window = window
        self.proc = None
        self.base = None

    def __enter__(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "demo.push_service", "--window", str(self.window),
             "--keepalive", "10", "--lifetime", "900"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        line = self.proc.stdout.readline()
        if not line.startswith("push service on "):
            self.proc.kill()
            raise RuntimeError("push service did not start: %r" % line)
        self.base = line.split()[-1]
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def endpoints(self):
        b = self.base
        return {"wendle_stream_base_uri": b + "/stream", "wendle_connection_base_uri": b + "/conn",
                "device_checkin_base_uri": b + "/checkin", "device_registration_base_uri": b + "/reg",
                "pirou_base_uri": b + "/pirou"}

    async def publish(self, session, count, first_version):
        async with session.post(self.base + "/_control/publish",
                                params={"count": str(count),
                                        "first_version": str(first_version)}) as r:
            r.raise_for_status()


async def run_bare(svc, transport, count, first, chunk_size):
    from demo.bare_client import BareClient
    got = []
    client = BareClient(svc.endpoints(), transport, on_notification=lambda t, c: got.append(c),
                        chunk_size=chunk_size)
    async with aiohttp.ClientSession() as session:
        await client.register(session)
        await svc.publish(session, count, first)
        wall, cpu = time.perf_counter(), time.process_time()
        await client.run(session, lambda: len(got) >= count, timeout=300)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return got, wall, cpu


async def run_kobal(svc, transport, count, first, chunk_size):
    from demo import host as H
    host = H.PushHost(svc.endpoints(), transport, chunk_size=chunk_size, backoff=(100, 2000, 2))
    try:
        host.start()
        await host.wait_for(lambda: host.auth_data is not None, 30, "registration")
        async with aiohttp.ClientSession() as session:
            await svc.publish(session, count, first)
        wall, cpu = time.perf_counter(), time.process_time()
        await host.wait_for(lambda: len(host.notifications) >= count or host.errors, 300,
                            "%d notifications" % count)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        if host.errors:
            raise RuntimeError("host errors: %r" % host.errors)
        return [c for _, c in host.notifications], wall, cpu
    finally:
        await host.close()


async def measure(args):
    from demo import host as H
    H.install_log_sink("ERROR")
    results = {}
    version = 1
    with ServiceProcess(args.window) as svc:
        for transport in args.transports:
            for name, fn in (("bare", run_bare), ("kobal", run_kobal)):
                # One short warm-up run, then the measured ones.
                runs = []
                for i in range(args.repeat + 1):
                    n = max(50, args.count // 10) if i == 0 else args.count
                    got, wall, cpu = await fn(svc, transport, n, version, args.chunk_size)
                    expected = list(range(version + 1, version + n + 1))
                    if sorted(got) != expected:
                        raise RuntimeError("%s/%s: %d of %d delivered, or not once each"
                                           % (name, transport, len(set(got) & set(expected)), n))
                    version += n
                    if i:
                        runs.append((wall, cpu))
                wall = statistics.median(w for w, _ in runs)
                cpu = statistics.median(c for _, c in runs)
                results[(transport, name)] = {
                    "per_second": args.count / wall,
                    "cpu_us": cpu / args.count * 1e6,
                }
    return results


def report(results, args, out=sys.stdout):
    print("whole road over loopback: %d notifications per run, median of %d, window %d, "
          "chunks of at most %d bytes" % (args.count, args.repeat, args.window, args.chunk_size),
          file=out)
    if not os.environ.get("MALLOC_TRIM_THRESHOLD_"):
        print("(malloc thresholds not pinned: expect the CPU figures to swing from run to run)",
              file=out)
    print("%-11s %-6s %14s %16s" % ("transport", "client", "notifications/s", "CPU us/notif"),
          file=out)
    summary = {}
    for transport in args.transports:
        for name in ("bare", "kobal"):
            r = results[(transport, name)]
            print("%-11s %-6s %14.0f %16.1f" % (transport, name, r["per_second"], r["cpu_us"]),
                  file=out)
        bare, kob = results[(transport, "bare")], results[(transport, "kobal")]
        cpu_ratio = kob["cpu_us"] / bare["cpu_us"]
        rate_ratio = kob["per_second"] / bare["per_second"]
        summary[transport] = {"cpu_ratio": cpu_ratio, "rate_ratio": rate_ratio,
                              "bare": bare, "kobal": kob}
        print("%-11s ratio  CPU per notification kobal/bare = %.2f, throughput kobal/bare = %.2f"
              % (transport, cpu_ratio, rate_ratio), file=out)
    return summary


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--count", type=int, default=2000, help="notifications per run")
    p.add_argument("--repeat", type=int, default=3, help="measured runs per client")
    p.add_argument("--window", type=int, default=32,
                   help="messages the service sends ahead of their acknowledgements")
    p.add_argument("--chunk-size", type=int, default=4096, help="largest body chunk read")
    p.add_argument("--transports", nargs="+", default=["stream", "connection"],
                   choices=["stream", "connection"])
    p.add_argument("--json", help="also write the results to this file")
    args = p.parse_args(argv)
    results = asyncio.run(measure(args))
    summary = report(results, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())

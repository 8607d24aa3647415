"""The whole road, measured: CPU time per notification and notifications per
second through the demo host and kobal, beside a bare aiohttp client that
reads, parses and acknowledges the same stream without kobal. The ratio of
the two is what kobal (and the host around it) costs.

The two compare like with like: each holds one bind from its first batch to
its last, and each hands aiohttp the same requests (a URL taken as it is,
yarl.URL(..., encoded=True); bytes bodies; headers as a list of pairs; the
same per-request options) from a session that keeps no cookies and does not
decompress; and each hands its user every (topic, change log) once, absorbing
repeats in the same bounded memory (demo.repeats).

Each client is a process of its own with a loopback push service of its
own (each service a process too), and counts only its own CPU time (user and
system, all its threads) over its measured batches. The two clients take
short batches in turn, and which of them goes first alternates, so that
whatever else the machine does falls on both alike; each pair of batches
gives a ratio, and the report gives the median ratio with the spread over
the pairs. The pairs are spread over several rounds of fresh processes
(--rounds), since a process keeps its own pace for its whole life. A batch is
timed from the request that publishes its messages to its last notification.

With --soak, a host that keeps nothing per notification takes --soak
notifications on each transport, and the resident-set growth after warm-up
is reported, beside what the C allocator and the interpreter still hold.
With --crossings, the cost of each kind of call into kobal. With --idle,
what each client costs while it holds its stream and nothing happens. With
--variant LABEL=DIR, a further kobal client that loads the module built in DIR
takes its batches in turn with the others, so two builds compare under the
same load.

Run by tools/bench-e2e; `--help` lists the knobs.
"""

import argparse
import asyncio
import contextlib
import gc
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENTS = ("bare", "kobal")
# Set by tools/bench-e2e for the CPU figures.
PINNED_MALLOC = ("MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_")


# ------------------------------------------------------------ the service

def pinned_to(cpu):
    """A child's start-up step that keeps it on `cpu` (None: anywhere)."""
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


def measuring_cpus():
    """The two CPUs every client and service of a measurement run on, or
    (None, None). The clients take turns, so each in its turn has them to
    itself; and since both clients (and both services) run on the same two,
    neither gains from a luckier place on the machine (a core of its own, or
    one shared with a busier neighbour), which otherwise differs from process
    to process by more than the effect measured."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None
    # Away from the first where there are more: it takes most interrupts.
    return cpus[-1], cpus[-2]


class ServiceProcess:
    """The push service in a child interpreter, driven over its control API."""

    def __init__(self, window, cpu=None, keepalive=10):
        self.window = window
        self.cpu = cpu
        self.keepalive = keepalive   # seconds; None: the service sends none
        self.proc = None
        self.base = None

    def __enter__(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
        keepalive = [] if self.keepalive is None else ["--keepalive", str(self.keepalive)]
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "demo.push_service", "--window", str(self.window),
             "--lifetime", "3600", "--no-history"] + keepalive,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
            preexec_fn=pinned_to(self.cpu))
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


def endpoints(base):
    return {"wendle_stream_base_uri": base + "/stream", "wendle_connection_base_uri": base + "/conn",
            "device_checkin_base_uri": base + "/checkin", "device_registration_base_uri": base + "/reg",
            "pirou_base_uri": base + "/pirou"}


# ------------------------------------------------- one client, in a child

def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def malloc_in_use():
    """Bytes the C allocator has handed out and not had back (glibc), or None.
    Beside the resident set it tells memory held from memory that the heap
    keeps in free pieces between live ones."""
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
    except (OSError, AttributeError):
        return None
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


class Tally:
    """Counts notifications and checks that each expected change log comes
    exactly once, in memory fixed before the first one. `done` completes
    with the last one: waiting on it costs nothing per notification, so the
    clients' figures hold no waiting of the benchmark's own."""

    def __init__(self, first_change_log, count):
        self.first = first_change_log
        self.seen = bytearray(count)
        self.count = 0
        self.wrong = 0
        self.done = asyncio.get_running_loop().create_future()

    def __call__(self, topic, change_log):
        i = change_log - self.first
        if 0 <= i < len(self.seen) and not self.seen[i]:
            self.seen[i] = 1
            self.count += 1
        else:
            self.wrong += 1
        if self.count + self.wrong >= len(self.seen) and not self.done.done():
            self.done.set_result(None)

    def check(self, what):
        if self.wrong or self.count != len(self.seen):
            raise RuntimeError("%s: %d of %d delivered once, %d unexpected"
                               % (what, self.count, len(self.seen), self.wrong))


async def publish(session, base, count, first_version):
    async with session.post(base + "/_control/publish",
                            params={"count": str(count), "first_version": str(first_version)}) as r:
        r.raise_for_status()


class BareRunner:
    """The bare client, holding one stream from start to close as the host
    does (reconnecting only when the service ends it)."""

    def __init__(self, base, transport, chunk_size):
        from demo.bare_client import BareClient
        self.client = BareClient(endpoints(base), transport, chunk_size=chunk_size)
        self.holder = None

    async def start(self, session):
        await self.client.register(session)
        self.holder = asyncio.ensure_future(
            self.client.run(session, lambda: False, timeout=math.inf))

    def expect(self, tally):
        self.client.on_notification = tally

    async def deliver(self, session, tally, timeout):
        await asyncio.wait({tally.done, self.holder}, timeout=timeout,
                           return_when=asyncio.FIRST_COMPLETED)
        if self.holder.done():
            self.holder.result()   # its failure
            raise RuntimeError("the bare client's stream ended")
        if not tally.done.done():
            raise RuntimeError("%d of %d notifications" % (tally.count, len(tally.seen)))

    async def close(self):
        self.holder.cancel()
        await asyncio.gather(self.holder, return_exceptions=True)


class KobalRunner:
    def __init__(self, base, transport, chunk_size):
        from demo import host as H
        H.install_log_sink("ERROR")
        self.tally = None
        self.host = H.PushHost(endpoints(base), transport, chunk_size=chunk_size,
                               backoff=(100, 2000, 2), record_notifications=False,
                               on_notification=self._notified)

    def _notified(self, topic, change_log):
        self.tally(topic, change_log)
        if self.host.errors and not self.tally.done.done():
            self.tally.done.set_result(None)

    async def start(self, session):
        self.host.start()
        await self.host.wait_for(lambda: self.host.auth_data is not None, 30, "registration")

    def expect(self, tally):
        self.tally = tally

    async def deliver(self, session, tally, timeout):
        try:
            await asyncio.wait_for(asyncio.shield(tally.done), timeout)
        except asyncio.TimeoutError:
            raise RuntimeError("%d of %d notifications, host errors: %r"
                               % (tally.count, len(tally.seen), self.host.errors)) from None
        if self.host.errors:
            raise RuntimeError("host errors: %r" % self.host.errors)

    async def close(self):
        await self.host.close()


async def run_client(args):
    """One client in this process, serving the parent's commands one line at
    a time on standard input: "batch COUNT FIRST_VERSION" takes COUNT
    notifications and answers with its CPU and wall time; "rss" answers with
    the resident set after a collection; "quit" ends. Answers are JSON lines
    on standard output. Standard input is read on the loop itself: a reader
    thread would add its own CPU time."""
    import aiohttp
    loop = asyncio.get_running_loop()
    commands = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(commands), sys.stdin)
    wakes = WakeCounter(loop) if args.count_wakeups else None
    runner = (BareRunner if args.client == "bare" else KobalRunner)(
        args.base, args.transport, args.chunk_size)

    def answer(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    # The bare client's session does what the demo host's does: no cookie
    # jar, no decompression, so the two differ only by kobal.
    async with aiohttp.ClientSession(cookie_jar=aiohttp.DummyCookieJar(),
                                     auto_decompress=False) as session:
        await runner.start(session)
        answer({"ready": True, "module": getattr(sys.modules.get("kobal"), "__file__", None)})
        while True:
            line = (await commands.readline()).decode().split()
            if not line or line[0] == "quit":
                break
            if line[0] == "wakeups":
                # The scheduler's own count of the process's run time: the
                # resource usage figures move in whole clock ticks, as much as
                # an idle client spends in seconds.
                answer({"wakeups": wakes.count, "cpu": time.process_time(),
                        "wall": time.perf_counter()})
                continue
            if line[0] == "rss":
                gc.collect()
                answer({"rss": rss_bytes(), "malloc": malloc_in_use(),
                        "objects": len(gc.get_objects())})
                continue
            count, version = int(line[1]), int(line[2])
            tally = Tally(version + 1, count)
            runner.expect(tally)
            wall, cpu = time.perf_counter(), cpu_seconds()
            await publish(session, args.base, count, version)
            await runner.deliver(session, tally, timeout=60 + count / 100)
            cpu, wall = cpu_seconds() - cpu, time.perf_counter() - wall
            tally.check("%s/%s" % (args.client, args.transport))
            answer({"cpu": cpu, "wall": wall})
    await runner.close()


class Client:
    """A client process of the parent's, driven batch by batch."""

    def __init__(self, base, client, transport, args, env=None, cpu=None, extra=(),
                 module_dir=None):
        env = dict(os.environ if env is None else env)
        if module_dir:   # a variant: its own build of the module comes first
            env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
        env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
        self.name = "%s/%s" % (client, transport)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--child", client, "--base", base,
             "--transports", transport, "--chunk-size", str(args.chunk_size)] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
            preexec_fn=pinned_to(cpu))
        self.module = self._read().get("module")

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("%s client failed (exit %s)" % (self.name, self.proc.wait()))
        return json.loads(line)

    def ask(self, *command):
        self.proc.stdin.write(" ".join(str(c) for c in command) + "\n")
        self.proc.stdin.flush()
        return self._read()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()


class Versions:
    """Hands out the service's version numbers, never one twice."""

    def __init__(self):
        self.next = 1

    def take(self, count):
        first = self.next
        self.next += count
        return first


# ------------------------------------------------------ binding crossings

def crossings(out=sys.stdout):
    """What each call the host makes into kobal costs per reply, on native
    delegates of a manager whose host answers in process: the calls through
    the bindings, timed beside a plain Python method call."""
    import timeit
    from demo import host as H

    class Client(H.HttpClient):
        def __init__(self):
            H.HttpClient.__init__(self)
            self.got = []

        def Execute(self, request, delegate):
            self.got.append((request, delegate))

    class Executor(H.TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            pass

    H.install_log_sink("ERROR")
    host = (H.HostNetworkDelegate(), H.CountingMetricsDelegate(), Executor(), Client())
    options = H.PushNotificationManagerOptions()
    (options.exponential_backoff_start_ms, options.exponential_backoff_limit_ms,
     options.exponential_backoff_multiplier) = (100, 2000, 2)
    manager = H.PushNotificationManager(options, *host)
    manager.Start(H.TolmAuthData(), -1, lambda *a: None, lambda *a: None, lambda *a: None)
    request, subscribe = host[3].got[0]
    subscribe.OnRequestDataRequested(request.request_body_size)
    subscribe.OnResponseCodeReceived(200)
    subscribe.OnResponseDataChunkReceived(b'{"token": "t"}')
    subscribe.OnResponseComplete(H.Status.SUCCESS)
    request, stream = host[3].got[1]   # the bind: its parser drops blank lines
    stream.OnResponseCodeReceived(200)
    # A completed delegate ignores what follows with a log line: the code and
    # header rows use the subscription of a second manager, still open, whose
    # delegate only stores them.
    other = (H.HostNetworkDelegate(), H.CountingMetricsDelegate(), Executor(), Client())
    other_manager = H.PushNotificationManager(options, *other)
    other_manager.Start(H.TolmAuthData(), -1, lambda *a: None, lambda *a: None, lambda *a: None)
    _, subscribe = other[3].got[0]

    class Plain:
        def method(self, a, b):
            pass

        def nothing(self):
            pass
    plain = Plain()
    blank2, blank4096 = b"\n" * 2, b"\n" * 4096
    cases = [
        ("a plain Python method call", lambda: plain.method("a", "b")),
        ("ShouldCancelRequest()", stream.ShouldCancelRequest),
        ("OnResponseCodeReceived(200)", lambda: subscribe.OnResponseCodeReceived(200)),
        ("OnResponseHeaderReceived(str, str)",
         lambda: subscribe.OnResponseHeaderReceived("Content-Type", "application/json")),
        ("OnResponseDataChunkReceived(2 bytes)", lambda: stream.OnResponseDataChunkReceived(blank2)),
        ("OnResponseDataChunkReceived(4096 bytes)",
         lambda: stream.OnResponseDataChunkReceived(blank4096)),
        ("FlushReceivedDataChunksAsync(callable)",
         lambda: stream.FlushReceivedDataChunksAsync(plain.nothing)),
        ("OnRequestDataRequested(64)", lambda: subscribe.OnRequestDataRequested(64)),
        ("RequestContext.url", lambda: request.url),
        ("RequestContext.headers", lambda: request.headers),
    ]
    print("one call from Python into kobal, best of 5 rounds:", file=out)
    for name, fn in cases:
        n = 20000
        best = min(timeit.repeat(fn, number=n, repeat=5)) / n
        print("  %-42s %7.3f us" % (name, best * 1e6), file=out)


# ---------------------------------------------------------------- reports

def spread(values):
    """(median, lowest, highest, median absolute deviation relative to the median)."""
    med = statistics.median(values)
    mad = statistics.median(abs(v - med) for v in values)
    return med, min(values), max(values), (mad / med if med else 0.0)


def measure(args):
    """Alternating batches; returns {transport: {client: [(cpu, wall)]}}.

    The pairs are spread over `args.rounds` rounds, each with client and
    service processes of its own: how fast a process runs depends a little
    on where its memory happens to lie and on its service's pace, and a
    round's processes keep that luck for their whole life, so several rounds
    keep one process's luck from standing for the whole run."""
    names = clients_of(args)
    runs = {t: {c: [] for c in names} for t in args.transports}
    versions = Versions()
    client_cpu, service_cpu = measuring_cpus()
    for transport in args.transports:
        for rnd in range(args.rounds):
            pairs = args.repeat // args.rounds + (rnd < args.repeat % args.rounds)
            # A service for each client: one hands its messages to whichever
            # stream is open, and both clients hold theirs throughout.
            with contextlib.ExitStack() as stack:
                services = {name: stack.enter_context(ServiceProcess(args.window, service_cpu))
                            for name in names}
                clients = {}
                try:
                    for name in names:
                        kind = "bare" if name == "bare" else "kobal"
                        clients[name] = Client(services[name].base, kind, transport, args,
                                               cpu=client_cpu, module_dir=args.variants.get(name))
                        if name in args.variants and rnd == 0:
                            print("%s/%s loads %s" % (name, transport, clients[name].module),
                                  file=sys.stderr)
                        clients[name].ask("batch", args.warmup, versions.take(args.warmup))
                    for rep in range(pairs):
                        order = turn(names, rep)
                        for name in order:
                            r = clients[name].ask("batch", args.count, versions.take(args.count))
                            runs[transport][name].append((r["cpu"], r["wall"]))
                finally:
                    for c in clients.values():
                        c.close()
    return runs


def turn(names, rep):
    """The order in which the clients take their batches in the rep-th turn.
    Over a cycle of turns each client takes each place equally often and
    follows each of the others equally often (a Williams square), so neither
    a place nor a neighbour's leftovers in the caches fall on one client only.
    Two clients simply alternate."""
    n = len(names)
    first, low, high = [0], 1, n - 1
    while len(first) < n:
        first.append(low)
        low += 1
        if len(first) < n:
            first.append(high)
            high -= 1
    rows = [[(i + shift) % n for i in first] for shift in range(n)]
    if n % 2:
        rows += [row[::-1] for row in rows]
    return [names[i] for i in rows[rep % len(rows)]]


def clients_of(args):
    return list(CLIENTS) + list(args.variants)


def report(runs, args, out=sys.stdout):
    print("whole road over loopback: %d alternating pairs of batches of %d notifications per "
          "transport, in %d rounds of fresh processes, each after %d of warm-up; window %d, "
          "chunks of at most %d bytes"
          % (args.repeat, args.count, args.rounds, args.warmup, args.window, args.chunk_size),
          file=out)
    print("like with like: both clients hold one bind throughout and hand aiohttp the same "
          "requests (URL taken as it is, bytes bodies, the same headers and options)", file=out)
    print("CPU: each client process's own user+system time over its batches; "
          "median [lowest .. highest] (median deviation)", file=out)
    print("%-11s %-6s %16s %30s" % ("transport", "client", "notifications/s", "CPU us/notif"),
          file=out)
    summary = {}
    for transport in args.transports:
        t = {}
        for client in clients_of(args):
            cpu_us = [c / args.count * 1e6 for c, _ in runs[transport][client]]
            rate = [args.count / w for _, w in runs[transport][client]]
            med, lo, hi, mad = spread(cpu_us)
            print("%-11s %-6s %16.0f %10.1f [%5.1f .. %5.1f] (%4.1f%%)"
                  % (transport, client, statistics.median(rate), med, lo, hi, mad * 100), file=out)
            t[client] = {"cpu_us": med, "cpu_us_runs": cpu_us,
                         "per_second": statistics.median(rate)}
        ratios = [k / b for (k, _), (b, _) in zip(runs[transport]["kobal"], runs[transport]["bare"])]
        med, lo, hi, mad = spread(ratios)
        t["cpu_ratio"] = med
        t["cpu_ratio_runs"] = ratios
        t["rate_ratio"] = t["kobal"]["per_second"] / t["bare"]["per_second"]
        print("%-11s ratio  CPU per notification kobal/bare = %.2f [%.2f .. %.2f] (%.1f%%), "
              "throughput kobal/bare = %.2f" % (transport, med, lo, hi, mad * 100, t["rate_ratio"]),
              file=out)
        for variant in args.variants:
            for base in ("bare", "kobal"):
                ratios = [v / b for (v, _), (b, _) in zip(runs[transport][variant],
                                                          runs[transport][base])]
                med, lo, hi, mad = spread(ratios)
                t["%s/%s" % (variant, base)] = {"cpu_ratio": med, "cpu_ratio_runs": ratios}
                print("%-11s ratio  CPU per notification %s/%s = %.3f [%.2f .. %.2f] (%.1f%%)"
                      % (transport, variant, base, med, lo, hi, mad * 100), file=out)
        summary[transport] = t
    return summary


def variant_arg(text):
    label, sep, path = text.partition("=")
    if not sep or not label or label in CLIENTS or not os.path.isdir(path):
        raise argparse.ArgumentTypeError("LABEL=DIR, DIR holding a build of the kobal module")
    return label, os.path.abspath(path)


def soak(args, base, out=sys.stdout):
    warmup = args.warmup + 3 * args.batch
    print("soak: a client keeping nothing per notification takes %d notifications per transport "
          "in batches of %d, after %d of warm-up" % (args.soak, args.batch, warmup), file=out)
    # The clients run with the allocator's own thresholds, as a host does:
    # the pinned ones that keep CPU figures comparable also make the heap
    # keep up to 8 MiB it no longer uses, and serve the loop's 256 KiB socket
    # reads from it, which is memory the allocator holds, not the client.
    env = {k: v for k, v in os.environ.items() if k not in PINNED_MALLOC}
    print("(allocator thresholds: glibc's own)", file=out)
    summary = {}
    versions = Versions()
    for transport, name in [(t, c) for t in args.transports for c in args.soak_clients]:
        label = transport if name == "kobal" else "%s (%s)" % (transport, name)
        client = Client(base, name, transport, args, env)
        try:
            # Whatever the first batches leave for good (pools, caches, the
            # allocator's arenas) counts as warm-up.
            client.ask("batch", args.warmup, versions.take(args.warmup))
            for _ in range(3):
                client.ask("batch", args.batch, versions.take(args.batch))
            start = client.ask("rss")
            trace = []
            done = 0
            while done < args.soak:
                n = min(args.batch, args.soak - done)
                client.ask("batch", n, versions.take(n))
                done += n
                if done % (10 * args.batch) == 0 or done == args.soak:
                    trace.append((done, client.ask("rss")["rss"] - start["rss"]))
            end = client.ask("rss")
        finally:
            client.close()
        growth = end["rss"] - start["rss"]
        print("%-11s resident set %.1f MiB after warm-up, %.1f MiB at the end: growth %+.2f MiB"
              % (label, start["rss"] / 2**20, end["rss"] / 2**20, growth / 2**20), file=out)
        print("%-11s growth along the way: %s" % ("", ", ".join(
            "%dk %+.2f" % (n // 1000, g / 2**20) for n, g in trace)), file=out)
        held = None if start["malloc"] is None else end["malloc"] - start["malloc"]
        print("%-11s held meanwhile: C allocator in use %s, Python objects %+d"
              % ("", "?" if held is None else "%+.2f MiB" % (held / 2**20),
                 end["objects"] - start["objects"]), file=out)
        summary[label] = {"rss_start": start["rss"], "rss_end": end["rss"], "growth": growth,
                              "malloc_growth": held,
                              "object_growth": end["objects"] - start["objects"], "trace": trace}
    return summary


# -------------------------------------------------------------- idle cost

class WakeCounter:
    """Counts the loop's wake-ups: the times it slept in its selector (a
    select that could block: no timeout, or one above 0) and woke."""

    def __init__(self, loop):
        self.count = 0
        select = loop._selector.select

        def counting(timeout=None):
            ready = select(timeout)
            if timeout is None or timeout > 0:
                self.count += 1
            return ready
        loop._selector.select = counting


DOWNSTREAM = {"stream": "bind", "connection": "connect"}


def idle(args, out=sys.stdout):
    """Each client connected and idle for `args.idle` seconds: no message,
    no keepalive from its service. Both clients, each with a service of its
    own, idle over the same stretch of time. The wake-up that ends the
    stretch (the parent's command) is the measurement's and not counted."""
    print("idle: each client holds its stream for %g s with nothing to deliver and no "
          "keepalive; wake-ups counted at the loop's selector, CPU is the process's "
          "run time (all threads)" % args.idle, file=out)
    print("%-11s %-6s %12s %12s" % ("transport", "client", "wake-ups/s", "CPU ms/s"), file=out)
    summary = {}
    for transport in args.transports:
        with ServiceProcess(args.window, keepalive=None) as bare, \
                ServiceProcess(args.window, keepalive=None) as kobal:
            services = {"bare": bare, "kobal": kobal}
            clients = {}
            try:
                for name in CLIENTS:
                    clients[name] = Client(services[name].base, name, transport, args,
                                           extra=["--count-wakeups"])
                # Connected, the first request's connection back in its pool.
                time.sleep(1.0)
                start = {name: c.ask("wakeups") for name, c in clients.items()}
                time.sleep(args.idle)
                end = {name: c.ask("wakeups") for name, c in clients.items()}
                # Held throughout: one downstream request each, never renewed.
                for name, svc in services.items():
                    with urllib.request.urlopen(svc.base + "/_control/stats", timeout=10) as r:
                        binds = json.load(r)["requests"].get(DOWNSTREAM[transport], 0)
                    if binds != 1:
                        raise RuntimeError(
                            "%s/%s made %d downstream requests while idle (the demo host's "
                            "idle limit, 60 s, ends a stream that hears nothing: take fewer "
                            "seconds)" % (name, transport, binds))
            finally:
                for c in clients.values():
                    c.close()
            t = {}
            for name in CLIENTS:
                wall = end[name]["wall"] - start[name]["wall"]
                wakes = end[name]["wakeups"] - start[name]["wakeups"] - 1
                cpu = end[name]["cpu"] - start[name]["cpu"]
                t[name] = {"wakeups_per_s": wakes / wall, "cpu_ms_per_s": cpu / wall * 1e3,
                           "wakeups": wakes, "seconds": wall}
                print("%-11s %-6s %12.2f %12.3f" % (transport, name, wakes / wall,
                                                     cpu / wall * 1e3), file=out)
            summary[transport] = t
    return summary


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--count", type=int, default=500, help="notifications per measured batch")
    p.add_argument("--repeat", type=int, default=50,
                   help="pairs of measured batches per transport")
    p.add_argument("--rounds", type=int, default=5,
                   help="fresh client and service processes the pairs are spread over")
    p.add_argument("--warmup", type=int, default=300,
                   help="notifications each client takes before it measures")
    p.add_argument("--window", type=int, default=32,
                   help="messages the service sends ahead of their acknowledgements")
    p.add_argument("--chunk-size", type=int, default=4096, help="largest body chunk read")
    p.add_argument("--transports", nargs="+", default=["stream", "connection"],
                   choices=["stream", "connection"])
    p.add_argument("--soak", type=int, nargs="?", const=100000, default=0, metavar="N",
                   help="instead: the resident-set growth of the kobal host over N "
                        "notifications per transport (default 100000)")
    p.add_argument("--soak-clients", nargs="+", default=["kobal"], choices=CLIENTS,
                   help="whose growth a soak measures (the bare client for reference)")
    p.add_argument("--crossings", action="store_true",
                   help="instead: the cost of each kind of call the host makes into kobal")
    p.add_argument("--idle", type=float, metavar="SECONDS",
                   help="instead: wake-ups and CPU per second of each client holding its "
                        "stream for SECONDS (below the host's 60 s idle limit) with nothing "
                        "to deliver and no keepalives")
    p.add_argument("--batch", type=int, default=2000,
                   help="notifications published at a time in a soak")
    p.add_argument("--variant", type=variant_arg, action="append", default=[], metavar="LABEL=DIR",
                   help="also measure a kobal client that loads the module from DIR (another "
                        "build), in turn with the others")
    p.add_argument("--json", help="also write the results to this file")
    # A client run in a child process.
    p.add_argument("--child", choices=CLIENTS, help=argparse.SUPPRESS)
    p.add_argument("--base", help=argparse.SUPPRESS)
    p.add_argument("--count-wakeups", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    args.variants = dict(args.variant)

    if args.child:
        args.client, args.transport = args.child, args.transports[0]
        asyncio.run(run_client(args))
        return 0

    args.rounds = max(1, min(args.rounds, args.repeat))
    if args.crossings:
        crossings()
        return 0
    if args.idle:
        summary = {"idle": idle(args)}
    elif args.soak:
        with ServiceProcess(args.window) as svc:
            summary = {"soak": soak(args, svc.base)}
    else:
        summary = report(measure(args), args)
    if not (args.soak or args.idle) and not os.environ.get("MALLOC_TRIM_THRESHOLD_"):
        print("(malloc thresholds not pinned: expect the figures to swing from run to run)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())

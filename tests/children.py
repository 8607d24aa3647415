"""Waits with a limit, and what a wait that runs out tells.

Every limit the suites put on a wait (a child process's run, an event
loop's, a host's condition, a thread's) is given in seconds that hold with
room for the plain build on a free core, and scaled here, in budget(), by
SLOWDOWN and by the machine's load: the sanitized pass (KOBAL_SANITIZED=1)
runs several times slower, and CI runs suites side by side on two cores,
beside whatever else the machine does (another pass of the tests, say),
which makes every process there wait for a core in turn. SLOWDOWN holds the
suites' own side by side; the load factor (load_factor()) what comes on top,
taken by each call of budget(): a wait takes its budget when it begins.
KOBAL_TEST_SLOWDOWN sets SLOWDOWN by hand (a tiny one shows what a timeout
prints).

Under CTest, whatever the scaling, a wait runs out REPORT_SECONDS before
CTest ends the suite (KOBAL_CTEST_TIMEOUT, the suite's TIMEOUT), so that
the failure it raises, saying where the waited-for code was, is told: CTest
ending the suite would tell nothing. A test that fails once the suite's time
is up ends the run (conftest.py), before CTest does.

A wait that runs out fails with where the code waited on was, so that a
hang and a slow run can be told apart:
- a child process (Child, run_child, run_rows) runs with faulthandler on;
  at its timeout it is sent SIGABRT, on which it prints every thread's
  Python stack and ends. The failure holds those stacks and the tail of
  what the child wrote to stderr before. A child on greenlets that called
  answer_with_greenlets() is first asked for every greenlet's stack.
- a wait inside the process (run_loop, wait_for, until, telling, or where()
  in an assertion's message) adds every thread's Python stack, every asyncio
  task's and every greenlet's, taken before anything is cancelled."""

import faulthandler
import gc
import io
import json
import os
import re
import resource
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# asyncio is imported where it is used: it costs a child that only wants a
# budget() more than all the rest.

SLOWDOWN = float(os.environ.get("KOBAL_TEST_SLOWDOWN")
                 or (4.0 if os.environ.get("KOBAL_SANITIZED") else 2.0))

# The signal a child on greenlets answers with their stacks, and the line
# that ends the answer. One that does nothing by default: a child that has
# not installed the answer yet lives on to print its threads on SIGABRT.
GREENLETS_SIGNAL = signal.SIGWINCH
_GREENLETS_TOLD = "-- end of the greenlets --"

_PYTEST_FRAME = re.compile(r'File ".*/(_pytest|pluggy)/')

# How much of a child's stderr from before its timeout a failure shows.
STDERR_TAIL = 4000


# Where load_factor() reads the machine's load and this process's threads.
LOADAVG = "/proc/loadavg"
TASKS = "/proc/self/task"

# At most how much the load stretches a budget, whatever it reads: a budget
# is there to end a wait that never ends, and has to, some time.
MAX_LOAD_FACTOR = 6.0


def usable_cores():
    """How many cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except OSError:
        return os.cpu_count() or 1


def load_factor():
    """How many times over the cores this process may run on are asked for
    now, at least 1 and at most MAX_LOAD_FACTOR: the more of
    - the machine's tasks that run or wait for a core, per core this process
      may run on, over the last minute or at this moment, whichever is more
      (a load that has just begun shows in the minute's average only slowly;
      the tasks that run on cores this process may not use count too, which
      errs towards a longer budget);
    - how long this process's threads have run and waited for a core, for
      each second they ran (the scheduler's own account): a process pinned
      to a few cores that others crowd sees it where the machine's average
      does not."""
    load = 0.0
    try:
        with open(LOADAVG) as f:
            fields = f.read().split()
        load = max(float(fields[0]), float(fields[3].split("/")[0])) / usable_cores()
    except (OSError, ValueError, IndexError):
        pass
    ran = waited = 0
    try:
        tasks = os.listdir(TASKS)
    except OSError:
        tasks = []
    for task in tasks:
        try:
            with open(os.path.join(TASKS, task, "schedstat")) as f:
                fields = f.read().split()
            ran, waited = ran + int(fields[0]), waited + int(fields[1])
        except (OSError, ValueError, IndexError):
            pass  # a thread that has just ended
    # Only once the process has run a while: its start says little.
    if ran >= 50 * 10 ** 6:
        load = max(load, (ran + waited) / ran)
    return min(MAX_LOAD_FACTOR, max(1.0, load))


# What a wait leaves before CTest ends the suite: time to ask the waited-for
# child for its stacks and end it (the waits that do so leave TOLD_SECONDS
# at least), then for the test's teardown and pytest's report.
REPORT_SECONDS = 30
TOLD_SECONDS = 10


def _suite_end():
    """When CTest ends this suite (a time.monotonic(), shared by every
    process of the machine), or None. The suite's first process takes it
    from KOBAL_CTEST_TIMEOUT and its own start, and hands it down to the
    processes it starts (KOBAL_SUITE_END), whose start comes later."""
    if os.environ.get("KOBAL_SUITE_END"):
        return float(os.environ["KOBAL_SUITE_END"])
    if not os.environ.get("KOBAL_CTEST_TIMEOUT"):
        return None
    # The process's start, in the clock ticks since boot of /proc/self/stat.
    with open("/proc/self/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    age = time.clock_gettime(time.CLOCK_BOOTTIME) - started
    end = time.monotonic() - age + float(os.environ["KOBAL_CTEST_TIMEOUT"])
    os.environ["KOBAL_SUITE_END"] = repr(end)
    return end


SUITE_END = _suite_end()


def time_left():
    """Seconds left before CTest ends this suite, or None (not under CTest)."""
    return None if SUITE_END is None else SUITE_END - time.monotonic()


def time_up():
    """True once a wait that begins now would run out at once, for the
    suite's end."""
    left = time_left()
    return left is not None and left <= REPORT_SECONDS


def budget(seconds):
    """`seconds` of a free core's plain build, for this run on this machine
    as loaded now, cut to run out REPORT_SECONDS before CTest ends the
    suite."""
    return limit(seconds)[0]


def limit(seconds, leave=None):
    """budget(seconds), and how it was made, for a failure to tell. `leave`:
    the seconds it leaves before CTest ends the suite (by default
    REPORT_SECONDS)."""
    load = load_factor()
    scaled = seconds * SLOWDOWN * load
    told = "%.3g s (%g s x %g, x %.2f for the load)" % (scaled, seconds, SLOWDOWN, load)
    left = time_left()
    leave = REPORT_SECONDS if leave is None else leave
    if left is not None and scaled > left - leave:
        scaled = max(0.0, left - leave)
        told += ", cut to %.3g s: CTest ends this suite in %.3g s" % (scaled, left)
    return scaled, told


class TimedOut(AssertionError):
    """A wait ran out. A child's carries its exit status and output."""

    def __init__(self, message, returncode=None, stdout="", stderr=""):
        super().__init__(message)
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


# ---- Where this process is -----------------------------------------------------------

def thread_stacks():
    """Every thread's Python stack, as faulthandler prints it, less the
    frames of pytest's own machinery."""
    with tempfile.TemporaryFile("w+") as f:
        faulthandler.dump_traceback(f, all_threads=True)
        f.seek(0)
        return "".join(line for line in f if not _PYTEST_FRAME.search(line))


def task_stacks():
    """Every asyncio task's stack, when an event loop runs on this thread."""
    import asyncio
    try:
        tasks = asyncio.all_tasks()
    except RuntimeError:
        return ""
    out = io.StringIO()
    for task in tasks:
        out.write("%r\n" % task)
        task.print_stack(limit=20, file=out)
    return out.getvalue()


def greenlet_stacks():
    """Every live greenlet's stack (gevent's own view when gevent is in use)."""
    if "gevent" in sys.modules:
        from gevent.util import format_run_info
        return "\n".join(format_run_info(thread_stacks=False))
    greenlet = sys.modules.get("greenlet")
    if greenlet is None:
        return ""
    out = []
    for g in gc.get_objects():
        if isinstance(g, greenlet.greenlet) and not g.dead:
            if g.gr_frame is not None:
                out.append("%r\n%s" % (g, "".join(traceback.format_stack(g.gr_frame))))
            else:
                out.append("%r: %s" % (g, "not started" if not g else
                                       "running (its stack is its thread's)"))
    return "\n".join(out)


def where():
    """Where this process is: its threads, asyncio tasks and greenlets."""
    parts = [("threads", thread_stacks()), ("asyncio tasks", task_stacks()),
             ("greenlets", greenlet_stacks())]
    return "\n".join("---- %s ----\n%s" % (name, text.rstrip()) for name, text in parts if text)


def answer_with_greenlets():
    """In a child on greenlets: answers GREENLETS_SIGNAL, as Child sends it
    at a timeout, with every greenlet's stack on stderr. The answer comes
    once the main thread runs Python code again (gevent's hub looks for
    signals while it waits)."""
    def answer(signum, frame):
        sys.stderr.write("%s\n%s\n" % (greenlet_stacks(), _GREENLETS_TOLD))
        sys.stderr.flush()
    signal.signal(GREENLETS_SIGNAL, answer)


# ---- Waits inside the process ------------------------------------------------------------

def run_loop(coro, seconds=60, what=None):
    """Runs `coro` on a fresh event loop for at most budget(seconds)."""
    __tracebackhide__ = True
    import asyncio
    return asyncio.run(wait_for(coro, seconds, what))


async def wait_for(aw, seconds, what=None):
    """asyncio.wait_for with budget(seconds); when it runs out, says where
    everything was before `aw` is cancelled."""
    __tracebackhide__ = True
    import asyncio
    task = asyncio.ensure_future(aw)
    seconds, told_limit = limit(seconds)
    done, _ = await asyncio.wait({task}, timeout=seconds)
    if done:
        return task.result()
    told = where()
    task.cancel()
    await asyncio.wait({task}, timeout=limit(10, TOLD_SECONDS)[0])
    raise TimedOut("%s did not end within %s; where everything was then:\n%s"
                   % (what or "the wait", told_limit, told))


async def telling(aw):
    """Awaits `aw`; the timeout it raises says where everything was."""
    __tracebackhide__ = True
    import asyncio
    try:
        return await aw
    except asyncio.TimeoutError as e:
        raise TimedOut("%s\nwhere everything was then:\n%s" % (e, where())) from None


async def until(waiter, predicate, seconds=10, what="the condition"):
    """waiter.wait_for(predicate, ...) of the demo's host and service, for
    budget(seconds)."""
    __tracebackhide__ = True
    return await telling(waiter.wait_for(predicate, budget(seconds), what))


async def published(svc, host, versions, seconds=10, **kwargs):
    """demo.testing.publish_and_wait, for budget(seconds)."""
    __tracebackhide__ = True
    from demo.testing import publish_and_wait
    return await telling(publish_and_wait(svc, host, versions, timeout=budget(seconds),
                                          **kwargs))


# ---- Child processes -------------------------------------------------------------------

def wait_for_exit(proc, seconds):
    """Waits at most `seconds` for the subprocess `proc` to end and reaps it;
    returns whether it ended. The wait sleeps on the process's descriptor
    until it ends: subprocess's own wait with a timeout looks every few
    milliseconds, up to 50 ms apart, and each look waits for a core on a
    loaded machine."""
    if proc.poll() is not None:
        return True
    try:
        fd = os.pidfd_open(proc.pid)
    except OSError:
        fd = None
    if fd is None:
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            pass
    else:
        try:
            ended = select.poll()
            ended.register(fd, select.POLLIN)
            ended.poll(max(0, seconds) * 1000)
        finally:
            os.close(fd)
    return proc.poll() is not None


def child_env(env=None):
    """`env` (by default this process's) with faulthandler on, and the
    suite's end."""
    env = dict(os.environ if env is None else env)
    env["PYTHONFAULTHANDLER"] = "1"
    if SUITE_END is not None:
        env.setdefault("KOBAL_SUITE_END", repr(SUITE_END))
    return env


class Child:
    """A process started now, whose stdout and stderr are read as they come.

    `greenlets`: the child called answer_with_greenlets(). `what` names it
    in a failure."""

    def __init__(self, args, *, env=None, cwd=None, greenlets=False, what=None):
        self.args = [str(a) for a in args]
        self.what = what or "the child " + shlex.join(self.args)[:200]
        self.greenlets = greenlets
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=child_env(env), cwd=cwd)
        self.pid = self.proc.pid
        self._changed = threading.Condition()
        self._out, self._err = bytearray(), bytearray()
        self._out_closed = False
        self._readers = [threading.Thread(target=self._read, args=(pipe, into), daemon=True)
                         for pipe, into in ((self.proc.stdout, self._out),
                                            (self.proc.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    def _read(self, pipe, into):
        while True:
            data = pipe.read1(1 << 16)
            with self._changed:
                into += data
                if not data and into is self._out:
                    self._out_closed = True
                self._changed.notify_all()
            if not data:
                break
        pipe.close()

    @property
    def stdout(self):
        with self._changed:
            return bytes(self._out).decode(errors="replace")

    @property
    def stderr(self):
        with self._changed:
            return bytes(self._err).decode(errors="replace")

    @property
    def returncode(self):
        return self.proc.poll()

    def wait_for_output(self, predicate, seconds, what="its output"):
        """Waits until predicate(stdout so far) holds; returns the stdout.
        Fails when the child ends first or budget(seconds) runs out."""
        __tracebackhide__ = True
        seconds, told_limit = limit(seconds)
        deadline = time.monotonic() + seconds
        with self._changed:
            while True:
                out = bytes(self._out).decode(errors="replace")
                if predicate(out):
                    return out
                # Its stdout ends with the child (or a grandchild holding
                # it), which the reader tells the condition.
                if self._out_closed:
                    raise AssertionError("%s ended (%s) before %s:\n%s"
                                         % (self.what, self.proc.poll(), what,
                                            self.stderr_tail()))
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
        self.time_out(told_limit, what)

    def finish(self, seconds):
        """Waits budget(seconds) for the child to end; returns its
        (exit status, stdout, stderr)."""
        __tracebackhide__ = True
        seconds, told_limit = limit(seconds)
        if not wait_for_exit(self.proc, seconds):
            self.time_out(told_limit, "its end")
        self._join_readers()
        return self.proc.returncode, self.stdout, self.stderr

    def stop(self, seconds=10):
        """Sends SIGTERM and waits for the end, as finish()."""
        __tracebackhide__ = True
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.finish(seconds)

    def kill(self):
        """Ends the child at once, if it still runs (for cleanups)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._join_readers()

    def stderr_tail(self, text=None):
        text = self.stderr if text is None else text
        return ("[...]" if len(text) > STDERR_TAIL else "") + text[-STDERR_TAIL:]

    def _join_readers(self, seconds=5):
        # A grandchild can hold the pipes open: what came so far will do.
        deadline = time.monotonic() + limit(seconds, TOLD_SECONDS)[0]
        for reader in self._readers:
            reader.join(max(0, deadline - time.monotonic()))

    def time_out(self, told_limit, what):
        """Asks the child where it is, ends it and fails with that
        (`told_limit`: the limit it ran out of, as limit() tells it)."""
        __tracebackhide__ = True
        with self._changed:
            told_from = len(self._err)
        if self.greenlets and self.proc.poll() is None:
            self.proc.send_signal(GREENLETS_SIGNAL)
            # What it leaves is the end's wait after SIGABRT.
            deadline = time.monotonic() + limit(2, 2 * TOLD_SECONDS)[0]
            with self._changed:
                while (_GREENLETS_TOLD.encode() not in self._err[told_from:]
                       and self.proc.poll() is None and time.monotonic() < deadline):
                    self._changed.wait(0.1)
        if self.proc.poll() is None:
            try:
                resource.prlimit(self.pid, resource.RLIMIT_CORE, (0, 0))  # no core file
            except OSError:
                pass
            self.proc.send_signal(signal.SIGABRT)  # faulthandler prints every thread's stack
            if not wait_for_exit(self.proc, limit(5, TOLD_SECONDS)[0]):
                self.proc.kill()
                self.proc.wait()
        self._join_readers()
        err = self.stderr
        before = bytes(self._err[:told_from]).decode(errors="replace")
        stacks = bytes(self._err[told_from:]).decode(errors="replace")
        raise TimedOut("%s did not reach %s within %s (pid %d, exit status %s)\n"
                       "---- the tail of its stderr ----\n%s\n"
                       "---- where it was: its Python stacks ----\n%s"
                       % (self.what, what, told_limit, self.pid, self.proc.returncode,
                          self.stderr_tail(before),
                          stacks.strip() or "(it printed none: not a Python process, or hung "
                                            "where it could not answer)"),
                       self.proc.returncode, self.stdout, err)


def run_rows(args, rows, seconds, *, what="the rows' child", **kwargs):
    """Runs the rows named in `rows` in a child, `args` followed by their
    names, each row framed by the lines "BEGIN name" and "END " + its result
    as JSON (an object with its "row", "ok" and, failed, its "error"), and
    returns the results by row. A child that ends inside a row, or runs out
    of budget(seconds) there, fails that row with how it ended (at a
    timeout, where it was); a child that fails between rows fails every row
    left. The rows left run in a new child each time. `kwargs` go to
    Child."""
    __tracebackhide__ = True
    results = {}
    left = list(rows)
    while left:
        child = Child(list(args) + left, what=what, **kwargs)
        try:
            code, out, err = child.finish(seconds)
            told = child.stderr_tail(err)
        except TimedOut as e:
            out, code, told = e.stdout, "a timeout", str(e)
        running = None
        for line in out.splitlines():
            if line.startswith("BEGIN "):
                running = line[6:]
            elif line.startswith("END "):
                result = json.loads(line[4:])
                results[result["row"]] = result
                running = None
        if running is not None:
            results[running] = {"row": running, "ok": False,
                                "error": "the process ended with %s in this row:\n%s"
                                % (code, told)}
        elif code != 0 or all(name not in results for name in left):
            for name in left:
                results.setdefault(name, {"row": name, "ok": False,
                                          "error": "the child failed (%s):\n%s" % (code, told)})
        left = [name for name in left if name not in results]
    return results


def run_child(args, seconds, *, check=False, **kwargs):
    """Runs a child to its end within budget(seconds); returns its
    subprocess.CompletedProcess (text). `check`: fails on a non-zero exit
    status, with the tail of its stderr."""
    __tracebackhide__ = True
    child = Child(args, **kwargs)
    try:
        code, out, err = child.finish(seconds)
    finally:
        child.kill()
    if check and code != 0:
        raise AssertionError("%s ended with exit status %d:\n%s"
                             % (child.what, code, child.stderr_tail(err)))
    return subprocess.CompletedProcess(child.args, code, out, err)

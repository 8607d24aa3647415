"""A host that ends its process without shutting kobal down: it runs the
manager on a daemon thread of its own, its service has gone away, and the
main thread returns while that thread is inside kobal, in a host call that
kobal made (the log line of a failed connection, a posted retry, a request).
The interpreter then finalizes and ends the daemon thread where it waits for
the interpreter lock again. The process must exit quietly, every time, also
when that call raised once before the thread is held in it.

Each case runs the host (exiting_host.py) as a child process many times,
several at once."""

import os
import sys

import pytest

from children import Child

# The many runs that meet a rare timing are the plain pass's; with the
# sanitizers, which look at what each run does, a child costs several times
# as much, and fewer runs do.
RUNS = 8 if os.environ.get("KOBAL_SANITIZED") else 48
AT_ONCE = 8
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exiting_host.py")


def run_many(held_in, raise_first=False, runs=RUNS):
    """Runs the child `runs` times, AT_ONCE at a time; returns the failures
    as (exit status, stderr)."""
    failures = []
    pending = list(range(runs))
    running = []
    try:
        while pending or running:
            while pending and len(running) < AT_ONCE:
                pending.pop()
                running.append(Child([sys.executable, CHILD, held_in]
                                     + (["raise"] if raise_first else [])))
            code, _, err = running.pop(0).finish(30)
            err = err.strip()
            if code != 0 or err:
                failures.append((code, err[-2000:]))
    finally:
        for child in running:
            child.kill()
    return failures


@pytest.mark.parametrize("raise_first", [False, True], ids=["", "raised-first"])
@pytest.mark.parametrize("held_in", [
    "Log", "Execute", "ScheduleWork", "RecordBrascoHttpError",
])
def test_a_host_that_exits_while_its_thread_is_inside_kobal_exits_quietly(held_in, raise_first):
    failures = run_many(held_in, raise_first)
    assert failures == [], "%d of %d runs failed; first: %r" % (len(failures), RUNS, failures[0])

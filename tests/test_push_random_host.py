"""The push-notification manager under a randomized hostile host (see
random_host.py): a fixed set of seeds, each run in a child process so that a
crash or a sanitizer's report names its seed.

More seeds: KOBAL_RANDOM_SEEDS=N runs N more from KOBAL_RANDOM_SEED_START (by
default one drawn at random and printed); KOBAL_RANDOM_SECONDS=S keeps going
for S seconds instead. tools/fuzz does the latter."""

import os
import random
import subprocess
import sys
import time

import pytest

import random_host

# Seeds that run in every pass of tools/test: a few tens of milliseconds each
# in the plain build, ten times that with the sanitizers.
# Beside them, seeds that once found a fault:
# - 55307, 58714: a Start nested in a checkin's Execute whose check report
#   raised stopped its run while the earlier registration went on to
#   register;
# - 303777, 301221, 301779: kobal makes the host's arguments for a call into
#   the host after it decided to call; a collection that runs there (it frees
#   a manager held in a cycle, or a finalizer drops a manager or starts a new
#   run) came before the call, and the call reached the host all the same:
#   a ScheduleWork and a report of a freed manager, the connection result of
#   a run the host had started over;
# - 300252, 304664: a closure the executor refused stopped more than its own
#   run: a later run's subscriptions waited for ever behind the token it
#   was, and a later Restart waited for ever for the end of a request whose
#   end it was;
# - 1404480: the host's own harness counted a request as ended when the
#   status name it logs (a call into kobal) raised a report's error, kept
#   for that call, before the request was ended.
# Among the seeds that run in every pass, some found faults once the host
# dropped managers inside each other's calls:
# - 100: inside a call-out of a manager that the host dropped there, a flush
#   of another manager's request was never answered; 2: the same for a
#   request of the dropped manager itself, inside its report handler;
# - 10: the host's own base call of ScheduleWork, made there, never reached
#   the executor;
# - 6: a log line of a manager, made where the host answered its request,
#   reached the host after the host dropped that manager in a call-out of
#   the same call.
FOUND_SEEDS = [55307, 58714, 303777, 301221, 301779, 300252, 304664, 1404480]
FIXED_SEEDS = list(range(0, 300)) + FOUND_SEEDS
FIXED_SEEDS_SANITIZED = FIXED_SEEDS[:100] + FOUND_SEEDS


def report(failures):
    lines = []
    for seed in sorted(failures):
        kinds, text = failures[seed]
        lines.append("seed %d: %s" % (seed, text.splitlines()[0]))
        lines.extend("    " + line for line in text.splitlines()[1:])
        lines.append("  reproduce: " + random_host.reproduce_command(seed))
    return "\n".join(lines)


def check(seeds, deadline=None, capsys=None, played=()):
    """Runs `seeds`; fails on any failing seed, or when none of them played
    one of `played` (see random_host.Run.played)."""
    details = {}
    failures, done = random_host.run_many(seeds, deadline=deadline, details=details)
    if capsys is not None:
        # Shown also when every seed passes: how many ran, from where.
        with capsys.disabled():
            print("\nrandom host: seeds from %d: %s" % (
                seeds[0], random_host.summary(failures, done)))
    else:
        print(random_host.summary(failures, done))
    missing = [thing for thing in played
               if not any(did.get(thing) for _, did in details.values())]
    if failures or missing:
        pytest.fail("%d of %d seeds failed:\n%s%s" % (
            len(failures), done, report(failures),
            "\nnone of the seeds played: " + ", ".join(missing) if missing else ""),
            pytrace=False)
    return done


def test_a_seed_runs_the_same_way_every_time():
    # What a failing seed's reproduction command shows is what failed.
    def trace(seed):
        return subprocess.run([sys.executable, random_host.__file__, "--seed", str(seed),
                               "--trace"], capture_output=True, text=True).stdout
    first = trace(5)
    assert first.count("\n") > 100 and "| tolm.cc" in first
    assert trace(5) == first


@pytest.mark.parametrize("seed, things", [
    # Two threads, managers freed by the collector, finalizers that act.
    (20, ("calls-on-second-thread", "collected", "finalizer-acted")),
    # The same, with managers dropped across each other's calls, flushes
    # and the host's own base calls of ScheduleWork.
    (35, ("calls-on-second-thread", "collected", "finalizer-acted", "cross-drop", "flush",
          "base-post")),
])
def test_a_seed_runs_alone_as_in_a_batch(seed, things):
    # Collections come at allocations, and what a collection frees (a
    # manager held in a cycle, a callable whose finalizer acts) changes the
    # run: a seed that fails in a batch fails the same way alone.
    details = {}
    random_host.run_many([seed + 1, seed + 2, seed], details=details)
    digest, played = details[seed]
    for thing in things:
        assert played.get(thing), (thing, played)
    alone = subprocess.run([sys.executable, random_host.__file__, "--seed", str(seed)],
                           capture_output=True, text=True).stdout
    assert "trace digest %s\n" % digest in alone, alone[-300:]


def test_the_host_raises_in_some_seeds():
    # The fixed seeds include runs whose host code raises, and its
    # exceptions come back out of the host's own calls into kobal.
    def trace(seed):
        return subprocess.run([sys.executable, random_host.__file__, "--seed", str(seed),
                               "--trace"], capture_output=True, text=True).stdout
    assert any(" came back out of " in trace(seed) for seed in FIXED_SEEDS[:10])


# What the fixed seeds play between them (see random_host.Run.played): so
# that a change to the host that stops playing one of them is seen.
PLAYED = ("collected", "finalizer-acted", "hook-acted", "refused", "probe",
          "probe-beside-freed-sharer", "end-through-shared-client", "calls-on-second-thread",
          "cross-drop", "self-drop-then-act", "cross-drop-in-report", "flush", "base-post")


def test_fixed_seeds():
    sanitized = bool(os.environ.get("KOBAL_SANITIZED"))
    check(FIXED_SEEDS_SANITIZED if sanitized else FIXED_SEEDS, played=PLAYED)


@pytest.mark.skipif(not (os.environ.get("KOBAL_RANDOM_SEEDS")
                         or os.environ.get("KOBAL_RANDOM_SECONDS")),
                    reason="KOBAL_RANDOM_SEEDS or KOBAL_RANDOM_SECONDS not set")
def test_more_seeds(capsys):
    start = os.environ.get("KOBAL_RANDOM_SEED_START")
    start = int(start) if start else random.randrange(10 ** 6, 10 ** 9)
    seconds = float(os.environ.get("KOBAL_RANDOM_SECONDS") or 0)
    count = int(os.environ.get("KOBAL_RANDOM_SEEDS") or 10 ** 7)
    deadline = time.monotonic() + seconds if seconds else None
    check(range(start, start + count), deadline=deadline, capsys=capsys)

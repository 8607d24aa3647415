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

import greenlet_lanes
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
#   for that call, before the request was ended;
# - 376611129: the host's own greenlet lane parked a greenlet inside a
#   finalizer that the collector ran as the greenlet started, which a host
#   does not do (greenlet's switch then failed with SystemError);
# - 600003541, 600000884, 500001136: the same lane ran a call nested in the
#   step's first call (made by a finalizer, or by a log line's handler while
#   the call delivered it) as the run of a new greenlet, which kobal rightly
#   refused: its own call on this thread was still under way;
# - 8000381: the same lane kept a thread's main greenlet in a scene past
#   the scene's call; greenlet 2.0.2 freed that greenlet under the scene
#   when the thread had ended and a collection on another thread was
#   freeing the scene, and the collector then read it (a crash in every
#   sanitized run, in about half of the plain ones).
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
# Once the host's threads acted inside each other's steps and its greenlets
# parked inside kobal, about a third of the seeds up to 300 failed on the
# module of that time: a call on a manager from another thread (or its
# request delegate let go of there), made while the manager's own thread
# waited inside its step, left the manager's destruction to that other
# thread, which destroyed it under the step ("destroyed-in-step"), or where
# it waited for that thread's next call into kobal, for ever once the thread
# had ended ("destroy-lost"); a greenlet whose run is kobal's own callable
# parked inside kobal, and calls from the host's other greenlets were not
# refused ("greenlet-refusal"), nor was what kobal holds back for the parked
# call ("held-back"); two such calls that ended out of order aborted the
# process ("crash"), or kobal delivered for ever what it deferred anew
# ("hang").
FOUND_SEEDS = [55307, 58714, 303777, 301221, 301779, 300252, 304664, 1404480,
               376611129, 600003541, 600000884, 500001136, 8000381]
FIXED_SEEDS = list(range(0, 300)) + FOUND_SEEDS

# Seeds among the fixed ones that found a fault once the host let go of
# parked greenlets on other threads and called its own callables on every
# kind of request (on the module of 10c4016, more than half of the seeds up
# to 300 failed one of these ways), as rows of their own, each with what it
# plays to find it: each names the rule it pins, also in a pass that runs
# only some of the fixed seeds.
FOUND_BY_LANES = {
    # The host's own callables never answered ("work-lost"): a flush of a
    # request whose Execute raised, an asynchronous read of one, and an
    # asynchronous read of a downstream request, which has no body.
    "flush-of-a-request-whose-Execute-raised": (17, "own-flush-on-raised"),
    "read-of-a-request-whose-Execute-raised": (38, "own-read-on-raised"),
    "read-of-a-downstream-request": (3, "own-read-without-a-body"),
    # A greenlet parked inside kobal, let go of on another thread: greenlet
    # kills it at the next question for the running greenlet on its own
    # thread, which kobal asked after the binding library had begun the
    # host's next call into kobal there, and the process aborted
    # ("loader_life_support: internal error"). The call: a bound call that
    # calls no host code, and one that does (an operation on a manager).
    "kill-pending-then-TolmAuthData": (1, "greenlet-killed-by-bound-call"),
    "kill-pending-then-Status-eq": (96, "greenlet-killed-by-bound-call"),
    "kill-pending-then-an-operation": (75, "greenlet-killed-by-operation"),
}

# Under the sanitizers a seed takes about ten times as long: the first 100,
# and 101, the first to let go of a manager where greenlet then kills a
# greenlet let go of on another thread (so that the sanitized pass too plays
# all of PLAYED and PLAYED_GREENLETS).
FIXED_SEEDS_SANITIZED = FIXED_SEEDS[:100] + [101] + FOUND_SEEDS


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


@pytest.mark.parametrize("seed", [
    # Threads that hand the baton over inside each other's steps, end and
    # start.
    5,
    # Greenlets that park inside kobal.
    4,
])
def test_a_seed_runs_the_same_way_every_time(seed):
    # What a failing seed's reproduction command shows is what failed.
    def trace(seed):
        return subprocess.run([sys.executable, random_host.__file__, "--seed", str(seed),
                               "--trace"], capture_output=True, text=True).stdout
    first = trace(seed)
    assert first.count("\n") > 100 and "| tolm.cc" in first
    assert trace(seed) == first


@pytest.mark.parametrize("seed, things", [
    # Two threads, managers freed by the collector, finalizers that act.
    (20, ("calls-on-second-thread", "collected", "finalizer-acted")),
    # The same, with managers dropped across each other's calls, the host's
    # own callables on request delegates and its own base calls of
    # ScheduleWork; threads that hand the baton over inside each other's
    # steps, end and start.
    (35, ("calls-on-second-thread", "collected", "finalizer-acted", "cross-drop", "flush",
          "read", "base-post", "handover", "drop-while-another-thread-steps", "lane-ended",
          "lane-started")),
    # Greenlets that run kobal's callables, park inside it and end every way,
    # also let go of on another thread, killed where the host next calls
    # kobal on their own.
    (4, ("collected", "greenlet-frameless", "greenlet-parked-in-call-out", "greenlet-refused",
         "greenlet-resumed", "greenlet-killed", "greenlet-thrown", "greenlet-collected",
         "greenlet-dropped-elsewhere", "greenlet-killed-by-bound-call",
         "greenlet-killed-by-operation")),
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
          "cross-drop", "self-drop-then-act", "cross-drop-in-report", "flush", "base-post",
          # threads: turns handed over inside a step, calls that only log, drops and
          # delegates let go of on other threads, threads that end and start
          "handover", "foreign-call", "wrong-thread-line", "drop-on-another-thread",
          "drop-while-another-thread-steps", "delegate-let-go-on-another-thread",
          "drop-after-handover", "destroyed", "destroyed-on-another-thread", "lane-ended",
          "lane-started") + tuple(
    # the host's own callables on every kind of request
    "own-%s-on-%s" % (kind, state) for kind in random_host.OWN_KINDS
    for state in random_host.OWN_STATES) + (
    "own-read-without-a-body",)
# Greenlets that run kobal's callables and park inside its calls.
PLAYED_GREENLETS = ("greenlet-frameless", "greenlet-framed", "greenlet-parked-in-call-out",
                    "greenlet-parked-in-log", "greenlet-parked-in-report",
                    "greenlet-parked-in-finalizer", "greenlet-refused", "dropped-while-parked",
                    "greenlet-resumed", "greenlet-killed", "greenlet-thrown",
                    "greenlet-collected", "greenlet-dropped-elsewhere") + tuple(
    # what the host does next where a parked greenlet was let go of on
    # another thread
    "greenlet-killed-by-" + how for how in sorted(set(greenlet_lanes.KILL_TRIGGERS.values())))


@pytest.fixture(scope="module")
def found_by_lanes():
    """The seeds of FOUND_BY_LANES, run in one child: {seed: (failure or
    None, what it played)}."""
    seeds = sorted({seed for seed, _ in FOUND_BY_LANES.values()})
    details = {}
    failures, _ = random_host.run_many(seeds, details=details)
    return {seed: (failures.get(seed), details.get(seed, (None, {}))[1]) for seed in seeds}


@pytest.mark.parametrize("seed, plays", FOUND_BY_LANES.values(), ids=list(FOUND_BY_LANES))
def test_a_seed_that_found_a_fault(found_by_lanes, seed, plays):
    failure, played = found_by_lanes[seed]
    if failure is not None:
        pytest.fail(report({seed: failure}), pytrace=False)
    assert played.get(plays), (seed, plays, played)


def test_fixed_seeds():
    sanitized = bool(os.environ.get("KOBAL_SANITIZED"))
    check(FIXED_SEEDS_SANITIZED if sanitized else FIXED_SEEDS,
          played=PLAYED + PLAYED_GREENLETS)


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

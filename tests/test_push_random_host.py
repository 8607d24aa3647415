"""The push-notification manager under a randomized hostile host (see
random_host.py): a fixed set of seeds, each run in a child process so that a
crash or a sanitizer's report names its seed.

More seeds: KOBAL_RANDOM_SEEDS=N runs N more from KOBAL_RANDOM_SEED_START (by
default one drawn at random and printed); KOBAL_RANDOM_SECONDS=S keeps going
for S seconds instead. tools/fuzz does the latter."""

import gc
import os
import random
import re
import subprocess
import sys
import time

import pytest

import greenlet_lanes
import random_host
import random_host_scenes
from children import run_child
from host_lanes import Lane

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
#   sanitized run, in about half of the plain ones);
# - 700000714, 3103356, 3001911, 3108335, 3110342: the host noted an
#   operation (its epoch, the last operation, the purges it supersedes)
#   before it called it, where a greenlet parked on the thread and let go of
#   on another one waited for its kill, which kobal runs before anything of
#   the operation (its front door asks greenlet for the running greenlet):
#   the purges the host made inside the kill left a purge as the last
#   operation of a manager that was connecting again, and the old run's
#   failure callback was filed under the new run;
# - 3011194, 3011208, 3017711, 3107631: the host counted a manager held
#   through a cycle freed at its weak reference's callback, which the
#   collector calls before the finalizers of the same garbage and before it
#   clears the cycle, where kobal lets go: a finalizer that handed the baton
#   to another thread, which called the manager, made it a call after the
#   manager was freed;
# - 3017254, 3115200, 3116434: the host marked its call on another thread's
#   manager before it made the call's record, at whose allocation a
#   collection ran a finalizer whose call, the outermost one, cleared the
#   mark as it ended: kobal's rightful line about the call on the wrong
#   thread was taken for a fault;
# - 3010133: the host took a new manager's index before it made the
#   manager's record, at whose allocations a collection ran a finalizer
#   that built another manager with the same index;
# - 4020546: the host chose a thread to hand the baton to and then made the
#   job it hands it, at whose allocation a collection ran a finalizer that
#   ended that thread: the job went to a thread that was gone.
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
               376611129, 600003541, 600000884, 500001136,
               700000714, 3103356, 3001911, 3108335, 3110342,
               3011194, 3011208, 3017711, 3107631,
               3017254, 3115200, 3116434,
               3010133, 4020546, 8000381]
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

# Seeds that play what the host's own model once got wrong, as rows of their
# own, each with what it plays; each failed on the model of before (the
# seeds of FOUND_SEEDS that found these faults mostly play them no more:
# their collections came elsewhere once the host's threads stopped
# allocating where two of them run).
FOUND_IN_THE_MODEL = {
    # An operation noted once the pending kill of a parked greenlet, which
    # kobal runs first, has ended. Noted before, what the kill's code did
    # came after it in the host's records: a purge left as the last
    # operation of a manager connecting again ("downstream"), a run taken
    # for a silent one ("silent-stop"), the retry of a run taken for an
    # earlier run's ("retry-stale").
    "operation-after-the-kill-it-triggers-downstream": (5019880, "operation-noted-after-kill"),
    "operation-after-the-kill-it-triggers-silent-stop": (5022361,
                                                         "operation-noted-after-kill"),
    "operation-after-the-kill-it-triggers-retry-stale": (5028318,
                                                         "operation-noted-after-kill"),
    # A manager held through a cycle, called (from another thread handed the
    # baton in a finalizer) after the collector found it and before it
    # cleared it, where kobal lets go ("after-drop").
    "manager-called-between-found-and-cleared": (5029327, "call-while-collected"),
    # The mark of a call on another thread's manager, kept across a
    # finalizer's call that a collection ran at the allocation of the call's
    # record, or after the mark ("thread-cross").
    "foreign-call-after-a-finalizers-call": (5024699, "foreign-call-after-an-outermost-act"),
    "mark-kept-across-a-finalizers-call": (5006912, "marks-kept-across-a-finalizer"),
    # A manager built by a finalizer's action while the host made another's
    # record: two of one index ("cross").
    "manager-built-while-another-is-recorded": (5004013, "manager-built-while-recorded"),
    # A probe made by a finalizer that a collection ran inside a comparison
    # of statuses, a call into kobal the host makes in passing: its report
    # comes at that call's end ("report-lost").
    "probe-of-a-finalizer-inside-a-call-in-passing": (
        4016529, "deliveries-checked-after-an-outermost-act"),
    # A probe the host made in its handler of a report that kobal delivered
    # at the end of such a call (the reports of finalizers that a collection
    # there ran): its report joins the end of that delivery, after the
    # handler ("report-lost").
    "probe-of-a-report-handler-inside-a-call-in-passing": (
        21001134, "deliveries-checked-after-a-report-handler"),
    # A network report whose request's Execute raised, and whose end the
    # executor refused: the end, at the report's end, let a Restart the
    # hook made there go on, which sent what the report did not
    # ("retry-overlap").
    "network-report-then-a-refused-end": (5025132, "network-report-then-refused-end"),
    # One of the host's own callables on a request whose delegate another
    # thread let go of since the host chose it: a finalizer that a
    # collection at the call's record ran handed that thread the baton
    # ("raised": the host's own AttributeError).
    "own-callable-on-a-delegate-let-go-meanwhile": (6006988, "own-target-let-go-meanwhile"),
}
# Seeds that found an earlier operation's continuation run in place of a
# later one ("silent-stop"): while an operation waited for the end of the
# connection, a later Restart cancelled a waiting topic request, and inside
# that callback (from another thread handed the baton there) the host ended
# the connection's request, before the Restart asked it to end. The earlier
# operation ran, the Restart gave way to it, and the earlier run's results
# were dropped: nothing was under way for good. On the module of that time
# the first two failed in fewer steps too (--steps 16, --steps 30).
FOUND_BY_ENDS = {
    # The earlier operation a Restart, the request ended CANCELLED, or with
    # an error.
    "end-inside-a-restart-runs-an-earlier-restart": (4024357, "flagged-end-inside-an-operation"),
    "end-with-an-error-inside-a-restart-runs-an-earlier-restart": (
        5019548, "flagged-end-inside-an-operation"),
    # The earlier operation a purge, which called back SUCCESS.
    "end-inside-a-restart-runs-an-earlier-purge": (13009510, "flagged-end-inside-an-operation"),
}
# Seeds that found an earlier run's registration go on inside a later
# operation (connection transport): inside a call kobal made while it
# handled the host's PurgeAuthData, Start or Restart (a waiting
# subscription's CANCELLED callback), the host's HTTP layer answered the
# earlier run's checkin well, and kobal sent that run's register: after the
# purge began, which then called back SUCCESS, withdrawing nothing
# ("registration-after-purge", "purge-left-registration"); beside the
# Start's or the Restart's own registration ("registration-stale").
FOUND_INSIDE_OPERATIONS = {
    "checkin-inside-a-purge-then-its-register": (
        52, "earlier-run-request-ended-inside-an-operation"),
    "checkin-inside-a-start-then-its-register": (
        210, "earlier-run-request-ended-inside-an-operation"),
    "checkin-inside-a-restart-then-its-register": (
        30001336, "earlier-run-request-ended-inside-an-operation"),
}
FOUND_ROWS = dict(FOUND_BY_LANES, **FOUND_IN_THE_MODEL, **FOUND_BY_ENDS,
                  **FOUND_INSIDE_OPERATIONS)
# Rows whose seed plays what it names in the plain build only: under the
# sanitizers its run is another (see random_host's doc), which must pass.
PLAYED_IN_THE_PLAIN_BUILD = {"own-callable-on-a-delegate-let-go-meanwhile"}

# Seeds that found faults in the sanitized pass, where they run otherwise
# than in the plain build (see random_host's doc), and run there:
# - 3550375, 3502062: an operation noted before the pending kill of a parked
#   greenlet, which kobal runs first (as 700000714 above);
# - 3500584, 3501988: the mark of a call on another thread's manager,
#   cleared by a finalizer's call that a collection at the call's record
#   ran (as 3017254 above).
FOUND_SEEDS_SANITIZED = [3550375, 3502062, 3500584, 3501988]

# Under the sanitizers a seed takes about ten times as long: the first 100,
# and 101, the first to let go of a manager where greenlet then kills a
# greenlet let go of on another thread (so that the sanitized pass too plays
# all of PLAYED and PLAYED_GREENLETS).
FIXED_SEEDS_SANITIZED = FIXED_SEEDS[:100] + [101] + FOUND_SEEDS + FOUND_SEEDS_SANITIZED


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


def _nothing():
    pass


def _hand_overs(count):
    """How many more objects the collector counts after `count` turns handed
    to another lane and back, from where the interpreter's free lists are
    empty: an object made in a turn's hand-over comes from the allocator
    then, which counts it, and stays for the next one."""
    here = Lane(0)
    other = Lane(1, home=here)
    other.start()
    enabled = gc.isenabled()
    gc.disable()
    try:
        gc.collect()
        count_objects = gc.get_count
        # The count's own tuple, made once: the next ones reuse it.
        count_objects()
        before = count_objects()[0]
        for _ in range(count):
            other.call(_nothing)
        after = count_objects()[0]
    finally:
        if enabled:
            gc.enable()
        other.stop()
        Lane._of_thread.pop(here.ident, None)
    return after - before


def test_a_hand_over_allocates_nothing():
    # A lane that hands the baton on runs beside the lane it handed it to
    # until it waits for the baton, and on a loaded machine that lane's step
    # may come first: what the wait makes (the arguments of a lock's
    # acquire, say) lands in the middle of that step and moves its
    # collections.
    assert _hand_overs(1) == _hand_overs(20) == _hand_overs(0) == 0


@pytest.mark.parametrize("seed", [
    # Two threads whose runs came out otherwise on a loaded machine (20 in a
    # quarter of its runs, 19 in most): a turn's wait made its arguments
    # beside the other thread's step.
    19, 20,
    # Threads that also end and start: a thread's start and its end ran
    # beside the thread that started or ended it (Thread.start's tail, and
    # join's own wait).
    5,
])
def test_a_seed_runs_the_same_way_under_load(seed):
    # A switch interval of 0.1 ms, and a thread that asks for the
    # interpreter lock all the time (see random_host.contend): a thread that
    # handed the baton on is kept from its wait as a loaded machine keeps
    # it, while the thread it handed it to goes on.
    runs = 3 if os.environ.get("KOBAL_SANITIZED") else 4
    out = run_child([sys.executable, random_host.__file__, "--seed", str(seed), "--again",
                     str(runs), "--switch-interval", "1e-4"], 120).stdout
    digests = re.findall(r"trace digest (\w+)", out)
    assert len(digests) == runs and len(set(digests)) == 1, out[-2000:]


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
# Requests of every kind answered or ended every way inside a call kobal
# makes while it handles a later Start, Restart or PurgeAuthData, also
# requests of an earlier run.
PLAYED_INSIDE_OPERATIONS = ("ended-inside-an-operation",
                            "earlier-run-request-ended-inside-an-operation") + tuple(
    "%s-ended-inside-an-operation" % kind
    for kind in ("checkin", "register", "unregister", "subscribe", "bind", "connect",
                 "ack")) + tuple(
    "ended-%s-inside-an-operation" % how for how in random_host.INSIDE_AN_OPERATION)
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
def found_rows():
    """The seeds of FOUND_ROWS, run in one child: {seed: (failure or None,
    what it played)}."""
    seeds = sorted({seed for seed, _ in FOUND_ROWS.values()})
    details = {}
    failures, _ = random_host.run_many(seeds, details=details)
    return {seed: (failures.get(seed), details.get(seed, (None, {}))[1]) for seed in seeds}


@pytest.mark.parametrize("row", list(FOUND_ROWS))
def test_a_seed_that_found_a_fault(found_rows, row):
    seed, plays = FOUND_ROWS[row]
    failure, played = found_rows[seed]
    if failure is not None:
        pytest.fail(report({seed: failure}), pytrace=False)
    if not (os.environ.get("KOBAL_SANITIZED") and row in PLAYED_IN_THE_PLAIN_BUILD):
        assert played.get(plays), (seed, plays, played)


# Scenes, each scripted (see random_host_scenes.py), with what each plays.
SCENES = {
    # What the host's own model once got wrong: a manager destroyed on
    # another thread while the host's call into its closure delivers what
    # another manager's call inside it left for the boundary (a refused
    # closure's destruction, which ends a request); the closure's step has
    # ended. The model of before took the other manager's call there for a
    # step of the first ("destroyed-in-step").
    "destroyed-while-its-call-delivers": "destroyed-while-its-call-delivers",
    # A request whose Execute raised, ended by the host on the raise's way
    # out of Execute, after the host marked the raise (a finalizer that a
    # collection at the raise's traceback ran handed the baton to a thread
    # that answered it, in a held-back host built on this one): kobal had
    # the end first and rightly posted no task to end it; the model of
    # before waited for one ("end-executor").
    "ended-before-its-raise-reached-kobal": "ended-before-its-raise-reached-kobal",
    # The Start's checkin, answered well inside a subscription's CANCELLED
    # callback while a later PurgeAuthData or Restart cancels it. kobal sent
    # the Start's register all the same: after the purge began, which then
    # called back, withdrawing nothing ("registration-after-purge",
    # "purge-left-registration"), or beside the Restart's own registration
    # ("registration-stale").
    "checkin-answered-inside-a-purge": "earlier-run-request-ended-inside-an-operation",
    "checkin-answered-inside-a-restart": "earlier-run-request-ended-inside-an-operation",
    # A request with the topic service answered inside a Restart: the fixed
    # seeds seldom have one in flight there.
    "topic-request-answered-inside-a-restart": "pirou-ended-inside-an-operation",
}


@pytest.mark.parametrize("scene", list(SCENES))
def test_a_scene(scene):
    child = run_child([sys.executable, random_host_scenes.__file__, scene], 60)
    out = child.stdout
    again = "reproduce: " + random_host.reproduce_command(
        None, "random_host_scenes.py", "%s --trace" % scene)
    assert "PLAYED " in out and "FAIL" not in out, "%s\n%s\n%s" % (
        out, child.stderr[-3000:], again)
    played = dict(kv.split("=") for kv in out.split("PLAYED ", 1)[1].split()[0].split(";"))
    assert int(played.get(SCENES[scene], 0)), "%s\n%s" % (out, again)


def test_fixed_seeds():
    sanitized = bool(os.environ.get("KOBAL_SANITIZED"))
    check(FIXED_SEEDS_SANITIZED if sanitized else FIXED_SEEDS,
          played=PLAYED + PLAYED_GREENLETS + PLAYED_INSIDE_OPERATIONS)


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

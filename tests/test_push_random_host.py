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

# Seeds that run in every pass of tools/test: a few milliseconds each in the
# plain build, ten times that with the sanitizers.
# Beside them, seeds that once found a fault: a Start nested in a checkin's
# Execute whose check report raised stopped its run while the earlier
# registration went on to register.
FOUND_SEEDS = [55307, 58714]
FIXED_SEEDS = list(range(0, 400)) + FOUND_SEEDS
FIXED_SEEDS_SANITIZED = FIXED_SEEDS[:100] + FOUND_SEEDS


def report(failures):
    lines = []
    for seed in sorted(failures):
        kinds, text = failures[seed]
        lines.append("seed %d: %s" % (seed, text.splitlines()[0]))
        lines.extend("    " + line for line in text.splitlines()[1:])
        lines.append("  reproduce: " + random_host.reproduce_command(seed))
    return "\n".join(lines)


def check(seeds, deadline=None, capsys=None):
    failures, done = random_host.run_many(seeds, deadline=deadline)
    if capsys is not None:
        # Shown also when every seed passes: how many ran, from where.
        with capsys.disabled():
            print("\nrandom host: seeds from %d: %s" % (
                seeds[0], random_host.summary(failures, done)))
    else:
        print(random_host.summary(failures, done))
    if failures:
        pytest.fail("%d of %d seeds failed:\n%s" % (len(failures), done, report(failures)),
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


def test_the_host_raises_in_some_seeds():
    # The fixed seeds include runs whose host code raises, and its
    # exceptions come back out of the host's own calls into kobal.
    def trace(seed):
        return subprocess.run([sys.executable, random_host.__file__, "--seed", str(seed),
                               "--trace"], capture_output=True, text=True).stdout
    assert any(" came back out of " in trace(seed) for seed in FIXED_SEEDS[:10])


def test_fixed_seeds():
    sanitized = bool(os.environ.get("KOBAL_SANITIZED"))
    check(FIXED_SEEDS_SANITIZED if sanitized else FIXED_SEEDS)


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

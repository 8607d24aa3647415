"""Where kobal raises a request's cancel flag: only inside a call of the host
into kobal. A host that looks at the flags after each of its calls into kobal
then sees every raise at once, and needs no timer for them.

The randomized hostile host of random_host.py drives managers through every
door (delegate methods, scheduled closures, the network report, Start,
Restart, PurgeAuthData, SubscribeToMyVessa, drops and collections, calls
nested inside kobal's calls into the host). Here each call of the host into
kobal is bracketed by a look at every cancel flag the host was ever handed:
a flag found raised is put down to the innermost call in progress, and one
that rose while no call was in progress is a fault."""

import collections
import os

import random_host

# A few milliseconds each in the plain build, ten times that with the
# sanitizers.
SEEDS = range(0, 40) if os.environ.get("KOBAL_SANITIZED") else range(0, 120)

# The doors of the random host, by the kind of its call into kobal.
DOORS = {"answer": "delegate method", "task": "scheduled closure", "network": "network callback",
         "poke": "something held of a dropped manager"}


class FlagWatch(random_host.Run):
    def __init__(self, seed):
        super().__init__(seed)
        self.raised = set()                  # ids of the exchanges seen raised
        self.rises = collections.Counter()   # door -> flags seen raised there
        self.door = []                       # the calls into kobal in progress

    def look(self):
        """Puts every flag newly raised down to the innermost call in
        progress, or reports it as raised outside any."""
        for rec in self.recs:
            for x in rec.exchanges:
                # A delegate the host let go of (its request ended) shows no flag.
                if (x.id in self.raised or x.delegate is None
                        or not x.delegate.ShouldCancelRequest()):
                    continue
                self.raised.add(x.id)
                if self.door:
                    self.rises[self.door[-1]] += 1
                else:
                    self.violate("flag-outside", "the flag of %r rose outside any call into "
                                 "kobal" % x)

    def nested(self, action, kind, rec, task=None, exchange=None, top=False):
        self.look()
        self.door.append(DOORS.get(kind, kind))
        try:
            return super().nested(action, kind, rec, task, exchange, top)
        finally:
            self.look()
            self.door.pop()

    def operate(self, rec, name):
        self.look()
        self.door.append(name)
        try:
            super().operate(rec, name)
        finally:
            self.look()
            self.door.pop()

    def execute_run(self):
        violations = super().execute_run()
        # The run ends by letting every manager go: that raises no flag.
        self.look()
        return self.violations


def test_flags_rise_only_inside_calls_into_kobal():
    rises = collections.Counter()
    failures = []
    for seed in SEEDS:
        run = FlagWatch(seed)
        violations = run.execute_run()
        if violations or run.harness_errors:
            failures.append((seed, violations[:3], run.harness_errors[:1]))
        rises.update(run.rises)
    print(dict(rises))
    assert failures == [], failures
    # The seeds reach the doors where flags rise. (The network report runs
    # waiting retries, which find no connection held, and so raises none of
    # its own; nor does a subscription.)
    for door in ("delegate method", "scheduled closure", "Start", "Restart", "PurgeAuthData"):
        assert rises[door] > 0, (door, dict(rises))
    # Letting a manager go cancels nothing.
    assert rises["drop"] == 0, dict(rises)


def test_a_flag_raised_outside_is_reported():
    # The watch itself: a flag that rises between two calls (as one raised
    # by a thread or a timer of kobal's own would) is caught.
    run = FlagWatch(3)
    rec = run.new_manager()
    run.top(lambda: run.operate(rec, "Start"), "op", rec)
    x = rec.exchanges[0]

    class Raised:
        def ShouldCancelRequest(self):
            return True
    x.delegate = Raised()
    run.look()
    assert [v[1] for v in run.violations] == ["flag-outside"]
    rec.mgr = None

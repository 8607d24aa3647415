"""Scripted runs of the random host (random_host.py): each plays one scene
that a seed plays only by chance, through the host's own model and checks,
with every choice made here instead of drawn. A scene is a run of one step
(its script) followed by the calm phase and the final checks, as any seed's.

Run one as a script; it prints what the run found and what it played, and
exits non-zero when the run found a fault:

    PYTHONPATH=build/python:tests /usr/bin/python3 tests/random_host_scenes.py NAME
"""

import sys

from random_host import Run, Status, TolmAuthData
from host_lanes import follow_greenlets

# A run that draws nothing it acts on: two threads, which watch the
# managers' destructions, and none of the seeds' random acts.
QUIET = dict(threads=2, handover_p=1e-9, foreign_weight=0.0, turnover_p=0.0,
             scene_weight=0.0, framed_p=0.0, gc_threshold=None, cycle_p=0.0,
             finalizer_p=0.0, hook_act_p=0.0, group=1, share_p=0.0, refuse_p=0.0,
             probe_weight=0.0, raise_p=0.0, cross_p=0.0, own_weight=0.0, reenter_p=0.0,
             execute_answer_p=0.0, drop_weight=0.0, temporaries=False, inside_op_p=0.0,
             transport="connection")


class Scene(Run):
    """A run whose one hostile step is `script`, on the first thread."""

    def __init__(self):
        super().__init__(0, steps=1, life=QUIET)

    def step(self, lane=None):
        self.lanes[0].call(self.script)

    def script(self):
        raise NotImplementedError

    def start(self, rec):
        """Start with empty auth data and no retry limit."""
        rec.epoch += 1
        rec.last_op = "start"
        rec.started = True
        self.start_auth[rec.index] = None
        self.note("-> %s Start(retries=-1, empty) epoch %d" % (rec, rec.epoch))
        callbacks = self.start_callbacks(rec)
        self.top(lambda: rec.mgr.Start(TolmAuthData(), -1, *callbacks), "op", rec)


class DestroyedWhileItsCallDelivers(Scene):
    """Inside the host's call into a closure of manager Y (its retry), the
    host calls X.Restart; X's checkin's Execute raises, and the executor
    refuses the closure that would end it. The refused closure's
    destruction waits for the boundary: at the end of the host's call into
    Y's closure, after Y's step, it ends the checkin, and X schedules its
    retry. Inside that ScheduleWork the host hands the baton to its other
    thread, which drops Y: Y is destroyed there at once, as no step of it
    runs anywhere ("destroyed-while-its-call-delivers"), and the host's
    model must not take X's call for a step of Y."""

    def __init__(self):
        super().__init__()
        self.phase = None
        self.raised = False

    def script(self):
        lane = self.lanes[0]
        self.y = y = self.new_manager(lane)
        self.x = x = self.new_manager(lane)
        self.start(x)
        self.start(y)
        # Y's checkin fails: Y schedules a retry, a closure of its own.
        first = y.exchanges[-1]
        self.top(lambda: self.complete(first, Status.NETWORK_TRANSPORT_ERROR), "answer", y,
                 exchange=first)
        retry = [t for t in y.tasks if t.ran is None][0]
        self.phase = "Y's retry"
        self.run_task(retry)
        self.phase = None

    def maybe_reenter(self, rec, delivered=False):
        if self.phase == "Y's retry" and rec is self.y and not delivered:
            self.phase = "X's Restart"
            self.nested(lambda: self.operate(self.x, "Restart"), "op", self.x)
            self.phase = "the boundary"

    def host_call(self, rec, what, body, **kwargs):
        super().host_call(rec, what, body, **kwargs)
        if self.phase == "X's Restart" and rec is self.x and what == "Execute":
            if not self.raised:
                self.raised = True
                self.raise_now("Execute")

    def refuses(self, rec):
        return self.phase == "X's Restart" and rec is self.x and self.raised

    def maybe_hand_over(self, rec, what):
        if self.phase == "the boundary" and rec is self.x:
            self.phase = "done"
            other = self.lanes[1]
            self.note("   (hands the baton to %r inside %s of %s: drop %s)"
                      % (other, what, rec, self.y))
            other.call(lambda: self.drop(self.y))
            self.note("   (the baton is back, inside %s of %s)" % (what, rec))


SCENES = {
    "destroyed-while-its-call-delivers": DestroyedWhileItsCallDelivers,
}


def main(argv):
    name = argv[1]
    follow_greenlets()
    run = SCENES[name]()
    run.trace_on = "--trace" in argv
    violations = run.execute_run()
    for error in run.harness_errors:
        violations.append((0, "harness", error))
    for step, kind, detail in violations:
        print("FAIL step %d %s: %s" % (step, kind, detail))
    print("PLAYED %s" % ";".join("%s=%d" % kv for kv in sorted(run.played.items())))
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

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


class EndedBeforeItsRaiseReachedKobal(Scene):
    """The Start's checkin: its Execute raises, and on the raise's way out
    of Execute, after the host marked it (as a finalizer that a collection
    at the raise's traceback runs may, or another thread handed the baton
    there), the host's HTTP layer answers the checkin well. kobal has the
    answer before the raise: the checkin ended, and no task ends it
    ("ended-before-its-raise-reached-kobal"); the model of before waited
    for that task ("end-executor")."""

    def __init__(self):
        super().__init__()
        self.raised = None

    def script(self):
        self.rec = rec = self.new_manager(self.lanes[0])
        self.start(rec)

    def host_call(self, rec, what, body, **kwargs):
        super().host_call(rec, what, body, **kwargs)
        if what == "Execute" and self.raised is None:
            self.raised = rec.exchanges[-1]
            self.raise_now("Execute")

    def execute_raised(self, x):
        super().execute_raised(x)
        if x is self.raised:
            self.note("   (on the raise's way out of Execute: %r answered well)" % x)
            self.nested(lambda: self.end_now(x, "good"), "answer", x.rec, exchange=x)


class EndInsideAnOperation(Scene):
    """One manager: `prepare` brings it where a request of it is in flight;
    then the host calls `operation` (Start, Restart or PurgeAuthData), and
    inside the first call kobal makes into the host for it whose name
    begins with `inside` (a subscription's CANCELLED callback, say), the
    host's HTTP layer ends `target()`, the request in flight, `how` (see
    Run.end_inside_an_operation)."""

    operation = None
    inside = None
    how = "good"

    def __init__(self):
        super().__init__()
        self.armed_for = None

    def script(self):
        self.rec = rec = self.new_manager(self.lanes[0])
        self.prepare(rec)
        self.armed_for = rec
        self.top(lambda: self.operate(rec, self.operation), "op", rec)
        if self.armed_for is not None:
            self.violate("harness", "no call %s... came inside the %s" % (
                self.inside, self.operation))

    def host_call(self, rec, what, body, **kwargs):
        super().host_call(rec, what, body, **kwargs)
        if (rec is self.armed_for and rec.starting_over and what.startswith(self.inside)
                and not kwargs.get("delivered")):
            self.armed_for = None
            x = self.target()
            if x is None or x.completed:
                self.violate("harness", "no request in flight to end inside %s" % what)
                return
            self.played["ended-inside-an-operation"] += 1
            self.played["%s-ended-inside-an-operation" % x.kind] += 1
            if x.epoch != rec.epoch:
                self.played["earlier-run-request-ended-inside-an-operation"] += 1
            self.note("   (inside %s: %r %s)" % (what, x, "answered well" if self.how == "good"
                                                 else "ends " + self.how))
            self.nested(lambda: self.end_now(x, self.how), "answer", rec, exchange=x)

    def subscribe(self, rec):
        self.top(lambda: self.operate(rec, "SubscribeToMyVessa"), "op", rec)

    def in_flight(self, kind):
        xs = [x for x in self.rec.exchanges if x.kind == kind and not x.completed]
        return xs[-1] if xs else None

    def answer_well(self, kind):
        x = self.in_flight(kind)
        self.top(lambda: self.end_now(x, "good"), "answer", x.rec, exchange=x)

    def run_tasks(self, until):
        """Runs the manager's tasks, the earliest first, until `until()`."""
        for _ in range(200):
            if until():
                return
            pending = [t for t in self.rec.tasks if t.ran is None]
            if not pending:
                break
            self.run_task(min(pending, key=lambda t: (t.due, t.id)))
        if not until():
            self.violate("harness", "the scene's preparation did not come about")


class CheckinAnsweredInsideAPurge(EndInsideAnOperation):
    """After Start, with a subscription waiting for its token, the host
    purges; inside the subscription's CANCELLED callback its HTTP layer
    answers the Start's checkin well. The registration of the Start gave
    way to the purge: no register goes out."""

    operation = "PurgeAuthData"
    inside = "subscribe#"

    def prepare(self, rec):
        self.start(rec)
        self.subscribe(rec)

    def target(self):
        return self.in_flight("checkin")


class CheckinAnsweredInsideARestart(CheckinAnsweredInsideAPurge):
    """The same inside a Restart: the Start's registration gives way to the
    Restart's own, and no register of the Start goes out."""

    operation = "Restart"


class TopicRequestAnsweredInsideARestart(EndInsideAnOperation):
    """Connected, with one subscription's request with the topic service
    and another waiting for the token bucket, the host restarts; inside the
    waiting one's CANCELLED callback its HTTP layer answers the request
    with the topic service well."""

    operation = "Restart"
    inside = "subscribe#"

    def prepare(self, rec):
        self.start(rec)
        self.answer_well("checkin")
        self.answer_well("register")
        self.answer_well("connect")
        self.subscribe(rec)
        self.run_tasks(lambda: self.in_flight("pirou") is not None)
        self.subscribe(rec)

    def target(self):
        return self.in_flight("pirou")


SCENES = {
    "destroyed-while-its-call-delivers": DestroyedWhileItsCallDelivers,
    "ended-before-its-raise-reached-kobal": EndedBeforeItsRaiseReachedKobal,
    "checkin-answered-inside-a-purge": CheckinAnsweredInsideAPurge,
    "checkin-answered-inside-a-restart": CheckinAnsweredInsideARestart,
    "topic-request-answered-inside-a-restart": TopicRequestAnsweredInsideARestart,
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

"""Threads of a scripted host that take turns, for random_host.py.

A lane is one thread of the host with managers of its own: their calls into
kobal, and kobal's calls into the host for them, run on it. Only the lane
holding the baton runs host code; the others wait for it, so that only one
thread runs host code at a time, in the order the seed draws. The collector
starts at an allocation on whichever thread makes it; with one thread running
at a time the allocations come in the same order on every run, and so do the
collections, the finalizers they run and everything the host does in them.

The first lane is the thread that made the run; it hands out the turns
between steps. Any lane may hand the baton on: from between steps, or from
inside a call kobal makes into it, where it then waits for the baton with
the interpreter lock released while a step of kobal is under way on its
thread. A lane that waits for its baton, wherever it waits, runs a job
handed to it there and hands the baton back to the lane that handed it the
job. Lanes other than the first end (their thread finishes and is gone) and
new ones start while the run goes on.

Wherever two threads run at once, neither allocates what the collector
counts: a lane that handed the baton on runs until it waits, beside the lane
it handed it to, and on a loaded machine that one may take a whole step
meanwhile; an object made there lands somewhere in that step, and moves the
collections. So a lane's wait is bound once and called with arguments made
once; a lane's thread starts waiting for its first turn, which brings it
what it sets up; and a lane that ends hands the baton back as its last act,
the thread that ended it waiting, without allocating, until the thread is
gone.
"""

import _thread
import gc
import os
import time

import greenlet

from greenlet_shadow import clear_stack_shadow_on_switch

# How long a lane waits for the lane it handed the baton to: only so that a
# run whose threads no longer move ends (naming its seed) instead of hanging.
REPLY_TIMEOUT = 300

# The job that ends a lane's thread.
_STOP = object()


class Lane:
    """One thread of the host. Besides the thread, it holds what the host
    keeps per thread: the stack of its calls into kobal in progress, how deep
    they nest, and what the run expects to reach the host on this thread."""

    # The lane of each running thread.
    _of_thread = {}

    # What the host keeps per stack: each greenlet of the thread has its own,
    # which follows it through every switch (see follow_greenlets).
    STACK = ("origins", "depth", "entering", "acting", "delivering", "raw", "building", "ends",
             "probes", "chain_cut", "chained", "callouts", "foreign")

    def __init__(self, index, home=None):
        self.index = index
        self.recs = []
        self.origins = []
        self.depth = 0
        # Between the host's bookkeeping of an operation and kobal's first
        # call into the host for it: a finalizer that runs here leaves the
        # manager alone, or the host's records would run ahead of kobal's.
        self.entering = False
        # How many finalizers' or hooks' actions are in progress here.
        self.acting = 0
        # How many of kobal's deliveries of a report are in the host's
        # handler here: what the host's calls make there joins the end of
        # that delivery, which goes on once the handler returns.
        self.delivering = 0
        # How many of the host's calls into kobal other than by a bound
        # operation are under way (see Run.raw).
        self.raw = 0
        # The manager being built on this lane, whose calls into the host
        # come before it has an object.
        self.building = None
        # Requests whose Execute raised, waiting for the task that ends them.
        self.ends = []
        # Probes waiting for their report: (record, the managers that shared
        # its metrics delegate when it was made); whether kobal cut a chain
        # of reports in the outermost call under way.
        self.probes = []
        self.chain_cut = False
        # How often the host acted where kobal delivers, in the outermost call
        # under way (see Run.MAX_CHAINED).
        self.chained = 0
        # The calls kobal makes into the host under way here, a report's
        # delivery aside: for each, the manager whose step made it (None when
        # the host cannot tell) and how many of the host's calls into kobal
        # were under way when it came (the innermost of them made it). Kept
        # by runs that watch destructions.
        self.callouts = []
        # The managers of other lanes that the host called from here in its
        # outermost call into kobal under way: their calls into the host, and
        # kobal's lines about a call on the wrong thread, come here.
        self.foreign = set()
        # See stepping.
        self.after_step = None
        # The greenlet that runs kobal's callable now, and those parked
        # inside kobal (see greenlet_lanes.py); a greenlet entry armed for
        # the host's next call into kobal.
        self.running = None
        self.parked = []
        self.entry = None
        # The scenes of the greenlets that run kobal's callables here, and
        # the stacks of the greenlets switched away from, by the greenlet's
        # id (not the greenlet: a parked one must stay collectable).
        self.scenes = {}
        self.stacks = {}
        # A call that kobal must refuse is under way (see greenlet_lanes.py).
        self.probing = None
        # A parked greenlet let go of on another thread, whose kill is
        # pending here: greenlet runs it at the thread's next switch or
        # question for the running greenlet, which kobal asks first in its
        # calls (see greenlet_lanes.py). Until the kill begins.
        self.doomed = None
        self.ended = False
        # This lane's own thread runs (not the run's first thread).
        self.thread = False
        self.baton = _thread.allocate_lock()
        self.baton.acquire()
        # The baton's wait, bound once, and its arguments, made once (see
        # _wait): a call that makes them would allocate where this lane
        # runs beside the one it handed the baton to.
        self._acquire = self.baton.acquire
        self._for_reply = (True, REPLY_TIMEOUT)
        self._for_turn = (True, -1)
        # What the lane's thread is started with, kept until the thread is
        # gone: freed by the thread's end, it would be freed beside the
        # thread that ended it.
        self._boot = None
        # A job handed to this lane, and the lane that handed it; what a job
        # this lane handed on returned or raised. Plain fields, so that
        # handing on allocates nothing the collector counts.
        self._job = None
        self._sender = None
        self._result = None
        self._error = None
        self._stopper = None
        self.ident = None
        self.native = None
        if home is None:
            self.ident = _thread.get_ident()
            Lane._of_thread[self.ident] = self

    def __repr__(self):
        return "thread %d" % self.index

    @staticmethod
    def current():
        """The lane of the thread running now, or None. (A static method: a
        class method would make a bound method object at each call, which
        the collector counts.)"""
        return Lane._of_thread.get(_thread.get_ident())

    # ---- the stack

    def save(self):
        return [getattr(self, name) for name in self.STACK]

    def restore(self, saved):
        for name, value in zip(self.STACK, saved):
            setattr(self, name, value)

    def fork(self):
        """A copy of the stack as it is, for a greenlet that starts here."""
        saved = self.save()
        return [list(v) if isinstance(v, list) else set(v) if isinstance(v, set) else v
                for v in saved]

    def stack_of(self, scene):
        """The stack of a parked scene's greenlet."""
        return self.stacks.get(scene.key)

    def switched(self, origin, target):
        """A greenlet switch on this lane's thread, whoever made it (the
        host, a throw, a greenlet that ends and goes back to its parent, or
        greenlet killing one that was let go of): the stack of the greenlet
        left is kept, the one of the greenlet entered comes back, or a copy
        of the current one for a greenlet that starts."""
        enabled = gc.isenabled()
        gc.disable()
        try:
            ended = None
            if origin.dead:
                ended = self.scenes.pop(id(origin), None)
                if ended is not None:
                    ended.ended = True
            else:
                self.stacks[id(origin)] = self.save()
            saved = self.stacks.pop(id(target), None)
            self.restore(saved if saved is not None else self.fork())
            self.running = self.scenes.get(id(target))
            if self.running is not None and self.running in self.parked:
                self.parked.remove(self.running)
                if self.running is self.doomed:
                    # Its kill begins.
                    self.doomed = None
            if ended is not None and ended.after is not None:
                # What the host does once the greenlet's call ended: the
                # bookkeeping of the act whose entry killed it, back on the
                # stack of that act.
                after, ended.after = ended.after, None
                after()
        finally:
            if enabled:
                gc.enable()

    def stepping(self, saved=None):
        """The managers with a step under way on this stack (or on the stack
        `saved`): each whose call into the host is in progress, and each that
        a call of the host into kobal is made for inside which such a call
        is in progress (the host's own base calls are for no manager).

        But not the manager of the host's outermost call when the call in
        progress is for another manager that the host called inside that
        outermost call: what such a call left for the boundary (a closure
        the executor refused, whose destruction ends a request) runs at the
        end of the outermost call, once that call's own step has ended. Such
        a manager, when a call for it is not in progress too, is left in
        `after_step` (else None), for the run's count of what it played: a
        plain field, since a run's collections come at its allocations."""
        if saved is None:
            origins, callouts = self.origins, self.callouts
        else:
            origins = saved[self.STACK.index("origins")]
            callouts = saved[self.STACK.index("callouts")]
        recs = set()
        after = None
        for rec, depth in callouts:
            if rec is not None:
                recs.add(rec)
            if not depth:
                continue
            origin = origins[depth - 1]
            if origin.kind == "base-post":
                continue
            if (depth == 1 and rec is not None and rec is not origin.rec
                    and rec in origin.touched):
                after = origin.rec
            else:
                recs.add(origin.rec)
        self.after_step = after if after not in recs else None
        return recs

    # ---- the thread

    def start(self):
        """Starts the thread from the lane running now; returns once it waits
        for its turns."""
        by = Lane.current()
        self._boot = (self,)
        self._job, self._sender = self._begin, by
        self.thread = True
        # The new thread waits for its first turn before it does anything
        # (see _lane_thread), and nothing here allocates until this thread
        # waits in turn.
        _thread.start_new_thread(_lane_thread, self._boot)
        self.baton.release()
        by._wait(True)

    def _begin(self):
        """The new thread's first turn: what the host keeps per thread."""
        follow_greenlets()
        self.ident = _thread.get_ident()
        self.native = _thread.get_native_id()
        Lane._of_thread[self.ident] = self

    def _wait(self, reply):
        """Waits for the baton. A job handed here meanwhile runs here, and the
        baton goes back to the lane that handed it. Returns when the baton
        comes back without a job (a reply), or when the lane is stopped.
        `reply`: a reply is due, which a lane waits for only so long.

        Another lane may run from where the baton was handed on to the wait
        (see the module's doc): nothing in between makes an object, the
        wait's own arguments included."""
        args = self._for_reply if reply else self._for_turn
        while True:
            if not self._acquire(*args):
                os.write(2, b"host lane %d: no reply for %d s, the threads no longer move\n"
                         % (self.index, REPLY_TIMEOUT))
                os._exit(70)
            job, sender = self._job, self._sender
            if job is None:
                return
            self._job = self._sender = None
            if job is _STOP:
                assert not reply, "a lane stopped while it waits inside a call"
                self._stopper = sender
                return
            sender_baton = sender.baton
            result = error = None
            try:
                result = job()
            except BaseException as e:  # handed to the caller's thread
                error = e
            job = None
            sender._result, sender._error = result, error
            result = error = sender = None
            sender_baton.release()

    def call(self, job):
        """Runs `job` on this lane's thread and returns what it returns; from
        this lane's own thread, at once."""
        me = Lane.current()
        if me is self:
            return job()
        if self.ended or (not self.thread and self.ident is None):
            raise RuntimeError("%r has no thread to run a job" % self)
        self._job, self._sender = job, me
        job = None
        self.baton.release()
        me._wait(True)
        result, error = me._result, me._error
        me._result = me._error = None
        if error is not None:
            raise error
        return result

    def stop(self):
        """Ends the thread (from another lane, while this one waits between
        its turns) and waits until it is gone."""
        if not self.thread:
            return
        me = Lane.current()
        # The thread hands the baton back as its last act; what it frees as
        # it ends (its thread state, and greenlet's record of the thread,
        # which kobal's calls make) goes beside this thread, which allocates
        # nothing the collector counts until the thread is gone. greenlet's
        # record goes last, as a pending call handed to the main thread:
        # waiting for the thread to be gone makes the main thread run it at
        # the same place every run, and the collections come there too.
        task = "/proc/self/task/%d" % self.native
        self._job, self._sender = _STOP, me
        self.baton.release()
        me._wait(True)
        deadline = time.monotonic() + REPLY_TIMEOUT
        while os.access(task, os.F_OK):
            if time.monotonic() > deadline:
                os.write(2, b"host lane %d: its thread did not end in %d s\n"
                         % (self.index, REPLY_TIMEOUT))
                os._exit(70)
            time.sleep(0.0002)
        # Backward jumps: where the main thread runs pending calls.
        n = 3
        while n:
            n -= 1
        self._boot = None
        self.thread = False
        self.ended = True
        Lane._of_thread.pop(self.ident, None)


def _lane_thread(lane):
    """A lane's thread: it waits for its first turn before anything else
    (its first job sets it up), takes turns until it is stopped, and hands
    the baton back to the lane that stopped it as its last act."""
    lane._wait(False)
    stopper, lane._stopper = lane._stopper, None
    stopper.baton.release()


def follow_greenlets():
    """On the calling thread, from its next greenlet switch on: each switch
    hands the running lane its greenlet's stack (Lane.switched), after the
    stack's shadow is cleared under the sanitizers (the plain build installs
    the same trace, with nothing to clear). greenlet's trace function is the
    thread's own: every lane's thread calls this before it switches."""
    clear_stack_shadow_on_switch(same_everywhere=True)
    previous = greenlet.gettrace()
    if getattr(previous, "follows_lanes", False):
        return

    def trace(event, args):
        if previous is not None:
            previous(event, args)
        lane = Lane._of_thread.get(_thread.get_ident())
        if lane is not None:
            lane.switched(*args)

    trace.follows_lanes = True
    trace.clears_stack_shadow = getattr(previous, "clears_stack_shadow", False)
    greenlet.settrace(trace)

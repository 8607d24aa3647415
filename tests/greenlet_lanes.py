"""Greenlets of a scripted host, for random_host.py.

Now and then a step of the host makes its next call into kobal as the run of
a new greenlet: kobal's own callable is the greenlet's `run` (a closure kobal
handed to ScheduleWork, `manager.Start` and the other bound operations, a
request delegate's bound method, the network-status callable), so that the
greenlet enters kobal without a Python frame of its own; or, framed, a
function of the host's that calls it. Inside the calls kobal makes into the
host on that greenlet (call-outs, reports and log lines, the finalizers of
callables kobal lets go of) the greenlet switches back to the host's now and
then, leaving its call into kobal suspended. While it is parked the host
goes on from where it started it: it calls kobal (from its own greenlet and
from new ones, frameless or framed), every such call must be refused with
RuntimeError before anything of it runs, and nothing kobal holds back for
the parked call (reports, finalizers, the destruction of managers the host
drops meanwhile) may reach the host. Then the host ends the greenlet one of
the ways of ENDS; once its call into kobal has ended, what waited is
delivered.

A parked greenlet whose last reference goes on another thread is killed by
greenlet at the next switch or `greenlet.getcurrent()` of its own thread,
which kobal's own calls ask too: the host's next act on that thread (see
KILL_TRIGGERS) must find the parked call ended (with GreenletExit) before
anything of that act began, and the act then goes on as with no greenlet
parked.

The host keeps its records per stack (see host_lanes.Lane.STACK): every
greenlet has its own, which follows it through each switch, whoever makes
it (host_lanes.follow_greenlets).
"""

import gc
import operator
import weakref

import greenlet

from greenlet_shadow import clear_stack_shadow
from host_lanes import Lane
from kobal.client.proto.status_proto import Status
from kobal.invalidations.tolm import TolmAuthData

# A parked greenlet's ends, and how often each is drawn: the host resumes
# it, kills it (GreenletExit), throws its own exception into it, lets go of
# it here (collected: greenlet kills it at once), or lets go of it on
# another thread (greenlet kills it at this thread's next act, below).
ENDS = ("resumed", "killed", "thrown", "collected", "dropped-elsewhere")
END_WEIGHTS = (4, 2, 2, 2, 2)

# The host's next act on a thread where a parked greenlet was let go of on
# another thread, and what the run counts it as: the README's way (the host
# asks for the running greenlet itself first), a bound call that calls no
# host code, an operation on a manager (which calls the host), and a
# destruction with no call under way (the host lets go of a manager).
KILL_TRIGGERS = {"greenlet.getcurrent()": "getcurrent", "TolmAuthData()": "bound-call",
                 "Status ==": "bound-call", "an operation": "operation",
                 "a destruction": "destruction"}

REFUSED = "another greenlet"

_ORIGINS = Lane.STACK.index("origins")


class Entry:
    """A greenlet entry armed for the host's next call into kobal."""
    __slots__ = ("framed", "budget", "park_p")

    def __init__(self, framed, budget, park_p):
        self.framed = framed
        # How often the greenlet may park, and how likely at each chance.
        self.budget = budget
        self.park_p = park_p


class Scene:
    """A greenlet running a call into kobal for the host."""
    __slots__ = ("what", "budget", "park_p", "ref", "key", "driver", "where", "second",
                 "ended", "after")

    def __init__(self, what, entry, second=False):
        self.what = what
        self.budget = entry.budget
        self.park_p = entry.park_p
        # The greenlet, weakly: the host lets go of it to have it killed;
        # and its id, the key of its stack and scene on the lane.
        self.ref = None
        self.key = None
        # The greenlet that started it, to which it switches when it parks.
        self.driver = None
        self.where = None
        # Started while another greenlet is parked: kobal must refuse it.
        self.second = second
        # Its run has ended (see Lane.switched), and what the host does then.
        self.ended = False
        self.after = None


def _name(fn):
    name = getattr(fn, "__name__", None)
    return name or type(fn).__name__


class GreenletScenes:
    """Run's part that plays greenlets (mixed into random_host.Run)."""

    # What the host does next where a parked greenlet was let go of on
    # another thread (the warm-up: only the README's way, which a module
    # that runs the kill inside a call it began survives).
    kill_triggers = tuple(KILL_TRIGGERS)

    def scene_step(self, lane, rec):
        """A step whose first call into kobal runs as the run of a new
        greenlet, which may park inside kobal."""
        rng = self.rng
        pending_t = [t for t in rec.tasks if t.ran is None]
        pending_x = [x for x in rec.exchanges if not x.completed]
        kinds = ["op"]
        if pending_t:
            kinds += ["task", "task"]
        if pending_x:
            kinds += ["answer", "answer", "answer"]
        if rec.listeners:
            kinds.append("network")
        kind = rng.choice(kinds)
        lane.entry = Entry(framed=rng.random() < self.framed_p,
                           budget=rng.choice([1, 1, 2, 3]), park_p=rng.choice([0.3, 0.7, 1.0]))
        try:
            if kind == "task":
                self.run_task(rng.choice(pending_t))
            elif kind == "answer":
                x = rng.choice(pending_x)
                self.top(lambda: self.answer(x), "answer", rec, exchange=x)
            elif kind == "op":
                name = rng.choice(["Restart", "PurgeAuthData", "Start", "SubscribeToMyVessa"]
                                  + (["probe"] if self.probe_weight else []))
                self.top(lambda: self.operate(rec, name), "op", rec)
            else:
                self.set_online(rec, not rec.online)
        finally:
            lane.entry = None

    def greenlet_call(self, fn, args, entry, second=False):
        """Calls kobal's callable `fn` with `args` as the run of a new
        greenlet (framed: through a function of the host's), and drives it
        to its end: whenever it parks, the host goes on and then ends it one
        of the ways. Returns what the call returned."""
        lane = self.here()
        scene = Scene(_name(fn), entry, second)
        self.played["greenlet-framed" if entry.framed else "greenlet-frameless"] += 1
        self.note("-> (a new greenlet%s runs %s)" % (" through a frame of the host's"
                                                    if entry.framed else "", scene.what))
        g = greenlet.greenlet((lambda *a: fn(*a)) if entry.framed else fn)
        scene.ref = weakref.ref(g)
        scene.key = id(g)
        scene.driver = greenlet.getcurrent()
        lane.scenes[scene.key] = scene
        try:
            clear_stack_shadow()
            result = g.switch(*args)
            while scene in lane.parked:
                if second:
                    # kobal took a call it had to refuse; the host ends the
                    # greenlets in one order or the other.
                    self.end_second(lane, scene, g)
                    break
                self.while_parked(lane, scene)
                if scene not in lane.parked:
                    break
                how = self.rng.choices(ENDS, END_WEIGHTS)[0]
                self.played["greenlet-" + how] += 1
                if how != "resumed":
                    scene.budget = 0
                if how == "resumed":
                    self.note("-> the host resumes the greenlet")
                    clear_stack_shadow()
                    result = g.switch()
                elif how == "killed":
                    self.note("-> the host kills the greenlet (GreenletExit)")
                    clear_stack_shadow()
                    result = g.throw(greenlet.GreenletExit)
                elif how == "thrown":
                    # Out of the greenlet's innermost call into kobal.
                    e = self.host_raise("the exception thrown into the greenlet",
                                        lane.stack_of(scene)[_ORIGINS][-1])
                    self.note("-> the host throws %s into the greenlet" % e)
                    clear_stack_shadow()
                    result = g.throw(e)
                elif how == "collected":
                    self.note("-> the host drops the greenlet and collects")
                    clear_stack_shadow()
                    g = None
                    gc.collect()
                    if scene.ref() is not None:
                        self.harness_errors.append("a dropped greenlet was not collected")
                else:
                    holder = [g]
                    g = None
                    self.let_go_elsewhere(lane, scene, holder)
            if not second:
                self.check_destroyed("once the greenlet's call into kobal ended")
            return result
        finally:
            # A host pattern greenlet 2.0.2 crashes on: a thread's main
            # greenlet (a driver, mostly) kept by an object that a collection
            # is freeing when the thread, ended, has its greenlet record
            # destroyed (on the main thread, which a finalizer of that
            # collection let run). greenlet then drops a reference to the
            # greenlet that gc.get_referrers does not find (it does not see
            # what a collection frees), and the collector reads the freed one.
            scene.driver = None

    def maybe_park(self, lane, where, kind):
        """Inside a call kobal makes into the host on a greenlet that runs a
        call into kobal for the host, now and then: it parks, switching back
        to the host's greenlet, which goes on meanwhile. However it comes
        back (resumed, thrown into, killed), it has its stack back. Never
        inside a finalizer or the unraisable hook (lane.acting): a host does
        not switch there (one run by the collector as a greenlet started
        left greenlet's own switch failing with SystemError)."""
        scene = lane.running
        if (scene is None or lane.acting or scene.budget <= 0
                or self.rng.random() >= scene.park_p):
            return
        scene.budget -= 1
        scene.where = where
        self.played["greenlet-parked-in-" + kind] += 1
        self.note("   (the greenlet parks inside %s)" % where)
        lane.parked.append(scene)
        clear_stack_shadow()
        scene.driver.switch()

    def while_parked(self, lane, scene):
        """What the host does while a greenlet is parked inside kobal: calls
        that kobal must refuse, drops and a collection."""
        rng = self.rng
        for _ in range(rng.randint(1, 3)):
            self.refusal_probe(lane)
            if scene not in lane.parked:
                return
        held = [r for r in lane.recs if r.actable()]
        if held and rng.random() < 0.4:
            self.played["dropped-while-parked"] += 1
            self.drop(rng.choice(held))
        if rng.random() < 0.3:
            self.note("-> gc")
            self.raw(gc.collect)

    # ---- a parked greenlet let go of on another thread

    def let_go_elsewhere(self, lane, scene, holder):
        """The last reference to the parked greenlet, in `holder`, goes on
        another thread: another lane's, or one started for it. greenlet then
        kills it at this thread's next switch or question for the running
        greenlet; the host's next act here meets that (see KILL_TRIGGERS)."""
        others = [other for other in self.lanes if other is not lane]
        other = self.rng.choice(others) if others else None
        if other is None:
            # (Not one of the run's lanes: it takes no turns of the run's.)
            other = Lane(self.next_lane, home=self.lanes[0])
            self.next_lane += 1
            self.quietly(other.start)
        self.note("-> the host lets go of the greenlet on %r" % other)
        clear = holder.clear
        if other not in self.lanes and not other.thread:
            # One of the run's lanes, ended by a finalizer that a collection
            # at one of the allocations since ran.
            other = Lane(self.next_lane, home=self.lanes[0])
            self.next_lane += 1
            self.quietly(other.start)
            self.note("   (ended meanwhile: on %r)" % other)
        other.call(clear)
        if scene in lane.parked:
            lane.doomed = scene
        if other not in self.lanes:
            self.quietly(other.stop)
        trigger = self.kill_trigger_for(lane, self.rng.choice(self.kill_triggers))
        self.note("-> %s, with the greenlet's kill pending on %r" % (trigger, lane))
        clear_stack_shadow()
        self.kill_trigger(lane, trigger)
        if lane.doomed is scene:
            lane.doomed = None
        if scene in lane.parked:
            # A call into kobal must have it killed first: it is refused
            # otherwise. A destruction need not ask (kobal may keep it for
            # the parked call, which then ends here).
            if trigger != "a destruction":
                self.violate("greenlet-refusal", "a greenlet parked inside kobal and let go "
                             "of on another thread was still parked after %s on its own "
                             "thread" % trigger)
            self.note("-> greenlet.getcurrent(), with the greenlet's kill still pending")
            clear_stack_shadow()
            greenlet.getcurrent()
        else:
            self.played["greenlet-killed-by-" + KILL_TRIGGERS[trigger]] += 1
        if not scene.ended:
            self.harness_errors.append("a greenlet let go of on another thread did not end")

    def kill_targets(self, lane, trigger):
        """What `trigger` may act on: a manager held on this thread; for a
        destruction, one that goes at once (not one held through a cycle,
        which waits for the collector), or else the delegate of an ended
        request of this thread, and neither that a call of the thread's
        greenlets keeps (or may keep, in its frames) until it ends."""
        held = [r for r in lane.recs if r.actable()]
        if trigger != "a destruction":
            return held
        busy = set()
        for saved in [lane.save()] + list(lane.stacks.values()):
            busy |= {o.rec for o in saved[_ORIGINS]} | {o.exchange for o in saved[_ORIGINS]}
        return ([r for r in held if r.app is None and r not in busy]
                or [x for r in lane.recs for x in r.exchanges
                    if x.completed and x.delegate is not None and x not in busy])

    def kill_trigger_for(self, lane, trigger):
        """`trigger`, or a bound call when it has nothing to act on."""
        if trigger in ("an operation", "a destruction") and not self.kill_targets(lane,
                                                                                   trigger):
            return "TolmAuthData()"
        return trigger

    def kill_trigger(self, lane, trigger):
        """The host's next act on the thread: the parked greenlet's kill runs
        before anything of it began, and it is then taken as with none
        parked."""
        if trigger == "greenlet.getcurrent()":
            greenlet.getcurrent()
        elif trigger == "an operation":
            target = self.rng.choice(self.kill_targets(lane, trigger))
            name = self.rng.choice(["Restart", "PurgeAuthData", "Start", "SubscribeToMyVessa"])
            self.nested(lambda: self.operate(target, name), "op", target)
        elif trigger == "a destruction":
            target = self.rng.choice(self.kill_targets(lane, trigger))
            if target in lane.recs:
                self.drop(target)
            else:
                self.let_go_delegate(target)
        else:
            try:
                if trigger == "TolmAuthData()":
                    TolmAuthData()
                else:
                    operator.eq(Status.SUCCESS, Status.CANCELLED)
            except RuntimeError as e:
                self.violate("greenlet-refusal", "%s refused on %r once the greenlet parked "
                             "there was let go of on another thread: %s" % (trigger, lane, e))

    def quietly(self, action):
        """`action` (a thread that starts or ends beside this one) with the
        collector held off: it runs at the same places every time."""
        enabled = gc.isenabled()
        gc.disable()
        try:
            action()
        finally:
            if enabled:
                gc.enable()

    # ---- calls kobal refuses

    def refusal_calls(self, lane):
        """Calls into kobal the host makes while a greenlet is parked: (what,
        kobal's callable, its arguments)."""
        calls = [("Status ==", operator.eq, (Status.SUCCESS, Status.CANCELLED)),
                 ("TolmAuthData()", TolmAuthData, ())]
        for rec in lane.recs:
            for t in rec.tasks:
                if t.ran is None:
                    calls.append(("the closure of task#%d" % t.id, t.closure, ()))
            for x in rec.exchanges[-3:]:
                if x.delegate is not None:
                    calls.append(("%r's ShouldCancelRequest" % x, x.delegate.ShouldCancelRequest,
                                  ()))
                    # The host's own callables: refused, and never answered.
                    unanswered = self.unanswered(x)
                    calls.append(("a flush of %r" % x, x.delegate.FlushReceivedDataChunksAsync,
                                  (unanswered,)))
                    calls.append(("an asynchronous read of %r" % x,
                                  x.delegate.OnRequestDataRequestedAsync, (16, unanswered)))
            if rec.actable() and rec.started:
                calls.append(("%s.Restart" % rec, rec.mgr.Restart, ()))
            for listener in rec.listeners[-1:]:
                calls.append(("%s's network-status callable" % rec, listener, (rec.online,)))
        return calls

    def unanswered(self, x):
        """The callable of a host's own call that kobal refuses."""
        def answer(*args):
            self.violate("greenlet-refusal", "a refused call on %r answered the host's own "
                         "callable" % x)
        return answer

    def refusal_probe(self, lane):
        """One call into kobal while a greenlet is parked inside it: from
        this greenlet, or as the run of a new one (frameless or framed). kobal
        refuses it with RuntimeError before anything of it runs."""
        rng = self.rng
        what, fn, args = rng.choice(self.refusal_calls(lane))
        via = rng.choice([None, None, "frameless", "framed"])
        self.note("-> %s%s, while a greenlet is parked inside kobal" % (
            what, "" if via is None else " in a new %s greenlet" % via))
        lane.probing = what
        try:
            if via is None:
                fn(*args)
            else:
                self.greenlet_call(fn, args, Entry(via == "framed", 1, 1.0), second=True)
        except RuntimeError as e:
            if REFUSED in str(e):
                self.played["greenlet-refused"] += 1
                self.note("   (refused)")
            else:
                self.violate("greenlet-refusal", "%s raised %r while a greenlet is parked "
                             "inside kobal" % (what, e))
        except Exception as e:
            self.violate("greenlet-refusal", "%s raised %r while a greenlet is parked inside "
                         "kobal" % (what, e))
        else:
            self.violate("greenlet-refusal", "%s was not refused while a greenlet is parked "
                         "inside kobal on %r" % (what, lane))
        finally:
            lane.probing = None

    def end_second(self, lane, second, g):
        """A greenlet that kobal should have refused parked beside the first:
        the host ends them in the order they parked or the other."""
        first = [s for s in lane.parked if s is not second][0]
        order = [second, first] if self.rng.random() < 0.5 else [first, second]
        self.note("-> the host resumes the parked greenlets, %s first" % (
            "the later" if order[0] is second else "the earlier"))
        for scene in order:
            target = g if scene is second else scene.ref()
            if scene in lane.parked and target is not None:
                scene.budget = 0
                try:
                    clear_stack_shadow()
                    target.switch()
                except Exception as e:
                    self.note("   (%r)" % e)
        self.played["greenlet-out-of-order"] += 1

    def check_held_back(self, lane, what):
        """Host code that kobal runs while a greenlet is parked inside it on
        this thread: kobal took a call it had to refuse, or delivered what
        it holds back for the parked call."""
        if lane.probing is not None:
            self.violate("greenlet-refusal", "%s reached the host while kobal ran %s, called "
                         "while a greenlet is parked inside kobal" % (what, lane.probing))
        else:
            self.violate("held-back", "%s reached the host while a greenlet is parked inside "
                         "kobal on %r" % (what, lane))

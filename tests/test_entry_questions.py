"""Where a host call into kobal begins: the greenlet it runs on is known
before anything of the call has begun.

greenlet's own question for the running greenlet (the one kobal asks, as
greenlet.getcurrent() does) first kills the greenlets of the thread that
another thread dropped, and a killed greenlet's code runs right there: its
call into kobal, if it was parked inside one, ends with GreenletExit, and
its handler may call kobal again. All of that must happen where no call
into kobal has begun yet, so that every outcome is one the README names:

- a bare greenlet parked inside kobal and dropped on another thread, then a
  bound call on its thread: the parked call ends with GreenletExit, what
  waited for it is delivered, and the bound call is accepted;
- a destruction with no call under way while such a greenlet waits to be
  killed, whose GreenletExit handler enters kobal and parks there again:
  nothing aborts, a manager dropped meanwhile is destroyed once, under no
  step, and a call from another greenlet while the handler is parked is
  refused with RuntimeError;
- greenlet first imported inside a call into kobal: until then the thread's
  one stack is its main greenlet, so a nested call from that greenlet is
  accepted and one from a new greenlet refused;
- a greenlet let go of on another thread while the host is inside one of
  kobal's call-outs, where the host then drops a kobal object: the drop
  waits for the boundary and asks nothing, so the kill runs once the step
  has ended, never inside the call-out.

A broken boundary ends the process (the binding library aborts when calls
end out of order), so the rows run in child processes: this file run as a
script, all greenlet rows in one child, one more after each row that failed
or ended its process; each row of greenlet's first import in a child of its
own, since the import happens once per process."""

import gc
import json
import os
import sys
import traceback
import weakref

import pytest

HERE = os.path.abspath(__file__)
TIMEOUT = 60   # for budget(): the rows' child

# ---- The child's side: a greenlet parked inside kobal, dropped on another thread ------


def drop_on_another_thread(holder, dropped_on):
    """Lets go of the greenlet `holder` alone refers to on a thread other
    than this one, and returns once it has. Nothing on this thread asks
    greenlet for the running greenlet meanwhile: its kill waits for the next
    call that does."""
    import threading
    from children import budget
    if dropped_on == "thread":
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join(budget(TIMEOUT))
        assert not t.is_alive(), "the dropping thread did not end"
        return
    # A worker of gevent's thread pool; this thread does not wait on the hub
    # (that would switch greenlets, and gevent asks for the running one), but
    # on events of the threading module, which is not patched here.
    import gevent
    go, done = threading.Event(), threading.Event()

    def drop():
        assert go.wait(budget(TIMEOUT))
        holder.clear()
        done.set()

    gevent.get_hub().threadpool.spawn(drop)
    go.set()
    assert done.wait(budget(TIMEOUT)), "gevent's worker did not drop the greenlet"


# Who parks inside kobal: (the entry, the call-out it switches away in).
# "framed": a greenlet whose run is host code calling manager.Start;
# the others run kobal's own callable as the greenlet's run, with no Python
# frame below it: the manager's Start, the retry closure kobal handed to
# ScheduleWork, a request delegate's OnResponseComplete.
PARKERS = [("framed Start", "Execute"), ("Start as run", "Execute"),
           ("closure as run", "Execute"), ("delegate method as run", "ScheduleWork")]
DROPPED_ON = ["thread", "gevent threadpool"]
# The bound call made next on the parked greenlet's thread, from its main
# greenlet.
CALLS = ["TolmAuthData()", "Status ==", "another manager's Start"]


def park(tg, rig, parker, outcome):
    """Starts a greenlet of `parker` that switches away inside the rig's
    call-out; returns it (the only reference to it)."""
    import greenlet
    entry, at = parker
    main = greenlet.getcurrent()
    hold = tg.parked_recording(main, outcome)

    if entry == "framed Start":
        def run():
            try:
                tg.start(rig)
                outcome["call"] = None
            except BaseException as e:
                outcome["call"] = type(e).__name__
                raise
        g, arguments = greenlet.greenlet(run), ()
    elif entry == "Start as run":
        function, arguments, _ = tg.start_last(rig)
        g = greenlet.greenlet(function)
    elif entry == "closure as run":
        tg.refused_once(rig)   # the registration is refused: a retry closure
        function, arguments = rig.tasks.pop(0), ()
        g = greenlet.greenlet(function)
    else:
        tg.started(rig)
        # The refusal's end schedules the retry.
        function, arguments, _ = tg.refuse_subscribe_last(rig)
        g = greenlet.greenlet(function)
    rig.park[at] = hold
    g.switch(*arguments)
    assert not g.dead and rig.journal[-1][0] == at, ("it did not park in " + at, rig.journal)
    return g


def bound_call(tg, call, other):
    """Makes the bound call; fails unless it was accepted and did its work."""
    from greenlet_shadow import clear_stack_shadow
    from kobal.client.proto.status_proto import Status
    from kobal.invalidations.tolm import TolmAuthData
    # Its entry may kill a dropped greenlet: a switch with kobal's frames on
    # the stack.
    clear_stack_shadow()
    if call == "TolmAuthData()":
        assert isinstance(TolmAuthData(), TolmAuthData)
    elif call == "Status ==":
        assert (Status.SUCCESS == Status.CANCELLED) is False
    else:
        tg.start(other)
        assert other.journal == [("Execute", "/wendle/connect/subscribe")], other.journal


def parked_then_called(parker, dropped_on, call):
    import greenlet
    import test_greenlets as tg
    a, victim, other = tg.Rig("a"), tg.Rig("victim"), tg.Rig("other")
    outcome = {}
    g = park(tg, a, parker, outcome)
    # The host drops a manager meanwhile: its destruction waits for the
    # parked call.
    victim.drop()
    gc.collect()
    assert victim.destroyed == []
    gone = weakref.ref(g)
    holder = [g]
    del g
    drop_on_another_thread(holder, dropped_on)
    assert gone() is not None, "greenlet killed it before this thread asked"
    assert "parked" not in outcome

    bound_call(tg, call, other)
    # The parked call ended with GreenletExit before the call began, and what
    # waited for it was delivered, under no step.
    assert outcome["parked"] == "GreenletExit", outcome
    assert outcome.get("call", "GreenletExit") == "GreenletExit", outcome
    assert gone() is None
    assert victim.destroyed == [(0, 0)], victim.destroyed
    # Calls from any greenlet are accepted again.
    later = []
    g = greenlet.greenlet(lambda: later.append(tg.attempt(bound_call, tg, call, tg.Rig("later"))))
    g.switch()
    assert g.dead and later == [None], later
    # The request the killed call sent ends from a closure kobal handed the
    # executor: dropped with the rig, before the collector would take the
    # rig apart under it.
    a.drop()


# ---- The child's side: a destruction while such a greenlet waits to be killed -----------

# What the host destroys with no call into kobal under way: a MetricsDelegate
# of its own, a manager (its last reference), a request delegate kobal handed
# it (made for its manager).
DESTROYED = ["MetricsDelegate", "manager", "request delegate"]


def destroy(destroyed, metrics, victim):
    """The host lets go of the kobal object `destroyed` names: the delegate
    in `metrics`, or the manager or request delegates of rig `victim`."""
    if destroyed == "MetricsDelegate":
        metrics.clear()
    elif destroyed == "manager":
        victim.drop()
    else:
        victim.exchanges.clear()


def destroyed_while_dropped(destroyed):
    import greenlet
    import test_greenlets as tg
    from greenlet_shadow import clear_stack_shadow
    from kobal.client.common.metrics_delegate import MetricsDelegate
    m, victim = tg.Rig("m"), tg.Rig("victim")
    if destroyed == "request delegate":
        tg.started(victim)
    metrics = [MetricsDelegate()]
    main = greenlet.getcurrent()
    outcome = {}
    kept = []

    def run():
        # Parked in host code, outside kobal.
        try:
            main.switch()
        except greenlet.GreenletExit:
            # Killed: the handler enters kobal, and parks inside Start's
            # Execute. It keeps itself, so that the host can resume it.
            kept.append(greenlet.getcurrent())
            outcome["killed"] = True
            m.park["Execute"] = main.switch
            tg.start(m)
            outcome["resumed"] = True

    holder = [greenlet.greenlet(run)]
    holder[0].switch()
    drop_on_another_thread(holder, "thread")
    assert outcome == {}

    clear_stack_shadow()   # the destruction may kill it: a switch inside kobal
    destroy(destroyed, metrics, victim)
    # The kill may come at this destruction or at the next call: either way
    # the handler's Start is parked inside kobal by the time that call
    # begins, and the call is refused.
    killed_at_destruction = outcome.get("killed", False)
    if destroyed == "manager" and killed_at_destruction:
        # Dropped while a call was parked: it waits for that call.
        assert victim.destroyed == [], victim.destroyed
    error = tg.attempt(bound_call, tg, "TolmAuthData()", None)
    assert tg.refused(error), error
    assert outcome == {"killed": True}, outcome
    assert m.journal == [("Execute", "/wendle/connect/subscribe")], m.journal
    # Resumed, the handler's Start returns, and what waited is delivered.
    handler = kept.pop()
    handler.switch()
    assert handler.dead and outcome == {"killed": True, "resumed": True}, outcome
    if destroyed == "manager":
        assert victim.destroyed == [(0, 0)], victim.destroyed
    bound_call(tg, "TolmAuthData()", None)


# ---- The child's side: a kill that comes due inside a call-out --------------------------

def kill_due_inside_a_call_out(destroyed):
    """A greenlet parked in host code, outside kobal, is let go of on another
    thread while the host is inside a manager's Execute; there the host then
    drops a kobal object (see DESTROYED). The host's own code there asks
    greenlet nothing: the greenlet's kill runs where kobal asks, which must
    be once the step has ended."""
    import greenlet
    import test_greenlets as tg
    from host_parts import OnlineNetwork, options
    from kobal.client.base.task_executor import TaskExecutor
    from kobal.client.common.http_client import HttpClient
    from kobal.client.common.metrics_delegate import MetricsDelegate
    from kobal.invalidations.push_notification_manager import PushNotificationManager
    from kobal.invalidations.tolm import TolmAuthData
    victim = tg.Rig("victim")
    if destroyed == "request delegate":
        tg.started(victim)
    metrics = [MetricsDelegate()]
    main = greenlet.getcurrent()
    inside = []     # the host's own note that it is inside Execute
    killed = []     # where the host was when the greenlet's kill ran

    def run():
        try:
            main.switch()
        except greenlet.GreenletExit:
            killed.append("inside Execute" if inside else "outside the call-outs")

    holder = [greenlet.greenlet(run)]
    holder[0].switch()
    gone = weakref.ref(holder[0])

    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            pass

    class Client(HttpClient):
        def Execute(self, request_context, delegate):
            inside.append(True)
            drop_on_another_thread(holder, "thread")
            assert gone() is not None, "greenlet killed it before this thread asked"
            destroy(destroyed, metrics, victim)
            inside.clear()

    manager = PushNotificationManager(options(), OnlineNetwork(), MetricsDelegate(), Executor(),
                                      Client())
    manager.Start(TolmAuthData(), -1, lambda *_: None, lambda *_: None, lambda *_: None)
    assert killed == ["outside the call-outs"], killed
    assert gone() is None
    if destroyed == "manager":
        assert victim.destroyed == [(0, 0)], victim.destroyed


ROWS = {}
for _parker in PARKERS:
    for _dropped_on in DROPPED_ON:
        for _call in CALLS:
            ROWS["parked_then_called:%s:%s:%s" % (_parker[0], _dropped_on, _call)] = (
                parked_then_called, _parker, _dropped_on, _call)
for _destroyed in DESTROYED:
    ROWS["destroyed_while_dropped:" + _destroyed] = (destroyed_while_dropped, _destroyed)
    ROWS["kill_due_inside_a_call_out:" + _destroyed] = (kill_due_inside_a_call_out, _destroyed)


def greenlet_child(names):
    """Runs the greenlet rows `names`, each framed by BEGIN and END lines."""
    import test_greenlets as tg
    from children import answer_with_greenlets
    from greenlet_shadow import clear_stack_shadow_on_switch
    from kobal.client.base.instrumentation import Instrumentation
    from kobal.client.base.location import LogLevel
    from kobal.client.base.logging import Logger
    clear_stack_shadow_on_switch()
    answer_with_greenlets()
    provider = tg.Lines()
    Instrumentation.Initialize(provider)
    Logger.SetSeverity(LogLevel.kInfo)
    unraisable = []
    sys.unraisablehook = lambda report: unraisable.append(
        "%s: %s (%r)" % (report.exc_type.__name__, report.exc_value, report.object))
    for name in names:
        print("BEGIN " + name, flush=True)
        function, *args = ROWS[name]
        unraisable.clear()
        try:
            function(*args)
            gc.collect()
            assert unraisable == [], unraisable
            result = {"row": name, "ok": True}
        except BaseException:
            result = {"row": name, "ok": False, "error": traceback.format_exc(limit=-4)}
        print("END " + json.dumps(result), flush=True)
        if not result["ok"]:
            # A greenlet the row left parked inside kobal would refuse the
            # next rows' calls: they run in a fresh child.
            break
    del provider


# ---- The child's side: greenlet first imported inside a call into kobal --------------

# Who makes the nested call, inside the Execute of a manager's Start in which
# greenlet was first imported: the main greenlet (the host's own code), a new
# greenlet running host code, a new greenlet running kobal's callable itself.
CALLERS = ["main greenlet", "new greenlet", "new greenlet, kobal's callable as run"]
NESTED = ["TolmAuthData()", "Status =="]


def first_import_child(caller, call):
    """Prints the outcome as JSON: what the nested call raised (None when it
    was accepted), and what a call from a new greenlet raised once the
    outer call returned."""
    assert "greenlet" not in sys.modules, "greenlet was imported before the call"
    from children import answer_with_greenlets
    from host_parts import OnlineNetwork, options
    from kobal.client.base.task_executor import TaskExecutor
    from kobal.client.common.http_client import HttpClient
    from kobal.client.common.metrics_delegate import MetricsDelegate
    from kobal.client.proto.status_proto import Status
    from kobal.invalidations.push_notification_manager import PushNotificationManager
    from kobal.invalidations.tolm import TolmAuthData
    answer_with_greenlets()
    outcome = {}

    def attempt(function, *args):
        try:
            result = function(*args)
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)
        expected = TolmAuthData if call == "TolmAuthData()" else bool
        return None if isinstance(result, expected) else "it returned %r" % (result,)

    # The call as host code, and as kobal's callable with its arguments.
    if call == "TolmAuthData()":
        kobal_callable, arguments = TolmAuthData, ()
    else:
        kobal_callable, arguments = Status.SUCCESS.__eq__, (Status.CANCELLED,)

    def host_call():
        return kobal_callable(*arguments)

    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            pass

    class Client(HttpClient):
        def Execute(self, request_context, delegate):
            if "nested" in outcome:
                return
            import greenlet
            from greenlet_shadow import clear_stack_shadow, clear_stack_shadow_on_switch
            clear_stack_shadow_on_switch()
            clear_stack_shadow()   # the switches below leave kobal's frames on the stack
            if caller == "main greenlet":
                outcome["nested"] = attempt(host_call)
            elif caller == "new greenlet":
                outcome["nested"] = attempt(greenlet.greenlet(host_call).switch)
            else:
                g = greenlet.greenlet(kobal_callable)
                outcome["nested"] = attempt(g.switch, *arguments)

    manager = PushNotificationManager(options(), OnlineNetwork(), MetricsDelegate(), Executor(),
                                      Client())
    manager.Start(TolmAuthData(), -1, lambda *_: None, lambda *_: None, lambda *_: None)
    import greenlet
    outcome["later"] = attempt(greenlet.greenlet(host_call).switch)
    print(json.dumps(outcome), flush=True)


# ---- The test's side -------------------------------------------------------------------

def child_env():
    from greenlet_shadow import sanitizer_env
    return sanitizer_env(os.environ)


@pytest.fixture(scope="module")
def outcomes():
    """Each greenlet row's outcome: runs the rows in a child, and the rows
    after one that failed or ended the process in another."""
    from children import run_rows
    return run_rows([sys.executable, HERE, "rows"], ROWS, TIMEOUT, env=child_env(),
                    greenlets=True)


def check(outcomes, name):
    result = outcomes[name]
    assert result["ok"], result["error"]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("dropped_on", DROPPED_ON)
@pytest.mark.parametrize("parker", PARKERS, ids=[p[0] for p in PARKERS])
def test_a_greenlet_parked_inside_kobal_and_dropped_elsewhere_ends_before_the_next_call(
        outcomes, parker, dropped_on, call):
    check(outcomes, "parked_then_called:%s:%s:%s" % (parker[0], dropped_on, call))


@pytest.mark.parametrize("destroyed", DESTROYED)
def test_a_destruction_while_a_dropped_greenlet_waits_to_be_killed(outcomes, destroyed):
    check(outcomes, "destroyed_while_dropped:" + destroyed)


@pytest.mark.parametrize("destroyed", DESTROYED)
def test_a_kill_that_comes_due_inside_a_call_out_waits_for_the_step_to_end(outcomes, destroyed):
    check(outcomes, "kill_due_inside_a_call_out:" + destroyed)


@pytest.mark.parametrize("call", NESTED)
@pytest.mark.parametrize("caller", CALLERS)
def test_greenlet_first_imported_inside_a_call_tells_the_main_greenlet_apart(caller, call):
    from children import run_child
    done = run_child([sys.executable, HERE, "first-import", caller, call], TIMEOUT / 2,
                     env=child_env(), greenlets=True, what="the first-import child")
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    if caller == "main greenlet":
        assert outcome["nested"] is None, outcome
    else:
        assert outcome["nested"] is not None and "another greenlet" in outcome["nested"], outcome
    # With no call suspended, any greenlet's call is accepted.
    assert outcome["later"] is None, outcome


if __name__ == "__main__":
    if sys.argv[1] == "rows":
        greenlet_child(sys.argv[2:])
    else:
        first_import_child(*sys.argv[2:])

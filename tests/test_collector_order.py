"""The collector frees a cycle in its own order and on whatever thread
allocates: anything kobal handed the host may go before its manager. Here
the host's Execute raises once, so kobal hands the host's executor the
closure that ends that request; the closure ends it when it runs, or when it
is destroyed unrun. The host then lets go of the closure, with the manager
or alone, and a collection frees it.

- With the manager (one cycle): nothing of the manager reaches the host,
  whichever of the two the collector clears first and wherever it runs.
- Alone (the host keeps the manager): the request still ends, on the
  manager's own thread: at once when the collection runs there, at the
  thread's next call into kobal when it runs on another thread.

The request kinds are found by driving the scripted life once, so a kind
added to the life is covered without touching this file.

Then where such a destruction acts while the manager lives (on a thread
that ran the manager's steps), a manager that a finalizer of the collection
keeps, and a finalizer that kills a greenlet parked in the manager's step
and then calls the manager, keeping it or not."""

import gc
import sys
import threading
import weakref

import greenlet
import pytest

import kobal_test_hooks as hooks
from children import budget, child_env, run_child
from conftest import STRICT_UNRAISABLE
from test_refused_closures import VirtualClock
from kobal.client.base.instrumentation import Instrumentation
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.proto.status_proto import Status
from kobal.invalidations.tolm import TolmAuthData
from test_collector_sweep import Life, Provider

pytestmark = STRICT_UNRAISABLE


class Raised(Exception):
    """The host's Execute failing."""


class RaisingLife(Life):
    """A scripted life whose Execute raises for the first request of kind
    `kind` (None: for none, and note every kind sent). Every call kobal makes
    into the host is noted with its thread once the host let go (`freed`)
    or once `watching`. With `keep_raised`, the host keeps the delegate of
    the request whose Execute raised (`kept`)."""

    def __init__(self, transport, kind=None, keep_raised=False):
        super().__init__(transport)
        self.kind = kind
        self.raised = False
        self.keep_raised = keep_raised
        self.kept = []
        self.kinds = []
        self.watching = False
        self.reached = []
        life = self
        client = self.delegates[3]
        take = type(client).Execute

        # The life's own Execute takes the request, and it fails after all.
        def execute(client_self, request_context, delegate):
            take(client_self, request_context, delegate)
            kind = life.exchanges[-1][0]
            life.kinds.append(kind)
            if kind == life.kind and not life.raised:
                life.raised = True
                life.exchanges.pop()
                if life.keep_raised:
                    life.kept.append(delegate)
                raise Raised(kind)

        type(client).Execute = execute
        # The purge names the auth data the manager connected with.
        self.auth = []
        owner = self.owner
        owner.on_connection = lambda status, auth_data: (
            self.auth.append(auth_data), type(owner).on_connection(owner, status, auth_data))

    def run_tasks(self):
        # The token bucket's windows and the backoff pass before each round.
        CLOCK.ms += 60 * 1000
        return super().run_tasks()

    def actions(self):
        # More rounds of tasks where the life waits for the clock.
        actions = []
        for name, action in super().actions():
            if name == "purge":
                action = lambda: self.on_manager(  # noqa: E731
                    "PurgeAuthData", self.auth[-1] if self.auth else TolmAuthData(), 0, "on_done")
            if name == "subscribe topic":
                # A message proves the connection first.
                actions.append(("message", lambda: self.message(3)))
            actions.append((name, action))
            if name in ("subscribe topic", "cancelled"):
                actions += [("tasks", self.run_tasks)] * 20
        return actions

    def reach(self, what):
        if self.freed or self.watching:
            self.reached.append((what, threading.current_thread().name))

    def play(self, until_raised):
        """Runs the life's actions, up to the one whose Execute raised."""
        for _, action in self.actions():
            call = action()
            if call:
                try:
                    call[0](*call[1:])
                except Raised:
                    pass
            if until_raised and self.raised:
                return True
        return False


def request_kinds(transport):
    life = RaisingLife(transport)
    Provider.life = life
    try:
        life.play(until_raised=False)
    finally:
        Provider.life = None
    return sorted(set(life.kinds))


CLOCK = VirtualClock()
TRANSPORTS = ["stream", "connection"]
KINDS = [(t, k) for t in TRANSPORTS for k in request_kinds(t)]


def test_the_life_sends_every_kind_of_request():
    assert {k for _, k in KINDS} >= {"subscribe", "bind", "ack", "checkin", "register",
                                     "connect", "pirou", "unregister"}


def on_another_thread(function):
    thread = threading.Thread(target=function, name="collector")
    thread.start()
    thread.join()


def inside_a_call(function):
    """Runs `function` inside a call-out of a host call into kobal (the test
    hooks post a task to this executor)."""
    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            function()

    hooks.post_task(Executor())


COLLECTIONS = {
    "here": lambda: gc.collect(),
    "on another thread": lambda: on_another_thread(gc.collect),
    "inside a call": lambda: inside_a_call(gc.collect),
}


@pytest.fixture(autouse=True)
def quiet_provider():
    Instrumentation.Initialize(Provider())
    Logger.SetSeverity(LogLevel.kInfo)
    gc.collect()
    gc.disable()
    yield
    Provider.life = None
    KillsThenCalls.kept.clear()
    gc.enable()
    Instrumentation.Cleanup()


def raised_life(transport, kind, keep_raised=False):
    life = RaisingLife(transport, kind, keep_raised)
    Provider.life = life
    assert life.play(until_raised=True), kind
    return life


class Cycle(list):
    """What the host lets go of: a list that holds itself."""

    def __init__(self):
        super().__init__()
        self.append(self)


@pytest.mark.parametrize("where", list(COLLECTIONS))
@pytest.mark.parametrize("closure_first", [True, False], ids=["closure first", "manager first"])
@pytest.mark.parametrize("transport,kind", KINDS)
def test_a_manager_freed_with_its_closures_reaches_nothing(transport, kind, closure_first,
                                                           where):
    # The collector clears a collection's garbage oldest first, and a list
    # lets go of its items last first: the cycle that holds the closure is
    # made older than the manager and lets go of the closure first, or is
    # made younger.
    if closure_first:
        held = Cycle()
        gc.collect()
    life = raised_life(transport, kind)
    if not closure_first:
        gc.collect()
        held = Cycle()
    held.append(life.manager)
    held.extend(life.tasks)
    life.tasks = []
    watch = weakref.ref(life.manager)
    life.manager = None
    life.freed = True
    del held
    COLLECTIONS[where]()
    gc.collect()
    assert watch() is None
    assert life.reached == []


def after_reading_the_cancel_flags(life):
    """On another thread, the host's HTTP layer reads the cancel flag of each
    of the manager's requests (which any thread may read), the raised one's
    among them, then collects."""
    def read_then_collect():
        for delegate in life.kept + [delegate for _, delegate in life.exchanges]:
            assert delegate.ShouldCancelRequest() in (True, False)
        gc.collect()
    assert life.kept
    return lambda: on_another_thread(read_then_collect)


@pytest.mark.parametrize("where", ["here", "on another thread",
                                   "on a thread that read the cancel flags"])
@pytest.mark.parametrize("transport,kind", KINDS)
def test_a_closure_freed_alone_ends_its_request_on_the_managers_thread(transport, kind, where):
    life = raised_life(transport, kind, keep_raised=True)
    held = Cycle()
    held.extend(life.tasks)
    life.tasks = []
    end = weakref.ref(held[1])
    del held
    life.watching = True
    if where == "on a thread that read the cancel flags":
        after_reading_the_cancel_flags(life)()
    else:
        COLLECTIONS[where]()
    assert end() is None
    assert [r for r in life.reached if r[1] != "MainThread"] == []
    # The manager's thread calls into kobal: what waited for it goes on.
    Logger.SetSeverity(LogLevel.kInfo)
    assert life.reached, "the request never ended"


class ParkingClient:
    """Execute that parks the greenlet it runs on (a host's blocking
    request, on gevent say), outside the main greenlet."""

    @staticmethod
    def install(life):
        original = type(life.delegates[3]).Execute

        def execute(client_self, request_context, delegate):
            if greenlet.getcurrent().parent is not None:
                life.reach("Execute")
                greenlet.getcurrent().parent.switch()
                return
            original(client_self, request_context, delegate)

        type(life.delegates[3]).Execute = execute


def a_started_life_and_its_retry(transport):
    """A started life whose first request failed in transport: the life, and
    the retry the manager scheduled, which the caller runs on a greenlet of
    the host's, where it parks inside Execute (ParkingClient)."""
    life = RaisingLife(transport)
    Provider.life = life
    ParkingClient.install(life)
    call = dict(life.actions())["start"]()
    call[0](*call[1:])
    del call  # its bound method holds the manager
    kind, delegate = life.exchanges.pop(0)
    delegate.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR)
    del delegate
    [retry] = life.tasks
    life.tasks = []
    return life, retry


@pytest.mark.parametrize("greenlet_first", [True, False],
                         ids=["greenlet first", "manager first"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_greenlet_parked_in_execute_freed_with_its_manager(transport, greenlet_first):
    """The collector kills a greenlet parked inside a request's Execute when
    it clears what held it: its GreenletExit leaves Execute as a raise would,
    and the request's end (and a retry after it) reach the host no more."""
    if greenlet_first:
        held = Cycle()
        gc.collect()
    life, retry = a_started_life_and_its_retry(transport)
    parked = greenlet.greenlet(retry)
    del retry
    parked.switch()
    assert not parked.dead
    if not greenlet_first:
        gc.collect()
        held = Cycle()
    held.append(life.manager)
    held.append(parked)
    del parked
    watch = weakref.ref(life.manager)
    life.manager = None
    life.freed = True
    del held
    gc.collect()
    gc.collect()
    assert watch() is None
    assert life.reached == []


@pytest.mark.parametrize("transport,kind", KINDS)
def test_a_manager_freed_while_its_step_runs_on_another_thread(transport, kind):
    """The request's end runs on another thread and waits there inside the
    first call it makes into the host when the collector frees the manager:
    the manager is destroyed once that step ends, and the rest of the step
    reaches the host no more."""
    life = raised_life(transport, kind)
    blocked, resume = threading.Event(), threading.Event()
    reach = life.reach

    def reach_and_wait(what):
        reach(what)
        if threading.current_thread().name == "stepper" and not blocked.is_set():
            blocked.set()
            resume.wait()

    life.reach = reach_and_wait
    end = life.tasks.pop()
    life.tasks = []
    stepper = threading.Thread(target=end, name="stepper")
    del end
    stepper.start()
    assert blocked.wait(10), "the end of the request called nothing of the host's"
    held = Cycle()
    held.append(life.manager)
    watch = weakref.ref(life.manager)
    life.manager = None
    life.freed = True
    del held
    gc.collect()
    assert watch() is None
    resume.set()
    stepper.join()
    gc.collect()
    assert life.reached == []


# ---- Where a destruction made for a live manager acts --------------------------------
#
# On one of the manager's threads: the one that built it, or one where a
# call made for it ran. Dropped on another (one that only collected it), it
# waits for the next call into kobal on such a thread, and acts at that
# call's entry, before the call's own work; once every such thread has
# ended, it acts at once wherever it is, or at the next call on any thread
# when the last of them ended while it waited.


def play(calls):
    for call in calls:
        if call:
            call[0](*call[1:])


def notifications(life, count):
    """`count` notifications on the open downstream request, each
    acknowledged."""
    for number in range(count):
        play([life.message(100 + number)])
        play(action() for _, action in life.answer("ack"))


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_manager_driven_from_another_thread_holds_nothing_back(transport):
    # Built here, and from then on driven on another thread (a mistake that
    # only logs): that thread runs the manager's steps, and what the host lets
    # go of there (each request delegate, each closure) goes at once.
    life = RaisingLife(transport)
    Provider.life = life
    failures = []

    def drive():
        try:
            for name, action in life.actions():
                play([action()])
                if name == "open":
                    break
            for _ in range(25):
                notifications(life, 2)
                play([life.run_tasks()])
            failures.append(hooks.destructions_held_back()[0])
        except BaseException as e:  # reported here
            failures.append(e)

    thread = threading.Thread(target=drive, name="driver")
    thread.start()
    thread.join()
    assert failures == [0]


REGISTRATION = {"stream": "subscribe", "connection": "checkin"}


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_held_back_end_acts_before_the_work_of_the_call_that_releases_it(transport):
    # The closure that ends the raised registration is freed on a thread
    # that only collects: the end waits for the manager's thread, whose next
    # call is a Restart. The registration has ended by the time the Restart
    # starts its own, which finds nothing in flight (a registration in
    # flight fails the client's checks).
    life = raised_life(transport, REGISTRATION[transport])
    held = Cycle()
    held.extend(life.tasks)
    life.tasks = []
    del held
    on_another_thread(gc.collect)
    life.watching = True
    life.manager.Restart()
    reached = [what for what, _ in life.reached]
    assert "RecordAssertionId" not in reached, reached
    # The end schedules its retry; the Restart sends the registration again.
    assert "ScheduleWork" in reached and "Execute" in reached, reached
    assert reached.index("ScheduleWork") < reached.index("Execute"), reached


class OnItsOwnThread(TaskExecutor):
    """Runs `body` on a native thread of its own (the test hooks post a task
    to this executor from there), which has ended once post_task returns.
    It keeps the task, so that the thread makes no call into kobal after
    `body` (the task's destruction would be one)."""

    def __init__(self, body):
        super().__init__()
        self.body = body
        self.tasks = []

    def ScheduleWork(self, delay_ms, location, closure):
        self.tasks.append(closure)
        self.body()


@pytest.mark.parametrize("ended", ["before the drop", "while it waited",
                                   "before a collection a finalizer kept it through"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_closure_of_a_manager_whose_thread_ended_ends_its_request(transport, ended):
    # The manager is built and run on a thread that ends while the host keeps
    # it. The closure that ends its raised registration goes on the main
    # thread, which never ran a step of it: at once once that thread has
    # ended; dropped (on a third thread) while it ran, at the next call into
    # kobal on any thread once it has ended. Dropped by a finalizer of a
    # collection that frees the manager but for that finalizer, which keeps
    # it, it waits for the manager's fate, and then for the next call into
    # kobal on the thread that collected.
    lives = []

    def drop(life):
        life.watching = True
        life.tasks = []

    def build():
        lives.append(raised_life(transport, REGISTRATION[transport]))
        if ended == "while it waited":
            dropper = threading.Thread(target=drop, args=(lives[0],), name="dropper")
            dropper.start()
            dropper.join()

    hooks.post_task(OnItsOwnThread(build), native_thread=True)
    [life] = lives
    if ended == "before the drop":
        drop(life)
    elif ended == "while it waited":
        Logger.SetSeverity(LogLevel.kInfo)
    else:
        life.watching = True
        [closure] = life.tasks
        life.tasks = []
        Keeper(life.manager, closure, "let go")
        del closure
        life.manager = None
        gc.collect()
        assert life.reached == []
        Logger.SetSeverity(LogLevel.kInfo)
        assert Keeper.kept.pop()
    assert life.reached, "the request never ended"
    assert {thread for _, thread in life.reached} == {"MainThread"}, life.reached


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_held_back_end_waits_for_a_thread_that_ran_a_call_of_the_manager(transport):
    # Built on a native thread that has ended, the manager is run from the
    # main thread (a mistake that only logs), which is then the one of its
    # threads still alive. The closure that ends its raised registration is
    # let go of on a thread that only lets go of it, and that lives on
    # until the check is done (a thread's end would make any call look): the
    # end waits for the main thread's next call into kobal, and acts there.
    lives = []
    hooks.post_task(OnItsOwnThread(lambda: lives.append(RaisingLife(transport))),
                    native_thread=True)
    [life] = lives
    Provider.life = life
    life.kind = REGISTRATION[transport]
    assert life.play(until_raised=True)
    dropped, done = threading.Event(), threading.Event()

    def drop():
        life.tasks = []  # the closure's last reference
        dropped.set()
        done.wait(budget(30))

    dropper = threading.Thread(target=drop, name="dropper")
    dropper.start()
    try:
        assert dropped.wait(budget(30)), "the dropper never let go of the closure"
        life.watching = True
        assert life.reached == []
        Logger.SetSeverity(LogLevel.kInfo)
        reached = list(life.reached)
    finally:
        done.set()
        dropper.join()
    assert reached, "the request never ended"
    assert {thread for _, thread in reached} == {"MainThread"}, reached


# ---- A manager a finalizer keeps ---------------------------------------------------


class Keeper:
    """A host object in a cycle with the manager, whose finalizer keeps the
    manager and does `fate` to the greenlet parked inside its Execute."""

    kept = []

    def __init__(self, manager, parked, fate):
        self.manager, self.parked, self.fate = manager, parked, fate
        self.cycle = self

    def __del__(self):
        Keeper.kept.append(self.manager)
        parked, self.parked = self.parked, None
        if self.fate == "thrown into":
            parked.throw()
        elif self.fate == "resumed":
            parked.switch()
        elif self.fate == "restarts it":
            self.manager.Restart()
        # "let go": its last reference goes here, which kills it


@pytest.mark.parametrize("again", [False, True], ids=["then a call", "then a collection"])
@pytest.mark.parametrize("fate", ["let go", "thrown into", "resumed", "no greenlet"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_manager_a_finalizer_keeps_works_again(transport, fate, again):
    """The collector runs the finalizers of a cycle's garbage while it marks
    all of it: a greenlet killed there leaves Execute while the manager is
    marked, and what the rest of that step sends does not reach the host.
    The finalizer kept the manager, though: once the collection is over it
    works again. The host's next call first hands its executor the closure
    that ends the request whose Execute the kill ended (the rest of the
    step scheduled it), and the request ends when the host runs it, as any
    raised Execute's does; a later collection's finalizer reaches it like
    any call."""
    life, retry = a_started_life_and_its_retry(transport)
    parked = None
    if fate != "no greenlet":
        parked = greenlet.greenlet(retry)
        parked.switch()
        assert not parked.dead
    del retry
    Keeper(life.manager, parked, fate)
    del parked
    life.manager = None
    life.watching = True
    gc.collect()
    manager = Keeper.kept.pop()
    reached = [what for what, _ in life.reached]
    life.reached = []
    if again:
        # The manager goes into the garbage of a later collection, whose
        # finalizer calls it and keeps it again: Restart's own work reaches
        # the host (the end of the request still waits for the manager's
        # fate in that collection).
        Keeper(manager, None, "restarts it")
        del manager
        gc.collect()
        assert Keeper.kept.pop()
        assert "Execute" in [what for what, _ in life.reached], (reached, life.reached)
        return
    if fate in ("let go", "thrown into"):
        Logger.SetSeverity(LogLevel.kInfo)
        assert [what for what, _ in life.reached] == ["ScheduleWork"], (reached, life.reached)
        play([life.run_tasks()])
    # Restart's own work reaches the host, after the end of the request that
    # the kill ended: its retry, and no check failed for a request in flight.
    manager.Restart()
    after = [what for what, _ in life.reached]
    assert "Execute" in after, (reached, after)
    if fate in ("let go", "thrown into"):
        assert "ScheduleWork" in after and after.index("ScheduleWork") < after.index("Execute"), \
            (reached, after)
        assert "RecordAssertionId" not in after, after


# ---- A finalizer that kills a greenlet parked in the manager's step, then calls it ----
#
# The finalizer runs while the collector frees the manager, whose fate it
# learns only once the finalizers are over: whether the finalizer keeps the
# manager changes nothing of what reaches the host in the collection, nor
# does a look at the manager. What the killed step would still send reaches
# nothing then; the finalizer's own call reaches the host as any finalizer's
# does. A manager the finalizer keeps works on once the collection is over;
# nothing of one the collector frees reaches the host after it.

LOOKS = {"no look": lambda manager: None, "gc.get_referents": gc.get_referents,
         "gc.get_referrers": gc.get_referrers, "sys.getrefcount": sys.getrefcount}
CALLS = {
    "Restart": lambda manager, owner: manager.Restart(),
    "PurgeAuthData": lambda manager, owner: manager.PurgeAuthData(TolmAuthData(), 0,
                                                                  owner.on_done),
    "a subscription": lambda manager, owner: manager.SubscribeToMyVessa("access", "sub",
                                                                        owner.on_done),
}
# What each call makes reach the host in the finalizer, and what shows that a
# manager the finalizer keeps works on afterwards (the host drives its
# requests), in the order they come.
CALL_REACHES = {"Restart": "Execute", "PurgeAuthData": "callback",
                "a subscription": "ScheduleWork"}
KEPT_WORKS = {"Restart": ["on_connection"], "PurgeAuthData": [],
              "a subscription": ["callback", "on_connection"]}


class KillsThenCalls:
    """A host object in a cycle with the manager (it holds the manager, which
    nothing else does), whose finalizer kills the greenlet parked inside the
    manager's step (`kill`), looks at the manager (`look`), calls it (`call`;
    None: not), and keeps it or not. Marks for the life where each act
    begins and where the finalizer ends."""

    kept = []

    def __init__(self, life, parked, kill, look, call, keep):
        self.life, self.manager, self.parked = life, life.manager, parked
        self.kill, self.look, self.call, self.keep = kill, look, call, keep
        self.cycle = self

    def __del__(self):
        life, manager = self.life, self.manager
        if self.keep:
            KillsThenCalls.kept.append(manager)
        parked, self.parked = self.parked, None
        life.reach("<kill>")
        if self.kill == "thrown into":
            parked.throw()
        assert parked.dead or self.kill == "let go"
        del parked  # "let go": its last reference goes here, which kills it
        LOOKS[self.look](manager)
        life.reach("<call>")
        if self.call is not None:
            CALLS[self.call](manager, life.owner)
        life.reach("<end>")


def drive(life, rounds=6):
    """The host drives what it holds of the manager: its tasks, and a good
    answer to each request but the downstream, which it opens."""
    for _ in range(rounds):
        Logger.SetSeverity(LogLevel.kInfo)
        play([life.run_tasks()])
        for kind in ("subscribe", "checkin", "register", "pirou", "unregister"):
            play(action() for _, action in life.answer(kind))
        play([life.open_downstream()])


def killed_then_called(transport, kill, look, call, keep):
    """What reaches the host during the collection whose finalizer is a
    KillsThenCalls, and what once the host drives the life after it."""
    life, retry = a_started_life_and_its_retry(transport)
    # The collection frees nothing else (the life before this one, in a
    # cycle with its owner): a destruction there would be a call into kobal,
    # where what waited for this manager's fate would act.
    gc.collect()
    parked = greenlet.greenlet(retry)
    parked.switch()
    assert not parked.dead
    del retry
    KillsThenCalls(life, parked, kill, look, call, keep)
    del parked
    life.manager = None
    life.watching = True
    gc.collect()
    during = [what for what, _ in life.reached]
    life.reached = []
    manager = KillsThenCalls.kept.pop() if keep else None
    assert not KillsThenCalls.kept
    if keep:
        life.weak_manager = weakref.ref(manager)
    drive(life)
    after = [what for what, _ in life.reached]
    held = hooks.destructions_held_back()[0]
    return during, after, held


@pytest.mark.parametrize("keep", [True, False], ids=["kept", "freed"])
@pytest.mark.parametrize("look", list(LOOKS))
@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("kill", ["thrown into", "let go"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_finalizers_call_after_it_killed_a_step_reaches_the_host_as_any_finalizers(
        transport, kill, call, look, keep):
    during, after, held = killed_then_called(transport, kill, look, call, keep)
    # The killed step's rest (the end of the request its Execute left, a
    # retry) reaches nothing; the call's own work does, inside the finalizer.
    assert during.index("<call>") == 1, during
    assert CALL_REACHES[call] in during[2:during.index("<end>")], during
    # The same as for a manager kept, with no look: the collector has decided
    # nothing yet, and a look changes nothing.
    reference = killed_then_called(transport, kill, "no look", call, True)[0]
    assert during == reference, (during, reference)
    if keep:
        # It works on, and nothing is held back for it any more.
        works = [what for what in after if what in KEPT_WORKS[call]]
        assert works[:len(KEPT_WORKS[call])] == KEPT_WORKS[call], after
        assert held == 0
    else:
        assert after == [], after


@pytest.mark.parametrize("keep", [True, False], ids=["kept", "freed"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_request_the_rest_of_a_killed_step_sends_ends_once_the_manager_is_kept(
        transport, keep):
    """The greenlet parks inside on_connection, which tells of a proven
    connection ended by AUTH_ERROR: the rest of that step registers again
    at once. Killed by a finalizer of the collection that frees the manager,
    the step's registration reaches nothing there; it fails as one whose
    Execute raised, so that a manager the finalizer keeps hears of its end
    once the collection is over, and retries."""
    life = RaisingLife(transport)
    Provider.life = life
    for name, action in life.actions():
        play([action()])
        if name == "ack end":
            break
    downstream = life.downstream()[1]
    reach = life.reach

    def reach_and_park(what):
        reach(what)
        if what == "on_connection" and greenlet.getcurrent().parent is not None:
            greenlet.getcurrent().parent.switch()

    life.reach = reach_and_park
    parked = greenlet.greenlet(downstream.OnResponseComplete)
    del downstream
    life.exchanges = []
    parked.switch(Status.AUTH_ERROR)
    assert not parked.dead
    KillsThenCalls(life, parked, "thrown into", "no look", None, keep)
    del parked
    life.manager = None
    life.watching = True
    life.reached = []
    gc.collect()
    during = [what for what, _ in life.reached]
    assert during == ["<kill>", "<call>", "<end>"], during
    manager = KillsThenCalls.kept.pop() if keep else None
    life.reached = []
    if keep:
        life.weak_manager = weakref.ref(manager)
    drive(life)
    after = [what for what, _ in life.reached]
    if keep:
        assert "on_connection" in after, after
        assert after.index("ScheduleWork") < after.index("Execute"), after
        assert hooks.destructions_held_back()[0] == 0
    else:
        assert after == [], after


@pytest.mark.parametrize("keep", [True, False], ids=["kept", "freed"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_finalizers_call_whose_execute_raises_gets_its_end_closure_in_the_collection(
        transport, keep):
    """Only the kill of its greenlet ends a step with nothing more of it
    reaching the host: a finalizer's Restart whose Execute raises an
    ordinary error is not killed, and its request's end goes to the host's
    executor at once, as anywhere else."""
    life = RaisingLife(transport)
    Provider.life = life
    play([dict(life.actions())["start"]()])
    life.kind, life.raised = REGISTRATION[transport], False
    failed = []

    class Restarts:
        def __init__(self, manager):
            self.manager = manager
            self.cycle = self

        def __del__(self):
            if keep:
                KillsThenCalls.kept.append(self.manager)
            life.reach("<call>")
            try:
                self.manager.Restart()
            except Raised:
                failed.append("Execute raised")  # not the error: its frames hold the manager
            life.reach("<end>")

    Restarts(life.manager)
    life.manager = None
    life.watching = True
    gc.collect()
    assert failed, "the Restart's Execute did not raise"
    during = [what for what, _ in life.reached]
    assert "ScheduleWork" in during[during.index("<call>"):during.index("<end>")], during
    manager = KillsThenCalls.kept.pop() if keep else None
    assert (manager is not None) == keep
    life.reached = []
    # The host runs the closure it received: the request ends, and the
    # manager (if kept) schedules its retry.
    play([life.run_tasks()])
    after = [what for what, _ in life.reached]
    assert after == (["ScheduleWork"] if keep else []), after


@pytest.mark.parametrize("where", ["here", "inside a call"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_closure_a_finalizer_lets_go_of_ends_its_request_once_the_manager_is_kept(
        transport, where):
    """A finalizer of the collection that frees the manager keeps it and lets
    go of the closure that ends its raised registration: the end waits for
    the manager's fate, and then acts on the manager's thread: at the end of
    the call inside which the collection ran, or at the next call."""
    life = raised_life(transport, REGISTRATION[transport])
    [closure] = life.tasks
    life.tasks = []
    Keeper(life.manager, closure, "let go")
    del closure
    life.manager = None
    life.watching = True
    COLLECTIONS[where]()
    if where == "here":
        assert life.reached == []
        Logger.SetSeverity(LogLevel.kInfo)
    assert life.reached, "the request never ended"
    assert {thread for _, thread in life.reached} == {"MainThread"}, life.reached
    assert Keeper.kept.pop()


# ---- What a look at the held-back destructions costs ---------------------------------


def walks_child():
    """Counts the walks of what is held back (hooks.destructions_held_back)
    in a process of its own, where no thread of an earlier row can end late.
    Each count is a call into kobal too, which looks first when it may."""
    Instrumentation.Initialize(Provider())
    Logger.SetSeverity(LogLevel.kInfo)
    gc.collect()
    gc.disable()

    def calls():
        for _ in range(10):
            Logger.SetSeverity(LogLevel.kInfo)

    # A manager on a thread that ended before anything was held: no news for
    # what is held later.
    hooks.post_task(OnItsOwnThread(lambda: raised_life("stream", "subscribe")), native_thread=True)
    # The manager of a thread that waits between its calls, whose raised
    # registration's closure the main thread drops: held for that thread.
    lives = []
    built, go = threading.Event(), threading.Event()

    def run():
        lives.append(raised_life("stream", "subscribe"))
        built.set()
        assert go.wait(budget(30))
        Logger.SetSeverity(LogLevel.kInfo)

    thread = threading.Thread(target=run, name="manager's")
    thread.start()
    try:
        assert built.wait(budget(30))
        [life] = lives
        held, walks = hooks.destructions_held_back()
        assert held == 0
        life.watching = True
        life.tasks = []
        # The main thread's calls cannot release it: not one looks.
        calls()
        assert hooks.destructions_held_back() == (1, walks)
        # A manager of the main thread's, whose closure a native thread drops:
        # held for the main thread, whose call (the one that ran that thread)
        # looks once as it ends, ends that request, and holds the first again.
        other = raised_life("connection", "checkin")
        other.watching = True
        hooks.post_task(OnItsOwnThread(other.tasks.clear), native_thread=True)
        assert hooks.destructions_held_back() == (1, walks + 1)
        assert ("ScheduleWork", "MainThread") in other.reached, other.reached
        calls()
        assert hooks.destructions_held_back() == (1, walks + 1)
        # A thread that nothing held waits for ends (it built a manager, so it
        # had a token): the call that ran it looks once all the same, as it
        # ends, and holds the first again; the calls after it do not look.
        hooks.post_task(OnItsOwnThread(lambda: RaisingLife("stream")), native_thread=True)
        calls()
        assert hooks.destructions_held_back() == (1, walks + 2)
        assert life.reached == []
    finally:
        go.set()
        thread.join()
    # The manager's thread's next call releases it, and the request ends there.
    assert ("ScheduleWork", "manager's") in life.reached, life.reached


def test_a_call_looks_at_what_is_held_back_only_where_something_it_waits_for_changed():
    run_child([sys.executable, __file__, "walks"], 60, check=True, env=child_env())


if __name__ == "__main__":
    try:
        walks_child()
    finally:
        # What is left goes as the interpreter finalizes, where kobal's clock
        # must not call into it.
        CLOCK.close()

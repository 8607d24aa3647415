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

Then where such a destruction acts while the manager lives, and a manager
that a finalizer of the collection keeps."""

import gc
import sys
import threading
import weakref

import greenlet
import pytest

import kobal_test_hooks as hooks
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
    or once `watching`."""

    def __init__(self, transport, kind=None):
        super().__init__(transport)
        self.kind = kind
        self.raised = False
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
    gc.enable()
    Instrumentation.Cleanup()


def raised_life(transport, kind):
    life = RaisingLife(transport, kind)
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


@pytest.mark.parametrize("where", ["here", "on another thread"])
@pytest.mark.parametrize("transport,kind", KINDS)
def test_a_closure_freed_alone_ends_its_request_on_the_managers_thread(transport, kind, where):
    life = raised_life(transport, kind)
    held = Cycle()
    held.extend(life.tasks)
    life.tasks = []
    end = weakref.ref(held[1])
    del held
    life.watching = True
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
    life = RaisingLife(transport)
    Provider.life = life
    ParkingClient.install(life)
    actions = dict(life.actions())
    call = actions["start"]()
    call[0](*call[1:])
    del call  # its bound method holds the manager
    # The first request fails in transport; its retry runs on a greenlet of
    # the host's, and parks there inside Execute.
    kind, delegate = life.exchanges.pop(0)
    delegate.OnResponseComplete(Status.NETWORK_TRANSPORT_ERROR)
    del delegate
    [retry] = life.tasks
    life.tasks = []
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
# On the manager's own thread. Once that thread has ended, it acts at once
# wherever it is, or, when the thread ended while it waited, at the next call
# into kobal on any thread.


REGISTRATION = {"stream": "subscribe", "connection": "checkin"}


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


@pytest.mark.parametrize("ended", ["before the drop", "while it waited"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_closure_of_a_manager_whose_thread_ended_ends_its_request(transport, ended):
    # The manager is built and run on a thread that ends while the host keeps
    # it. The closure that ends its raised registration goes on the main
    # thread, which never ran a step of it: at once once that thread has
    # ended; dropped (on a third thread) while it ran, at the next call into
    # kobal on any thread once it has ended.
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
    else:
        Logger.SetSeverity(LogLevel.kInfo)
    assert life.reached, "the request never ended"
    assert {thread for _, thread in life.reached} == {"MainThread"}, life.reached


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
        # "let go": its last reference goes here, which kills it


@pytest.mark.parametrize("fate", ["let go", "thrown into", "resumed", "no greenlet"])
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_manager_a_finalizer_keeps_works_again(transport, fate):
    """The collector runs the finalizers of a cycle's garbage while it marks
    all of it: a greenlet killed there leaves Execute while the manager is
    marked, and what the rest of that step sends does not reach the host.
    The finalizer kept the manager, though: once the collection is over it
    works again."""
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
    # Restart's own work reaches the host.
    manager.Restart()
    after = [what for what, _ in life.reached]
    assert "Execute" in after, (reached, after)

"""What the rest of a killed step owes the host, for a manager the collector
frees and a finalizer of that collection keeps.

A host greenlet parks inside one of the call-outs kobal makes inside a host
call (Execute, ScheduleWork, a callback). The manager is held only in a
cycle with a host object whose finalizer throws into the greenlet and keeps
the manager, or not: the kill ends the greenlet's step while the collector
frees the manager, and the rest of that step (a retry it schedules, a
token wait, the callback of another operation) cannot reach the host before
the manager's fate is known.

- Freed: nothing of it reaches the host, then or ever.
- Kept: none of it reaches the host during the collection, and all of it
  does at the next call into kobal on the manager's thread, before that
  call's own work, in the order the step made it, each as the call-out it
  was: the same calls as a kill outside any collection makes at once. A
  request the rest of the step sends fails as one whose Execute raised: the
  closure that ends it goes to the host's executor in its place.

Reports (log lines) of the killed step are not held: they are dropped.

The sweep parks in the call-outs of four scripted lives, both transports
(of each action's call-outs of one kind, the first and the last); the rows
after it name the kill points that showed each call-out swallowed and
follow the operation on."""

import gc
import weakref

import greenlet
import pytest

import kobal_test_hooks as hooks
from conftest import STRICT_UNRAISABLE
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.proto.status_proto import Status
from kobal.invalidations.tolm import TolmAuthData
from random_host import stream_body, stream_frame
from test_collector_order import TRANSPORTS, KillsThenCalls, RaisingLife, play
from test_collector_order import quiet_provider  # noqa: F401 (the suites' one fixture)
from test_collector_sweep import Provider

pytestmark = STRICT_UNRAISABLE

# The call-outs a greenlet parks in; the reports, which a killed step drops.
PARKS = ("Execute", "ScheduleWork", "on_connection", "on_notification", "on_failure",
         "callback")
REPORTS = ("Log", "RecordAssertionId", "RecordBrascoHttpError",
           "RecordBrascoConnectionTimeout")


# ---- The scripts ----------------------------------------------------------------------


def registration(life):
    return (life.answer("subscribe") if life.transport == "stream"
            else life.answer("checkin") + life.answer("register"))


def subscribe(life, tag):
    """A topic request whose callback notes `tag` in life.topic_ends."""
    def done(status):
        life.topic_ends.append(tag)
        life.owner.on_done(status)

    def action():
        call = life.on_manager("SubscribeToMyVessa", "access", "sub", "on_done")
        return call and call[:-1] + (done,)

    return ("subscribe topic", action)


def token_rounds(life, count=12):
    """Rounds of the host's tasks, enough for a topic request's token wait
    (the clock moves a minute a round)."""
    return [("tasks", life.run_tasks)] * count


def connected(life, number):
    """Registered, the downstream open and proven by a message."""
    return [*registration(life), ("open", life.open_downstream),
            ("message", lambda: life.message(number)), *life.answer("ack")]


def the_life(life):
    return life.actions()


def two_topics(life):
    """Two topic requests wait for their token when the service ends the
    downstream refusing the auth data (the manager registers again at once,
    and cancels them), and again when the host purges; between them two go
    out in turn, each one's token wait beginning at the end of the one
    before."""
    start = ("start", lambda: life.on_manager("Start", TolmAuthData(), -1, "on_connection",
                                              "on_notification", "on_failure"))
    return [
        start, *connected(life, 1),
        subscribe(life, "A1"), subscribe(life, "B1"),
        ("end", lambda: life.end_downstream(Status.AUTH_ERROR)),
        *connected(life, 2),
        subscribe(life, "A2"), subscribe(life, "B2"),
        *token_rounds(life), *life.answer("pirou"),
        *token_rounds(life), *life.answer("pirou"),
        subscribe(life, "A3"), subscribe(life, "B3"),
        ("purge", lambda: life.on_manager(
            "PurgeAuthData", life.auth[-1] if life.auth else TolmAuthData(), 0, "on_done")),
        ("cancelled", lambda: life.end_downstream(Status.CANCELLED)),
        *life.answer("unregister"),
        *token_rounds(life, 2),
    ]


def two_messages(life, number):
    """One chunk of the downstream that carries two messages."""
    x = life.downstream()
    if x is None:
        return None
    if life.transport == "stream":
        chunk = b"".join(stream_frame({"message_id": "m%d" % n, "from": "/topics/Vessa",
                                       "data": {"version": str(n)}})
                         for n in (number, number + 1))
    else:
        chunk = b"".join(stream_body("m%d" % n, "/topics/Vessa", str(n))
                         for n in (number, number + 1))
    return x[1].OnResponseDataChunkReceived, chunk


def connection_lost(life, max_retries):
    """Two messages in one chunk (the second one's acknowledgement goes out
    at the end of the first's), then the proven downstream ends in
    transport: the host hears of it (on_connection), and the manager retries
    after its backoff, or, when it may not retry, tells the host it stopped
    (on_failure)."""
    start = ("start", lambda: life.on_manager("Start", TolmAuthData(), max_retries,
                                              "on_connection", "on_notification", "on_failure"))
    return [start, *connected(life, 1),
            ("two messages", lambda: two_messages(life, 10)), *life.answer("ack"),
            *life.answer("ack"),
            ("end", lambda: life.end_downstream(Status.NETWORK_TRANSPORT_ERROR)),
            *token_rounds(life, 2), ("open", life.open_downstream),
            ("message", lambda: life.message(2))]


SCRIPTS = {
    "the life": the_life,
    "two topics": two_topics,
    "a connection lost": lambda life: connection_lost(life, -1),
    "bounded retries": lambda life: connection_lost(life, 0),
}


# ---- Playing a script up to a kill point ----------------------------------------------


def run_call(call):
    function, *arguments = call
    del call
    function(*arguments)


def note_call_outs(life):
    """Notes in life.said, once the life is watched, each call-out of the
    host's with what it was given that tells it from another of its kind:
    the closure's delay, the request's URL, the callback's status (and a
    notification's topic and change)."""
    def noting(what, function, detail):
        def call(*arguments):
            if life.watching:
                life.said.append((what, *detail(*arguments)))
            return function(*arguments)
        return call

    life.said = []
    owner = life.owner
    for what, name in (("on_connection", "on_connection"), ("callback", "on_done"),
                       ("on_failure", "on_failure")):
        setattr(owner, name, noting(what, getattr(owner, name), lambda status, *_: (status,)))
    owner.on_notification = noting("on_notification", owner.on_notification,
                                   lambda topic, change_log: (topic, change_log))
    executor, client = type(life.delegates[2]), type(life.delegates[3])
    executor.ScheduleWork = noting("ScheduleWork", executor.ScheduleWork,
                                   lambda _, delay_ms, *__: (delay_ms,))
    client.Execute = noting("Execute", client.Execute,
                            lambda _, request_context, __: (request_context.url,))


class Play:
    """A play of `script`: each action runs on a greenlet of its own, which
    parks inside the `park`-th call-out made inside a host call (None: at
    none). Notes each such call-out (action index, what)."""

    def __init__(self, transport, script, park=None):
        self.life = life = RaisingLife(transport)
        life.topic_ends = []
        note_call_outs(life)
        Provider.life = life
        self.points = []
        self.parked = None
        reach = life.reach

        def reach_and_park(what):
            reach(what)
            if what in PARKS and greenlet.getcurrent().parent is not None:
                self.points.append((self.index, what))
                if len(self.points) == park:
                    greenlet.getcurrent().parent.switch()

        life.reach = reach_and_park
        actions = SCRIPTS[script](life)
        for self.index, (_, action) in enumerate(actions):
            call = action()
            if not call:
                continue
            if getattr(call[0], "__self__", None) is life.manager:
                # A call on the manager holds it where the collector does
                # not look (the call's arguments): a greenlet parked in it
                # keeps the manager through any collection.
                play([call])
                continue
            running = greenlet.greenlet(run_call)
            running.switch(call)
            del call
            if not running.dead:
                self.parked = running
                self.rest = actions[self.index + 1:]
                return
        self.rest = []

    def finish(self):
        """The host's next call into kobal (one that only sets the log
        level), then the rest of the script on the main greenlet."""
        Logger.SetSeverity(LogLevel.kInfo)
        self.life.said.append(("<next>",))
        self.life.ends_at_next = len(self.life.topic_ends)
        for _, action in self.rest:
            play([action()])
        Logger.SetSeverity(LogLevel.kInfo)

    def reached(self):
        return [what for what, _ in self.life.reached if what not in REPORTS]


def kill_points(transport, script):
    """The call-outs of the script to park in: of each action's call-outs of
    one kind, the first and the last (a token wait posts ten alike)."""
    points = Play(transport, script).points
    first_last = {}
    for number, (index, what) in enumerate(points, 1):
        first_last.setdefault((index, what), []).append(number)
    chosen = sorted({n for numbers in first_last.values() for n in (numbers[0], numbers[-1])})
    names = [name for name, _ in SCRIPTS[script](RaisingLife(transport))]
    Provider.life = None
    return [(number, "%d %s: %s" % (number, names[points[number - 1][0]], points[number - 1][1]))
            for number in chosen]


class Killed:
    """What reached the host once the parked greenlet was killed: `during`
    the collection (None: killed outside any), at the host's next call into
    kobal (`released`), and as the rest of the script played (`after`); the
    topic requests called back at each of the last two, and how many
    destructions are still held back at the end."""

    def __init__(self, run, during, ends_before):
        life = run.life
        run.finish()
        said = life.said
        cut = said.index(("<next>",))
        self.during = during
        self.released, self.after = said[:cut], said[cut + 1:]
        ends = life.topic_ends[len(ends_before):]
        self.ends_released = ends[:life.ends_at_next - len(ends_before)]
        self.ends_after = ends[len(self.ends_released):]
        self.ends = life.topic_ends
        self.held = hooks.destructions_held_back()[0]


def killed_outside_a_collection(transport, script, park):
    """The host throws into the greenlet outside any collection: the manager
    is not being freed, and all the rest of the killed step goes at once."""
    run = Play(transport, script, park)
    life = run.life
    assert run.parked is not None, "nothing parked"
    ends_before = list(life.topic_ends)
    life.watching = True
    run.parked.throw()
    assert run.parked.dead
    run.parked = None
    return Killed(run, None, ends_before)


def collect_with_a_kill(run, keep, watching):
    """Lets go of the played manager, so that only a cycle with a host
    object holds it, and collects: that object's finalizer kills the parked
    greenlet and keeps the manager, or not. The host's call-outs are noted
    during the collection when watching."""
    life = run.life
    # The collection frees nothing else (a life played before, in a cycle
    # with its owner): a destruction there, a call into kobal once the
    # finalizers have kept the manager, would bring what the step owed.
    gc.collect()
    KillsThenCalls(life, run.parked, "thrown into", "no look", None, keep)
    run.parked = None
    life.manager = None
    life.watching = watching
    gc.collect()


def killed_in_a_collection(transport, script, park, keep):
    """A finalizer of the collection that frees the manager kills the parked
    greenlet, and keeps the manager, or not."""
    run = Play(transport, script, park)
    life = run.life
    assert run.parked is not None, "nothing parked"
    ends_before = list(life.topic_ends)
    collect_with_a_kill(run, keep, watching=True)
    during = run.reached()
    life.said = []
    manager = KillsThenCalls.kept.pop() if keep else None
    assert not KillsThenCalls.kept
    if keep:
        life.weak_manager = weakref.ref(manager)
    return Killed(run, during, ends_before)


def as_a_silenced_step_sends(calls):
    """A request sent by the rest of a killed step fails as one whose Execute
    raised: what reaches the host in its place is the closure that ends it,
    at once."""
    return [("ScheduleWork", 0) if call[0] == "Execute" else call for call in calls]


def kinds(calls):
    return [call[0] for call in calls]


POINTS = [(transport, script, number, name) for transport in TRANSPORTS for script in SCRIPTS
          for number, name in kill_points(transport, script)]


@pytest.mark.parametrize("keep", [True, False], ids=["kept", "freed"])
@pytest.mark.parametrize("transport,script,park,name", POINTS,
                         ids=["%s-%s-%s" % (t, s, n) for t, s, _, n in POINTS])
def test_the_rest_of_a_killed_step_reaches_a_kept_manager_and_nothing_of_a_freed_one(
        transport, script, park, name, keep):
    killed = killed_in_a_collection(transport, script, park, keep)
    # Nothing of the killed step reaches the host while the collector has
    # not decided the manager's fate.
    assert killed.during == ["<kill>", "<call>", "<end>"], killed.during
    if not keep:
        assert killed.released + killed.after == [], (killed.released, killed.after)
        return
    # The host's next call brings what the step owed it, in order.
    outside = killed_outside_a_collection(transport, script, park)
    assert killed.released == as_a_silenced_step_sends(outside.released), \
        (outside.released, killed.released)
    assert killed.ends_released == outside.ends_released
    if "Execute" not in kinds(outside.released):
        # Nothing differs but when the rest reached the host: the script
        # plays on as it did.
        assert killed.after == outside.after, (outside.after, killed.after)
        assert killed.ends_after == outside.ends_after
    # No topic request is called back twice.
    assert len(set(killed.ends)) == len(killed.ends), killed.ends
    assert killed.held == 0


def kill_point(transport, script, action, what):
    """The number of the first call-out `what` made in the action `action`
    (its name, and which of the actions of that name)."""
    run = Play(transport, script)
    names = [name for name, _ in SCRIPTS[script](RaisingLife(transport))]
    Provider.life = None
    name, nth = action
    index = [i for i, n in enumerate(names) if n == name][nth - 1]
    return run.points.index((index, what)) + 1


# The kill points that showed each call-out swallowed: where the greenlet
# parks, what the step owed the host then, and what shows the operation
# went on once the host drives the manager.
NAMED = {
    "a retry after a failed on_connection": (
        "a connection lost", ("end", 1), "on_connection", ["ScheduleWork"], "Execute"),
    "on_failure after a failed on_connection": (
        "bounded retries", ("end", 1), "on_connection", ["on_failure"], None),
    "the CANCELLED of a second waiting topic request": (
        "two topics", ("end", 1), "callback", ["callback", "ScheduleWork"], None),
    "the token wait of the next topic request": (
        "two topics", ("pirou end", 1), "callback", ["ScheduleWork"] * 10, "Execute"),
    "the backoff after a failed acknowledgement": (
        "the life", ("ack end", 2), "on_notification", ["ScheduleWork"], "Execute"),
}


@pytest.mark.parametrize("row", list(NAMED))
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_kept_manager_gets_what_a_killed_step_owed_it(transport, row):
    """Each exactly once: the CANCELLED of the other waiting request is the
    one callback it gets; the registration the same step sent fails as
    raised, and its end closure reaches the executor in its place. Then the
    operation goes on: the retry's request, the next topic request."""
    script, action, what, owed, goes_on = NAMED[row]
    park = kill_point(transport, script, action, what)
    killed = killed_in_a_collection(transport, script, park, True)
    assert kinds(killed.released) == owed, killed.released
    if goes_on is not None:
        assert goes_on in kinds(killed.after), killed.after
    if row == "on_failure after a failed on_connection":
        assert "on_failure" not in kinds(killed.after), killed.after
    if row == "the CANCELLED of a second waiting topic request":
        # Killed in the callback of one (the later), the other is called back
        # at the release.
        assert killed.ends.count("A1") == killed.ends.count("B1") == 1, killed.ends
        assert len(killed.ends_released) == 1, killed.ends
    assert killed.held == 0


def test_the_sweep_parks_in_every_kind_of_call_out():
    kinds = {name.split(": ")[1] for _, _, _, name in POINTS}
    assert kinds == set(PARKS), kinds


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_closures_held_for_an_executor_the_host_lets_go_of_meanwhile_go_unrun(transport):
    """The host's executor receives the first of the token waits a killed
    step owed a kept manager, and lets go there of the manager and of
    itself: the closures still held for the executor are destroyed unrun
    (nothing reaches the host, and nothing touches the executor, which is
    gone)."""
    park = kill_point(transport, "two topics", ("pirou end", 1), "callback")
    run = Play(transport, "two topics", park)
    life = run.life
    collect_with_a_kill(run, True, watching=False)
    watch_manager = weakref.ref(KillsThenCalls.kept[0])
    watch_executor = weakref.ref(life.delegates[2])
    schedule = type(life.delegates[2]).ScheduleWork

    def schedule_and_let_go(executor, delay_ms, location, closure):
        schedule(executor, delay_ms, location, closure)
        KillsThenCalls.kept.clear()
        life.delegates[2] = None

    type(life.delegates[2]).ScheduleWork = schedule_and_let_go
    life.watching = True
    Logger.SetSeverity(LogLevel.kInfo)
    assert watch_manager() is None and watch_executor() is None
    assert run.reached() == ["ScheduleWork"], run.reached()
    assert hooks.destructions_held_back()[0] == 0


class Refused(Exception):
    """The host's callback failing."""


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_held_callback_that_raises_has_no_call_to_come_out_of(transport, unraisable):
    """The on_failure a killed step owed a kept manager raises where the
    host's next call into kobal brings it: that call returns as it would,
    and the error goes to sys.unraisablehook, as one of a destruction's."""
    park = kill_point(transport, "bounded retries", ("end", 1), "on_connection")
    run = Play(transport, "bounded retries", park)
    life = run.life
    collect_with_a_kill(run, True, watching=False)
    manager = KillsThenCalls.kept.pop()
    reach = life.reach

    def reach_or_refuse(what):
        reach(what)
        if what == "on_failure":
            raise Refused(what)

    life.reach = reach_or_refuse
    life.watching = True
    with unraisable.capture() as caught:
        Logger.SetSeverity(LogLevel.kInfo)
    assert run.reached() == ["on_failure"], run.reached()
    assert [(kind, text) for kind, text, _ in caught] == [(Refused, "on_failure")], caught
    del manager

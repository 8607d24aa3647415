"""The collector may start at any allocation of a Python object, and a
manager whose host holds it only in a reference cycle (its own bound methods
are the manager's callbacks) is freed there. A scripted life on both
transports: before each of its host actions the host lets go of the cycle
and sets the collector to start K allocations ahead, for every K that starts
it inside the action. No crash, nothing raised into the host, and nothing of
the manager reaches the host once the collector freed it."""

import gc
import os
import weakref

import pytest

import random_host
from random_host import stream_body, stream_frame
from kobal.client.base.instrumentation import Instrumentation
from kobal.client.base.location import LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

from conftest import STRICT_UNRAISABLE
from host_parts import QuietProvider, options

pytestmark = STRICT_UNRAISABLE

SANITIZED = bool(os.environ.get("KOBAL_SANITIZED"))


class Provider(QuietProvider):
    """Log lines reach the life under way."""
    life = None

    def Log(self, log_level, line):
        if Provider.life is not None:
            Provider.life.reach("Log")


class LookingUpProvider(Provider):
    """A provider whose attribute lookup runs Python code that allocates."""

    def __getattribute__(self, name):
        [name] * 3  # an allocation the collector counts
        return object.__getattribute__(self, name)


@pytest.fixture(scope="module", params=[Provider, LookingUpProvider],
                ids=["provider", "looking-up provider"])
def provider(request):
    p = request.param()
    Instrumentation.Initialize(p)
    Logger.SetSeverity(LogLevel.kInfo)
    yield p
    Instrumentation.Cleanup()


class Owner:
    """The host's part whose bound methods are the manager's callbacks."""

    def __init__(self, life):
        self.life = life

    def on_connection(self, status, auth_data):
        self.life.reach("on_connection")

    def on_notification(self, topic, change_log):
        self.life.reach("on_notification")

    def on_failure(self, status):
        self.life.reach("on_failure")

    def on_done(self, status):
        self.life.reach("callback")


class Life:
    """One manager's scripted life; `actions` are the host's calls into it."""

    def __init__(self, transport):
        self.transport = transport
        self.tasks = []
        self.exchanges = []
        self.freed = False
        self.after_free = []
        life = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                life.reach("ScheduleWork")
                life.tasks.append(closure)

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                life.reach("Execute")
                body = b""
                if request_context.has_body_data_sender:
                    _, body = delegate.OnRequestDataRequested(
                        max(request_context.request_body_size, 0))
                kind = random_host.Run.classify(None, request_context.url, body)
                life.exchanges.append([kind, delegate])

        class Network(NetworkDelegate):
            def IsOnline(self):
                return True

            def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
                life.reach("RecordBrascoHttpError")

            def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
                life.reach("RecordBrascoConnectionTimeout")

            def ListenForNetworkStatusChange(self, callback):
                callback(True)

        class Metrics(MetricsDelegate):
            def RecordAssertionId(self, id):
                life.reach("RecordAssertionId")

        self.delegates = [Network(), Metrics(), Executor(), Client()]
        self.owner = Owner(self)
        self.manager = PushNotificationManager(options(transport), *self.delegates)
        # Once the host let go, its calls reach the manager only while the
        # collector has not freed it.
        self.weak_manager = weakref.ref(self.manager)

    def reach(self, what):
        """kobal called the host."""
        if self.freed and what != "Log":
            self.after_free.append(what)

    # ---- the host's actions

    def take(self, kind):
        for x in self.exchanges:
            if x[0] == kind:
                return x
        return None

    def answer(self, kind, code=200):
        """The service's reply to the open `kind` exchange: the host's three
        calls into kobal, one action each."""
        def reply_code():
            x = self.take(kind)
            return x and (x[1].OnResponseCodeReceived, code)

        def reply_body():
            x = self.take(kind)
            if x is None or code != 200:
                return None
            _, body = random_host.Run.good_reply(self, _Exchange(kind, len(self.tasks) + 7,
                                                                  self))
            return x[1].OnResponseDataChunkReceived, body

        def reply_end():
            x = self.take(kind)
            if x is None:
                return None
            self.exchanges.remove(x)
            return x[1].OnResponseComplete, Status.SUCCESS

        return [(kind + " code", reply_code), (kind + " body", reply_body),
                (kind + " end", reply_end)]

    def downstream(self):
        return self.take("bind" if self.transport == "stream" else "connect")

    def open_downstream(self):
        x = self.downstream()
        return x and (x[1].OnResponseCodeReceived, 200)

    def message(self, number):
        x = self.downstream()
        if x is None:
            return None
        mid = "m%d" % number
        if self.transport == "stream":
            chunk = stream_frame({"message_id": mid, "from": "/topics/Vessa",
                                  "data": {"version": str(number)}})
        else:
            chunk = stream_body(mid, "/topics/Vessa", str(number))
        return x[1].OnResponseDataChunkReceived, chunk

    def end_downstream(self, status):
        x = self.downstream()
        if x is None:
            return None
        self.exchanges.remove(x)
        return x[1].OnResponseComplete, status

    def run_tasks(self):
        tasks, self.tasks = self.tasks, []
        return self.run, tasks

    @staticmethod
    def run(tasks):
        for task in tasks:
            task()

    def on_manager(self, method, *args):
        manager = self.weak_manager()
        if manager is None:
            return None
        args = [getattr(self.owner, a) if isinstance(a, str) and a.startswith("on_") else a
                for a in args]
        return (getattr(manager, method), *args)

    def actions(self):
        """The host's calls into kobal, in order: each action prepares its
        call, (function, arguments...), or gives None when it has none."""
        registration = (self.answer("subscribe") if self.transport == "stream"
                        else self.answer("checkin") + self.answer("register"))
        return [
            ("start", lambda: self.on_manager("Start", TolmAuthData(), -1, "on_connection",
                                              "on_notification", "on_failure")),
            *registration,
            ("open", self.open_downstream),
            ("message", lambda: self.message(1)),
            *self.answer("ack"),
            ("message", lambda: self.message(2)),
            *self.answer("ack", code=503),
            ("end", lambda: self.end_downstream(Status.NETWORK_TRANSPORT_ERROR)),
            ("retry", self.run_tasks),
            *registration,
            ("open", self.open_downstream),
            ("subscribe topic", lambda: self.on_manager("SubscribeToMyVessa", "access", "sub",
                                                        "on_done")),
            ("tasks", self.run_tasks),
            *self.answer("pirou"),
            ("purge", lambda: self.on_manager("PurgeAuthData", TolmAuthData(), 0, "on_done")),
            ("cancelled", lambda: self.end_downstream(Status.CANCELLED)),
            *self.answer("unregister"),
            ("tasks", self.run_tasks),
        ]


class Cycle:
    def __init__(self, manager):
        self.manager = manager
        self.cycle = self


class _Exchange:
    """What the service's good reply needs of an exchange."""

    def __init__(self, kind, id, life):
        self.kind = kind
        self.id = id
        self.rec = life  # its transport


def live_until(transport, index, threshold):
    """Runs the life's actions before `index`, lets go of the manager and
    sets the collector `threshold` allocations ahead, then runs action
    `index`. Returns whether a collection started inside it."""
    life = Life(transport)
    actions = life.actions()
    for _, action in actions[:index]:
        call = action()
        if call:
            call[0](*call[1:])
    collected = []

    def note(phase, info):
        if phase == "start":
            collected.append(info["generation"])

    def freed(_):
        life.freed = True

    watch = weakref.ref(life.manager, freed)
    Provider.life = life
    call = actions[index][1]()
    gc.collect()
    # The host holds the manager only in a reference cycle, young enough for
    # the collector's next run to free it, and lets go of that.
    Cycle(life.manager)
    life.manager = None
    previous = gc.get_threshold()
    gc.callbacks.append(note)
    gc.set_threshold(threshold)
    try:
        if call:
            call[0](*call[1:])
    finally:
        call = None  # it may hold the manager
        gc.set_threshold(*previous)
        gc.callbacks.remove(note)
    try:
        gc.collect()
        assert watch() is None
        # What the host still holds of the freed manager does nothing.
        Life.run(life.tasks)
    finally:
        Provider.life = None
    assert life.after_free == [], (actions[index][0], threshold)
    return bool(collected)


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_the_collector_frees_a_manager_anywhere_in_a_step(transport, provider):
    actions = Life(transport).actions()
    reached = 0  # actions inside which a collection started
    for index in range(len(actions)):
        # Every K that starts a collection inside the action, until a few in
        # a row start none (the count goes down as objects are freed). The
        # sanitized pass takes every fifth.
        threshold, quiet, hits = 1, 0, 0
        while quiet < 3:
            if live_until(transport, index, threshold):
                quiet = 0
                hits += 1
            else:
                quiet += 1
            threshold += 5 if SANITIZED else 1
        reached += hits > 0
    # The sweep reaches inside the host's calls: most actions start a
    # collection at some threshold. One that calls the host nowhere (a status
    # code, say) allocates nothing, and starts none.
    assert reached >= len(actions) // 2, (reached, len(actions))

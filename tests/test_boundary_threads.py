"""Another thread's collector and a manager's own thread.

Two threads each run a host whose manager is held only in a reference cycle
(the host part that keeps it is the manager's callback). Thread T waits
inside one of its manager's call-outs with the lock released (Execute, or its
notification callback), or inside another manager's Execute, or between
calls; thread U lets go of what it holds and runs the collector, which frees
both managers. A manager whose step runs on T when U frees it is destroyed
on T, at the end of T's call into kobal; any other is destroyed at once, on
U, inside the collection.

A manager's destruction shows as the end of its metrics delegate, which
nothing else holds: a bare MetricsDelegate, which the collector does not
track, so only the manager letting go of it ends it (a weak reference's
callback journals the thread it ends on)."""

import gc
import json
import threading
import weakref

import pytest

from kobal.client.base.instrumentation import Instrumentation
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.status_proto import Status
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import TolmAuthData

from conftest import STRICT_UNRAISABLE
from host_parts import STREAM_BASE, OnlineNetwork, QuietProvider, frame, options

pytestmark = STRICT_UNRAISABLE

# Only so that a broken run fails instead of hanging: every wait ends at an
# event the other thread sets.
TIMEOUT = 60


@pytest.fixture(autouse=True)
def quiet_and_manual_collector():
    provider = QuietProvider()  # the logger holds it weakly
    Instrumentation.Initialize(provider)
    # Only U's gc.collect() collects: an automatic collection on either
    # thread would free the managers somewhere else.
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()
    Instrumentation.Cleanup()


class Host:
    """One thread's host: the delegates it keeps (it holds them for as long
    as the thread runs) and the requests and tasks kobal handed it. `wait`
    names the call-out, and the manager, in which the host waits for
    `release` once `inside` is set."""

    def __init__(self, journal):
        self.journal = journal
        self.requests = []
        self.tasks = []
        self.wait = None
        self.inside = threading.Event()
        self.release = threading.Event()
        self.kept = []
        self.network = OnlineNetwork()

    def delegates(self, name):
        host = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                host.tasks.append(closure)

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                host.requests.append((request_context.url, delegate))
                host.waiting("Execute", name)

        # Held by the host: the collector frees nothing of them.
        self.kept.extend([Executor(), Client()])
        return self.kept[-2:]

    def waiting(self, call_out, name):
        if self.wait == (call_out, name):
            self.wait = None
            self.note("inside " + call_out)
            self.inside.set()
            assert self.release.wait(TIMEOUT)
            self.note(call_out + " returns")

    def note(self, what):
        self.journal.append((threading.current_thread().name, what))

    def on_notification(self, name):
        return lambda topic, change_log: self.waiting("on_notification", name)

    def take(self, path):
        for i, (url, delegate) in enumerate(self.requests):
            if url.startswith(STREAM_BASE + path):
                del self.requests[i]
                return delegate
        raise AssertionError("no open request " + path)

    def build(self, name, cycle=True):
        """Builds and starts the manager `name`, held only in a cycle (or by
        the host). Returns a weak reference to it."""
        metrics = MetricsDelegate()
        self.kept.append(weakref.ref(metrics, lambda _: self.note("destroyed " + name)))
        manager = PushNotificationManager(options(), self.network, metrics,
                                          *self.delegates(name))
        owner = Owner(manager)
        manager.Start(TolmAuthData(), -1, owner.on_connection, self.on_notification(name),
                      owner.on_failure)
        if not cycle:
            self.kept.append(manager)
        return weakref.ref(manager)


class Owner:
    """The host part that keeps a manager and whose own methods are its
    callbacks: the two refer to each other."""

    def __init__(self, manager):
        self.manager = manager

    def on_connection(self, status, auth_data):
        pass

    def on_failure(self, status):
        pass


def token_reply(delegate, token):
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseDataChunkReceived(json.dumps({"token": token}).encode())


# ---- What thread T does while U collects -------------------------------------------
#
# Each builds T's manager (held only in a cycle) and ends in a host call into
# kobal inside which T waits, or waits between calls.


def in_execute(host, watches):
    watches["T's manager"] = host.build("T's manager")
    subscribe = host.take("/wendle/connect/subscribe")
    token_reply(subscribe, "tok:1/2")
    # The registration completes; the manager then opens its stream.
    host.wait = ("Execute", "T's manager")
    host.note("calls kobal")
    subscribe.OnResponseComplete(Status.SUCCESS)
    host.note("returned from kobal")


def in_notification(host, watches):
    watches["T's manager"] = host.build("T's manager")
    subscribe = host.take("/wendle/connect/subscribe")
    token_reply(subscribe, "tok:1/2")
    subscribe.OnResponseComplete(Status.SUCCESS)
    bind = host.take("/wendle/connect/bind")
    bind.OnResponseCodeReceived(200)
    bind.OnResponseDataChunkReceived(frame("m1", "4"))
    # The notification comes once its acknowledgement is answered.
    ack = host.take("/wendle/connect/ack")
    ack.OnResponseCodeReceived(200)
    ack.OnResponseDataChunkReceived(b"{}")
    host.wait = ("on_notification", "T's manager")
    host.note("calls kobal")
    ack.OnResponseComplete(Status.SUCCESS)
    host.note("returned from kobal")


def between_calls(host, watches):
    watches["T's manager"] = host.build("T's manager")
    host.note("inside nothing")
    host.inside.set()
    assert host.release.wait(TIMEOUT)
    host.note("goes on")


def in_another_managers_execute(host, watches):
    watches["T's manager"] = host.build("T's manager")
    host.build("T's other manager", cycle=False)
    _, subscribe = host.requests.pop()  # the other manager's registration
    token_reply(subscribe, "tok:3/4")
    host.wait = ("Execute", "T's other manager")
    host.note("calls kobal")
    subscribe.OnResponseComplete(Status.SUCCESS)
    host.note("returned from kobal")


def collect(host, watches, t_host):
    """Thread U: its own manager held only in a cycle; once T waits, it
    collects, then lets T go on."""
    watches["U's manager"] = host.build("U's manager")
    assert t_host.inside.wait(TIMEOUT)
    host.note("collects")
    gc.collect()
    # Both managers were freed: what is left is their destruction.
    freed = watches["T's manager"]() is None and watches["U's manager"]() is None
    host.note("collected" + (" both" if freed else ""))
    t_host.release.set()


# (T's part, the story of the run: what each thread journals, in order; the
# destructions made by one collection come in no particular order)
ROWS = [
    (in_execute, [("T", "calls kobal"), ("T", "inside Execute"), ("U", "collects"),
                  {("U", "destroyed U's manager")}, ("U", "collected both"),
                  ("T", "Execute returns"), {("T", "destroyed T's manager")},
                  ("T", "returned from kobal")]),
    (in_notification, [("T", "calls kobal"), ("T", "inside on_notification"), ("U", "collects"),
                       {("U", "destroyed U's manager")}, ("U", "collected both"),
                       ("T", "on_notification returns"), {("T", "destroyed T's manager")},
                       ("T", "returned from kobal")]),
    (between_calls, [("T", "inside nothing"), ("U", "collects"),
                     {("U", "destroyed U's manager"), ("U", "destroyed T's manager")},
                     ("U", "collected both"), ("T", "goes on")]),
    (in_another_managers_execute,
     [("T", "calls kobal"), ("T", "inside Execute"), ("U", "collects"),
      {("U", "destroyed U's manager"), ("U", "destroyed T's manager")}, ("U", "collected both"),
      ("T", "Execute returns"), ("T", "returned from kobal")]),
]


def story(journal):
    """The journal with each run of destructions as one set."""
    told = []
    for entry in journal:
        if entry[1].startswith("destroyed"):
            if told and isinstance(told[-1], set):
                told[-1].add(entry)
                continue
            entry = {entry}
        told.append(entry)
    return told


@pytest.mark.parametrize("t_part, expected", ROWS, ids=[r[0].__name__ for r in ROWS])
def test_a_manager_whose_step_runs_on_another_thread_is_destroyed_there(t_part, expected):
    journal = []
    watches = {}
    failures = []
    t_host, u_host = Host(journal), Host(journal)

    def run(part, *args):
        def body():
            try:
                part(*args)
            except BaseException as e:  # reported by the main thread
                failures.append(e)
                t_host.inside.set()
                t_host.release.set()
        return body

    t = threading.Thread(target=run(t_part, t_host, watches), name="T")
    u = threading.Thread(target=run(collect, u_host, watches, t_host), name="U")
    t.start()
    u.start()
    u.join(TIMEOUT)
    t.join(TIMEOUT)
    assert not t.is_alive() and not u.is_alive()
    assert failures == []
    told = story(journal)
    t_host.kept.clear()
    assert told == expected

"""A host that ends its process without shutting kobal down: it runs the
manager on a daemon thread of its own, its service has gone away, and the
main thread returns while that thread is inside kobal, in a host call that
kobal made (the log line of a failed connection, a posted retry, a request).
The interpreter then finalizes and ends the daemon thread where it waits for
the interpreter lock again. The process must exit quietly, every time, also
when that call raised once before the thread is held in it.

Each case runs the host as a child process many times, several at once."""

import os
import subprocess
import sys
import time

import pytest

# The many runs that meet a rare timing are the plain pass's; with the
# sanitizers, which look at what each run does, a child costs several times
# as much, and fewer runs do.
RUNS = 8 if os.environ.get("KOBAL_SANITIZED") else 48
AT_ONCE = 8

def host(held_in, raise_first=False):
    """The child: a host whose service refuses every connection. With
    `raise_first`, the call in which the thread is held raises the first
    time, and the host goes on."""
    import json
    import threading

    from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
    from kobal.client.base.task_executor import TaskExecutor
    from kobal.client.common.http_client import HttpClient
    from kobal.client.common.metrics_delegate import MetricsDelegate
    from kobal.client.proto.status_proto import Status
    from kobal.invalidations.push_notification_manager import (
        PushNotificationManager, PushNotificationManagerOptions)
    from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

    inside = threading.Event()

    # The host call in which the daemon thread waits (without the interpreter
    # lock) when the main thread returns.
    raised = []

    def hold(name):
        # The thread waits here without the lock; the main thread returns.
        if name == held_in:
            if raise_first and not raised:
                raised.append(name)
                raise RuntimeError("host code raised in " + name)
            inside.set()
            time.sleep(0.05)

    def call(function, *args):
        # A host call into kobal: a raise comes out of it, and the host goes on.
        try:
            function(*args)
        except RuntimeError:
            pass

    class Provider(InstrumentationProvider):
        def Log(self, log_level, line):
            hold("Log")

    class Executor(TaskExecutor):
        def __init__(self):
            super().__init__()
            self.tasks = []

        def ScheduleWork(self, delay_ms, location, closure):
            self.tasks.append(closure)
            hold("ScheduleWork")

    class Client(HttpClient):
        def __init__(self):
            super().__init__()
            self.exchanges = []

        def Execute(self, request_context, delegate):
            self.exchanges.append((request_context.url, delegate))
            hold("Execute")

    class Network(NetworkDelegate):
        def IsOnline(self):
            return True

        def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
            hold("RecordBrascoHttpError")

        def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
            pass

        def ListenForNetworkStatusChange(self, callback):
            callback(True)

    def serve():
        provider, executor, client = Provider(), Executor(), Client()
        network, metrics = Network(), MetricsDelegate()
        Instrumentation.Initialize(provider)
        options = PushNotificationManagerOptions()
        options.exponential_backoff_start_ms = 1
        options.exponential_backoff_limit_ms = 1
        options.exponential_backoff_multiplier = 1
        manager = None
        while manager is None:
            # A raise comes out of the constructor too (its log lines).
            try:
                manager = PushNotificationManager(options, network, metrics, executor, client)
            except RuntimeError:
                pass
        call(manager.Start, TolmAuthData(), -1, lambda status, auth_data: None,
             lambda topic, change_log: None, lambda status: None)
        while True:
            # The registration succeeds; every connection is refused, every
            # other request fails in transport.
            while client.exchanges:
                url, delegate = client.exchanges.pop(0)
                if "/subscribe" in url:
                    call(delegate.OnResponseCodeReceived, 200)
                    call(delegate.OnResponseDataChunkReceived,
                         json.dumps({"token": "t"}).encode())
                    call(delegate.OnResponseComplete, Status.SUCCESS)
                elif "/bind" in url:
                    call(delegate.OnResponseCodeReceived, 503)
                    call(delegate.OnResponseComplete, Status.SUCCESS)
                else:
                    call(delegate.OnResponseComplete, Status.NETWORK_TRANSPORT_ERROR)
            tasks, executor.tasks = executor.tasks, []
            for task in tasks:
                call(task)

    threading.Thread(target=serve, daemon=True).start()
    if not inside.wait(30):
        sys.exit("the thread never reached " + held_in)
    # Ends without stopping the thread or dropping the manager.


def run_many(held_in, raise_first=False, runs=RUNS):
    """Runs the child `runs` times, AT_ONCE at a time; returns the failures
    as (exit status, stderr)."""
    failures = []
    pending = list(range(runs))
    running = []
    while pending or running:
        while pending and len(running) < AT_ONCE:
            pending.pop()
            running.append(subprocess.Popen([sys.executable, __file__, held_in]
                                            + (["raise"] if raise_first else []),
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=dict(os.environ)))
        child = running.pop(0)
        _, err = child.communicate(timeout=120)
        err = err.decode(errors="replace").strip()
        if child.returncode != 0 or err:
            failures.append((child.returncode, err[-2000:]))
    return failures


@pytest.mark.parametrize("raise_first", [False, True], ids=["", "raised-first"])
@pytest.mark.parametrize("held_in", [
    "Log", "Execute", "ScheduleWork", "RecordBrascoHttpError",
])
def test_a_host_that_exits_while_its_thread_is_inside_kobal_exits_quietly(held_in, raise_first):
    failures = run_many(held_in, raise_first)
    assert failures == [], "%d of %d runs failed; first: %r" % (len(failures), RUNS, failures[0])


if __name__ == "__main__":
    host(sys.argv[1], raise_first=sys.argv[2:] == ["raise"])

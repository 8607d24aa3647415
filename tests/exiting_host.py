"""The child of test_exit_without_shutdown.py: a host whose service refuses
every connection runs the manager on a daemon thread, and the main thread
returns while that thread is held in the named host call.

usage: exiting_host.py HELD_IN [raise]

It imports no test tooling but the budget of its one wait (children.py):
importing pytest took more than half of each run, and the suite starts
hundreds of runs."""

import sys
import time


def host(held_in, raise_first=False):
    """The child: a host whose service refuses every connection. With
    `raise_first`, the call in which the thread is held raises the first
    time, and the host goes on."""
    import json
    import threading

    from children import budget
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
    if not inside.wait(budget(30)):
        sys.exit("the thread never reached " + held_in)
    # Ends without stopping the thread or dropping the manager. The thread
    # holds no interpreter lock now, and makes no garbage for the collector
    # to free before the interpreter finalizes.
    SlowTeardown()


class SlowTeardown:
    """Garbage that takes a while to tear down, as a real application leaves
    behind. The interpreter collects it once it has begun to finalize; the
    held thread wakes meanwhile and is ended on its way back into the
    interpreter. Without it, the process could end before the thread wakes,
    and the thread would never be ended inside kobal."""

    def __init__(self):
        self.cycle = self  # only the collector frees it

    def __del__(self, sleep=time.sleep):
        sleep(0.2)


if __name__ == "__main__":
    host(sys.argv[1], raise_first=sys.argv[2:] == ["raise"])

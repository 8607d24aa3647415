"""Hosts that keep kobal objects into the interpreter's finalization.

A host may leave a kobal object where only the interpreter's own teardown
lets go of it: an audit hook, a codec search function, the main thread's
profile function, async generator hooks or context, sys.unraisablehook,
atexit, a daemon thread, a greenlet parked for good, a reference cycle. Its
destruction then comes while the interpreter finalizes, some of it after
the interpreter freed its dictionary of modules and the other objects kobal
caches pointers into. Nothing of a finalized interpreter may be read then:
the process exits with status 0 and writes nothing that names a crash.

Each row is a host run as a child process (this file run as a script). A
read of freed memory shows under AddressSanitizer; in the plain build the
child runs with PYTHONMALLOC=debug, which overwrites what the interpreter
frees, so that such a read goes visibly wrong there too.

A destruction then runs at once, without the boundary's machinery, even
while a call into kobal is suspended on the thread for good (a greenlet
parked inside it), whose boundary never comes."""

import os
import sys

import pytest

HERE = os.path.abspath(__file__)

# ---- The child's side -----------------------------------------------------------------


class Holding:
    """A host callable that keeps a kobal object and does nothing else."""

    def __init__(self, kept):
        self.kept = kept

    def __call__(self, *args, **kwargs):
        return None


def unraisablehook(kept):
    hook = Holding(kept)
    sys.unraisablehook = lambda report: (hook, sys.__unraisablehook__(report))


def audit_hook(kept):
    sys.addaudithook(Holding(kept))


def codec_search_function(kept):
    import codecs
    codecs.register(Holding(kept))


def profile_function(kept):
    sys.setprofile(Holding(kept))


def async_generator_hook(kept):
    sys.set_asyncgen_hooks(firstiter=Holding(kept))


def context_variable(kept):
    import contextvars
    contextvars.ContextVar("kept").set(kept)


def atexit_function(kept):
    import atexit
    atexit.register(Holding(kept))


def daemon_thread(kept):
    """A daemon thread that keeps it in its frame and its thread-local data,
    and waits for good."""
    import threading
    started, never = threading.Event(), threading.Event()
    local = threading.local()

    def run(kept):
        local.kept = kept
        started.set()
        never.wait()

    threading.Thread(target=run, args=(kept,), daemon=True).start()
    assert started.wait(60)
    KEEP.append(local)


def reference_cycle(kept):
    holding = Holding(kept)
    holding.cycle = holding


def greenlet_parked(kept):
    """A greenlet parked in host code for good, its frame keeping it."""
    import greenlet
    main = greenlet.getcurrent()

    def run(kept):
        main.switch()

    g = greenlet.greenlet(run)
    g.switch(kept)
    KEEP.append(g)


def greenlet_parked_inside_kobal(kept):
    """A greenlet parked for good inside a manager's Execute, its frame
    keeping it."""
    import greenlet
    from greenlet_shadow import clear_stack_shadow_on_switch
    clear_stack_shadow_on_switch()
    main = greenlet.getcurrent()
    manager = make_manager(lambda: main.switch())
    KEEP.append(manager)

    def run(kept):
        start(manager)

    g = greenlet.greenlet(run)
    g.switch(kept)
    assert not g.dead
    KEEP.append(g)


KEEP = []   # what a keeper keeps besides the object itself
KEEPERS = [unraisablehook, audit_hook, codec_search_function, profile_function,
           async_generator_hook, context_variable, atexit_function, daemon_thread,
           reference_cycle, greenlet_parked, greenlet_parked_inside_kobal]
NEEDS_GREENLET = [greenlet_parked, greenlet_parked_inside_kobal]


def make_manager(inside_execute=None):
    from host_parts import OnlineNetwork, options
    from kobal.client.base.task_executor import TaskExecutor
    from kobal.client.common.http_client import HttpClient
    from kobal.client.common.metrics_delegate import MetricsDelegate
    from kobal.invalidations.push_notification_manager import PushNotificationManager

    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            KEEP.append(closure)

    class Client(HttpClient):
        def Execute(self, request_context, delegate):
            KEEP.append(delegate)
            if inside_execute is not None:
                inside_execute()

    return PushNotificationManager(options(), OnlineNetwork(), MetricsDelegate(), Executor(),
                                   Client())


def start(manager):
    from kobal.invalidations.tolm import TolmAuthData
    manager.Start(TolmAuthData(), -1, lambda *_: None, lambda *_: None, lambda *_: None)


def make(kind):
    """The kobal object the host keeps."""
    from kobal.client.base.instrumentation import Instrumentation
    from kobal.client.common.http_delegate import HttpDelegate
    from host_parts import QuietProvider
    if kind == "InstrumentationProvider":
        class Provider(QuietProvider):
            pass
        provider = Provider()
        Instrumentation.Initialize(provider)
        return provider
    if kind == "HttpDelegate subclass":
        class Delegate(HttpDelegate):
            def OnResponseComplete(self, transport_status):
                pass
        return Delegate()
    if kind == "finalizer calling kobal":
        return CallsKobalWhenFreed()
    manager = make_manager()
    start(manager)
    return manager


class CallsKobalWhenFreed:
    """A host object whose finalizer makes bound calls into kobal: the
    calls' entry runs while the interpreter finalizes."""

    def __init__(self):
        # Found now: imports fail once the interpreter finalizes.
        from kobal.client.proto.status_proto import Status
        from kobal.invalidations.tolm import TolmAuthData
        self.calls = (TolmAuthData, Status.SUCCESS, Status.CANCELLED)

    def __del__(self):
        auth_data, success, cancelled = self.calls
        auth_data()
        if success == cancelled:
            os.write(2, b"Status.SUCCESS == Status.CANCELLED\n")


KINDS = ["InstrumentationProvider", "HttpDelegate subclass", "started manager",
         "finalizer calling kobal"]


def host(keeper, kind, greenlet):
    if greenlet == "greenlet imported":
        import greenlet  # noqa: F401
    else:
        assert "greenlet" not in sys.modules
    from kobal.invalidations.tolm import TolmAuthData
    kept = make(kind)
    # A bound call after the import: kobal has looked greenlet up.
    TolmAuthData()
    next(k for k in KEEPERS if k.__name__ == keeper)(kept)


def task_into_finalization(suspended):
    """A closure kobal handed the host, whose task logs as it is destroyed,
    kept into the interpreter's finalization by a module of its own. No
    provider is installed: the line goes straight to stderr, natively."""
    import types
    import kobal_test_hooks as hooks
    from kobal.client.base.task_executor import TaskExecutor

    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            KEEP.append(closure)

    hooks.post_task(Executor(), log_on_destroy=True)
    task = KEEP.pop()
    if suspended == "a greenlet parked inside kobal":
        greenlet_parked_inside_kobal(None)
    # Registered last, the module is cleared first as the interpreter
    # finalizes: before the parked greenlet is let go of (its kill would end
    # the suspended call).
    keeper = types.ModuleType("task_keeper")
    keeper.task = task
    sys.modules[keeper.__name__] = keeper


SUSPENDED = ["nothing", "a greenlet parked inside kobal"]
TASK_DESTROYED = "hooks.cc:98:~TaskState task destroyed"


# ---- The test's side -------------------------------------------------------------------

# What a crash writes: the sanitizers, the interpreter's fatal error
# handler, the C++ runtime, faulthandler.
CRASH_WORDS = ["AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error",
               "Fatal Python error", "Segmentation fault", "terminate called", "Aborted"]

ROWS = [(keeper.__name__, kind, greenlet)
        for keeper in KEEPERS for kind in KINDS
        for greenlet in ["greenlet imported"] + ([] if keeper in NEEDS_GREENLET
                                                 else ["greenlet not imported"])]


@pytest.mark.parametrize("keeper, kind, greenlet", ROWS, ids=["-".join(r) for r in ROWS])
def test_a_kobal_object_the_host_keeps_into_finalization_ends_quietly(keeper, kind, greenlet):
    from children import run_child
    from greenlet_shadow import sanitizer_env
    env = sanitizer_env(os.environ)
    if not env.get("KOBAL_SANITIZED"):
        env["PYTHONMALLOC"] = "debug"
    done = run_child([sys.executable, HERE, keeper, kind, greenlet], 30, env=env,
                     what="the host keeping a kobal object in its %s" % keeper)
    crashed = [word for word in CRASH_WORDS if word in done.stderr]
    assert done.returncode == 0 and not crashed, "exit status %s, %s:\n%s" % (
        done.returncode, crashed, done.stderr[-3000:])


@pytest.mark.parametrize("suspended", SUSPENDED)
def test_a_destruction_while_the_interpreter_finalizes_runs_at_once(suspended):
    from children import run_child
    from greenlet_shadow import sanitizer_env
    env = sanitizer_env(os.environ)
    if not env.get("KOBAL_SANITIZED"):
        env["PYTHONMALLOC"] = "debug"
    done = run_child([sys.executable, HERE, "task", suspended], 30, env=env,
                     what="the host keeping a task into finalization")
    crashed = [word for word in CRASH_WORDS if word in done.stderr]
    assert done.returncode == 0 and not crashed, "exit status %s, %s:\n%s" % (
        done.returncode, crashed, done.stderr[-3000:])
    assert done.stderr.count(TASK_DESTROYED) == 1, done.stderr[-3000:]


if __name__ == "__main__":
    if sys.argv[1] == "task":
        task_into_finalization(sys.argv[2])
    else:
        host(*sys.argv[1:])

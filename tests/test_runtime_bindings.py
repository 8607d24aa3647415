"""Locations, log levels, field and trace events, the task executor,
instrumentation, logging and the metrics delegate, driven from native code as
the runtime drives them: on the host's thread and on native threads."""

import sys
import threading

import pytest

import kobal_test_hooks as hooks
from children import run_child
from conftest import STRICT_UNRAISABLE, refcount_after
from host_parts import options
from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
from kobal.client.base.location import Location, LogLevel
from kobal.client.base.logging import Logger
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.http_delegate import HttpDelegate
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.field_event_proto import FieldEvent
from kobal.client.proto.trace_event_proto import TraceEvent
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import NetworkDelegate

pytestmark = STRICT_UNRAISABLE

THREADS = [False, True]  # on the host's thread / on a fresh native thread
PURE = 'Tried to call pure virtual function "{}"'


def native_thread_id(native_thread):
    return None if native_thread else threading.get_native_id()


# ---- LogLevel, FieldEvent, Location, TraceEvent -----------------------------------

def test_log_level_members_and_strict_equality():
    assert [(n, int(v)) for n, v in LogLevel.__members__.items()] == [
        ("kFine", 0), ("kInfo", 1), ("kError", 2), ("kNone", 3), ("kUnassigned", 4)]
    assert LogLevel.kError == LogLevel(2)
    assert not (LogLevel.kError == 2) and LogLevel.kError != 2
    assert not (LogLevel.kInfo == None) and LogLevel.kInfo != None  # noqa: E711
    assert int(LogLevel.kUnassigned) == 4 and hash(LogLevel.kUnassigned) == 4
    assert repr(LogLevel.kInfo) == "LogLevel.kInfo"
    assert repr(LogLevel(9)) == "LogLevel.???" and LogLevel(9).name == "???"
    restored = LogLevel.__new__(LogLevel)
    restored.__setstate__(LogLevel.kNone.__getstate__())
    assert restored == LogLevel.kNone
    with pytest.raises(TypeError):
        LogLevel.kFine < LogLevel.kInfo
    with pytest.raises(TypeError):
        LogLevel(1.0)


def test_field_event_has_no_members_and_compares_with_integers():
    assert FieldEvent.__members__ == {}
    assert FieldEvent(7) == 7 and FieldEvent(7) == FieldEvent(7) and FieldEvent(7) != 8
    assert not (FieldEvent(7) == None) and FieldEvent(7) != None  # noqa: E711
    assert int(FieldEvent(2**31 - 1)) == 2**31 - 1
    assert repr(FieldEvent(7)) == "FieldEvent.???"
    assert FieldEvent.__doc__.startswith(
        "Supported kobal timing events (timing metrics) used by kobal to report application "
        "metrics to the application.")
    with pytest.raises(TypeError):
        FieldEvent(7) < FieldEvent(8)
    with pytest.raises(TypeError):
        FieldEvent(2.0)


def test_trace_event_is_opaque():
    with pytest.raises(TypeError):
        TraceEvent()
    assert [n for n in dir(TraceEvent) if not n.startswith("_")] == []


# ---- TaskExecutor -------------------------------------------------------------------

class RecordingExecutor(TaskExecutor):
    def __init__(self):
        super().__init__()
        self.posts = []

    def ScheduleWork(self, delay_ms, location, closure):
        self.posts.append((delay_ms, location, closure, threading.get_native_id()))


@pytest.mark.parametrize("native_thread", THREADS)
def test_native_posts_reach_the_host_override(native_thread):
    executor = RecordingExecutor()
    probe = hooks.post_task(executor, 25, native_thread=native_thread)
    [(delay, location, closure, thread)] = executor.posts
    assert (thread == threading.get_native_id()) != native_thread
    assert type(delay) is int and delay == 25
    assert isinstance(location, Location)
    assert location.ToString().startswith("kobal_test_hooks.cc:")
    assert location.ToString().endswith(":PostProbeTask")
    assert probe.runs == 0
    # Calling the callable runs the task, once per call, on the calling thread.
    assert closure() is None
    assert probe.runs == 1
    closure()
    assert probe.runs == 2
    # The host's Location is its own copy.
    text = location.ToString()
    hooks.post_task(executor, 0)
    assert location.ToString() == text
    del closure
    executor.posts.clear()
    assert probe.destroyed


def test_a_dropped_closure_never_runs_and_releases_its_task():
    executor = RecordingExecutor()
    probe = hooks.post_task(executor)
    assert not probe.destroyed
    executor.posts.clear()
    assert probe.destroyed and probe.runs == 0


def test_a_dropped_closure_never_throws_from_its_task_destructor(unraisable):
    # The task logs when destroyed and the host's Log raises: dropping the
    # callable must report that, not throw it out of a deallocation.
    class RaisingLog(InstrumentationProvider):
        def Log(self, level, line):
            raise Boom(line)

    provider = RaisingLog()
    Instrumentation.Initialize(provider)
    executor = RecordingExecutor()
    try:
        with unraisable.capture() as reports:
            probe = hooks.post_task(executor, log_on_destroy=True)
            executor.posts.clear()
    finally:
        Instrumentation.Cleanup()
    assert probe.destroyed
    assert [(r[0], r[2]) for r in reports] == [(Boom, "InstrumentationProvider::Log")]
    assert "~TaskState task destroyed" in reports[0][1]


@pytest.mark.parametrize("native_thread", THREADS)
def test_executor_without_override(native_thread, unraisable):
    text = PURE.format("TaskExecutor::ScheduleWork")
    with unraisable.capture() as reports:
        if native_thread:
            probe = hooks.post_task(TaskExecutor(), native_thread=True)
        else:
            with pytest.raises(RuntimeError, match=f"^{text}$"):
                hooks.post_task(TaskExecutor())
    if native_thread:
        # Nobody on that thread could receive the error: reported, and the
        # task is dropped.
        assert reports == [(RuntimeError, text, "TaskExecutor::ScheduleWork")]
        assert probe.destroyed and probe.runs == 0
    else:
        assert reports == []


class Boom(Exception):
    pass


class RaisingExecutor(TaskExecutor):
    def ScheduleWork(self, delay_ms, location, closure):
        raise Boom("no room")


@pytest.mark.parametrize("native_thread", THREADS)
def test_a_raising_override(native_thread, unraisable):
    with unraisable.capture() as reports:
        if native_thread:
            hooks.post_task(RaisingExecutor(), native_thread=True)
        else:
            # The host's own exception comes back out of the call that led to it.
            with pytest.raises(Boom, match="no room"):
                hooks.post_task(RaisingExecutor())
    assert reports == ([(Boom, "no room", "TaskExecutor::ScheduleWork")] if native_thread else [])


# The script of a child with greenlet imported: kobal's closure of a task
# that the host's executor could not take (it has no ScheduleWork) is
# destroyed on the native thread that posted it, which holds no lock then.
# Nothing of the interpreter may be asked there, greenlet least of all.
GREENLET_CHILD = """
import sys
import greenlet
import kobal_test_hooks as hooks
from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
from kobal.client.base.task_executor import TaskExecutor
from kobal.invalidations.tolm import TolmAuthData

class Lines(InstrumentationProvider):
    def Log(self, level, line):
        print("line", line.split(b" ", 2)[-1].decode(), flush=True)

provider = Lines()
Instrumentation.Initialize(provider)
TolmAuthData()   # a bound call since the import: kobal has found greenlet
sys.unraisablehook = lambda report: print("report", report.exc_value, flush=True)
log_on_destroy, caller = sys.argv[1] == "True", sys.argv[2]

def post():
    return hooks.post_task(TaskExecutor(), native_thread=True, log_on_destroy=log_on_destroy)

probe = post() if caller == "main greenlet" else greenlet.greenlet(post).switch()
print("destroyed", probe.destroyed, "runs", probe.runs, flush=True)
"""


@pytest.mark.parametrize("caller", ["main greenlet", "another greenlet"])
@pytest.mark.parametrize("log_on_destroy", [False, True], ids=["quiet task", "logging task"])
def test_a_task_dropped_on_a_native_thread_with_greenlet_imported(log_on_destroy, caller):
    done = run_child([sys.executable, "-c", GREENLET_CHILD, str(log_on_destroy), caller], 30)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == (
        ["report " + PURE.format("TaskExecutor::ScheduleWork")]
        + (["line task destroyed"] if log_on_destroy else [])
        + ["destroyed True runs 0"])


def test_schedule_work_called_by_the_host():
    executor = RecordingExecutor()
    hooks.post_task(executor)
    location = executor.posts[0][1]
    calls = []
    # From outside the override, the bound method reaches it through native code.
    TaskExecutor.ScheduleWork(executor, 3, location, lambda: calls.append(1))
    delay, _, closure, _ = executor.posts[1]
    assert delay == 3
    closure()
    assert calls == [1]
    # None is a task that does nothing, not a failure when it comes to run.
    TaskExecutor.ScheduleWork(executor, 0, location, None)
    assert executor.posts[2][2]() is None

    plain = TaskExecutor()
    with pytest.raises(RuntimeError, match=PURE.format("TaskExecutor::ScheduleWork")):
        plain.ScheduleWork(0, location, lambda: None)
    for bad in [(1.5, location, None), (-1, location, None), (1, "here", None),
                (1, location, 5)]:
        with pytest.raises(TypeError):
            plain.ScheduleWork(*bad)
    with pytest.raises(TypeError, match="^location must be Location, not None$"):
        plain.ScheduleWork(1, None, None)


def test_closures_and_host_callables_are_released():
    executor = RecordingExecutor()
    hooks.post_task(executor)
    location = executor.posts[0][1]
    task = lambda: None  # noqa: E731

    def post_and_drop():
        TaskExecutor.ScheduleWork(executor, 0, location, task)
        executor.posts[-1][2]()
        executor.posts.pop()

    assert refcount_after(post_and_drop, task) == 0
    assert refcount_after(lambda: hooks.post_task(executor) and executor.posts.pop(),
                          executor) == 0


# ---- Instrumentation and logging ---------------------------------------------------

class LogOnly(InstrumentationProvider):
    def __init__(self):
        super().__init__()
        self.lines = []

    def Log(self, level, line):
        self.lines.append((level, line, threading.get_native_id()))


class FullProvider(LogOnly):
    def __init__(self):
        super().__init__()
        self.events = []

    def RecordTraceEvent(self, event):
        self.events.append(("trace", event))

    def BeginFieldEvent(self, event, id):
        self.events.append(("begin", event, id))

    def EndFieldEvent(self, event, cancelled, id):
        self.events.append(("end", event, cancelled, id))


@pytest.fixture
def provider():
    provider = LogOnly()
    Instrumentation.Initialize(provider)
    Logger.SetSeverity(LogLevel.kFine)
    yield provider
    Logger.SetSeverity(LogLevel.kInfo)
    Instrumentation.Cleanup()


@pytest.mark.parametrize("native_thread", THREADS)
def test_log_lines_reach_the_provider(provider, native_thread):
    assert hooks.log(LogLevel.kInfo, b"hello \xff world", native_thread=native_thread)
    [(level, line, thread)] = provider.lines
    assert level == LogLevel.kInfo and type(level) is LogLevel
    # Log lines are byte strings, whatever they hold, without a newline.
    assert type(line) is bytes
    assert line.endswith(b"hooks.cc:42:LogFromNative hello \xff world")
    assert line.startswith(b"[%d] " % thread)
    assert (thread == threading.get_native_id()) != native_thread


def test_log_lines_are_redacted(provider):
    hooks.log(LogLevel.kError, b"GET /x?access_token=s3cr3t&y=1")
    assert provider.lines[0][1].endswith(b"/x?access_token=<Redac&y=1")


def test_provider_log_called_by_the_host(provider):
    InstrumentationProvider.Log(provider, LogLevel.kError, b"direct")
    assert provider.lines[-1][:2] == (LogLevel.kError, b"direct")
    with pytest.raises(TypeError):
        InstrumentationProvider.Log(provider, LogLevel.kError, "text is refused")
    with pytest.raises(TypeError):
        InstrumentationProvider.Log(provider, 1, b"plain number")


def test_a_provider_calling_its_base_log_does_not_recurse():
    class Recursing(InstrumentationProvider):
        def Log(self, level, line):
            InstrumentationProvider.Log(self, level, line)

    recursing = Recursing()
    Instrumentation.Initialize(recursing)
    try:
        with pytest.raises(RuntimeError, match=PURE.format("InstrumentationProvider::Log")):
            hooks.log(LogLevel.kError, b"x")
    finally:
        Instrumentation.Cleanup()


@pytest.mark.parametrize("native_thread", THREADS)
def test_a_provider_without_log(native_thread, unraisable):
    bare = InstrumentationProvider()
    Instrumentation.Initialize(bare)
    try:
        with unraisable.capture() as reports:
            if native_thread:
                assert hooks.log(LogLevel.kError, b"lost", native_thread=True)
            else:
                with pytest.raises(RuntimeError, match=PURE.format("InstrumentationProvider::Log")):
                    hooks.log(LogLevel.kError, b"lost")
    finally:
        Instrumentation.Cleanup()
    expected = [(RuntimeError, PURE.format("InstrumentationProvider::Log"),
                 "InstrumentationProvider::Log")]
    assert reports == (expected if native_thread else [])


def test_a_raising_log_on_a_native_thread_is_reported(unraisable):
    class Raising(InstrumentationProvider):
        def Log(self, level, line):
            raise Boom(line)

    raising = Raising()
    Instrumentation.Initialize(raising)
    try:
        with unraisable.capture() as reports:
            # Logging goes on: the native call returns normally.
            assert hooks.log(LogLevel.kError, b"one", native_thread=True)
            assert hooks.log(LogLevel.kError, b"two", native_thread=True)
        with pytest.raises(Boom):
            hooks.log(LogLevel.kError, b"three")
    finally:
        Instrumentation.Cleanup()
    assert [r[0] for r in reports] == [Boom, Boom]
    assert "LogFromNative two" in reports[1][1]


def test_a_released_provider_leaves_lines_to_standard_error(capfd):
    provider = LogOnly()
    Instrumentation.Initialize(provider)
    del provider  # the logger holds it weakly
    hooks.log(LogLevel.kError, b"to stderr")
    assert "hooks.cc:42:LogFromNative to stderr" in capfd.readouterr().err


def test_set_severity_applies_to_new_call_sites(provider):
    Logger.SetSeverity(LogLevel.kError)
    assert not hooks.log(LogLevel.kInfo, b"quiet")
    assert hooks.log(LogLevel.kError, b"loud")
    assert [line for _, line, _ in provider.lines][-1].endswith(b"loud")
    assert all(not line.endswith(b"quiet") for _, line, _ in provider.lines)
    with pytest.raises(TypeError):
        Logger.SetSeverity(2)


def test_cleanup_deletes_the_logger():
    script = (
        "import kobal, kobal_test_hooks as hooks\n"
        "from kobal.client.base.instrumentation import Instrumentation\n"
        "from kobal.client.base.location import LogLevel\n"
        "Instrumentation.Cleanup()\n"
        "hooks.log(LogLevel.kError, b'the line')\n")
    result = run_child([sys.executable, "-c", script], 30)
    assert result.returncode == 0, result.stderr
    assert "WARNING: Kobal logger is being used after Cleanup!\n" in result.stderr
    assert "the line" not in result.stderr


@pytest.mark.parametrize("native_thread", THREADS)
def test_trace_and_field_events_reach_the_provider(native_thread):
    provider = FullProvider()
    hooks.record_trace_event(provider, "step", native_thread=native_thread)
    hooks.field_event(provider, True, 22, False, 2**64 - 1, native_thread=native_thread)
    hooks.field_event(provider, False, 22, True, 7, native_thread=native_thread)
    [trace, begin, end] = provider.events
    assert trace[0] == "trace" and type(trace[1]) is TraceEvent
    assert begin == ("begin", FieldEvent(22), 2**64 - 1) and type(begin[1]) is FieldEvent
    assert end == ("end", 22, True, 7) and type(end[2]) is bool
    # Called by the host, the bound methods reach the same overrides.
    InstrumentationProvider.RecordTraceEvent(provider, trace[1])
    InstrumentationProvider.BeginFieldEvent(provider, FieldEvent(3), 1)
    InstrumentationProvider.EndFieldEvent(provider, FieldEvent(3), False, 1)
    assert [e[0] for e in provider.events[3:]] == ["trace", "begin", "end"]
    with pytest.raises(TypeError):
        InstrumentationProvider.BeginFieldEvent(provider, 3, 1)
    with pytest.raises(TypeError, match="^event must be TraceEvent, not None$"):
        InstrumentationProvider.RecordTraceEvent(provider, None)


@pytest.mark.parametrize("call, operation", [
    (lambda p: hooks.record_trace_event(p, "x"), "RecordTraceEvent"),
    (lambda p: hooks.field_event(p, True, 1, False, 1), "BeginFieldEvent"),
    (lambda p: hooks.field_event(p, False, 1, False, 1), "EndFieldEvent"),
])
def test_provider_operations_without_override(call, operation):
    with pytest.raises(RuntimeError, match=PURE.format(f"InstrumentationProvider::{operation}")):
        call(LogOnly())


def test_log_does_not_leak():
    provider = LogOnly()
    Instrumentation.Initialize(provider)
    Logger.SetSeverity(LogLevel.kFine)
    try:
        def log_and_forget():
            hooks.log(LogLevel.kInfo, b"x")
            provider.lines.clear()
        assert refcount_after(log_and_forget, LogLevel.kInfo) == 0
        assert refcount_after(log_and_forget, provider) == 0
    finally:
        Logger.SetSeverity(LogLevel.kInfo)
        Instrumentation.Cleanup()


# ---- MetricsDelegate ---------------------------------------------------------------

class Recorder(InstrumentationProvider):
    """Puts log lines into a shared journal."""

    def __init__(self, journal):
        super().__init__()
        self.journal = journal

    def Log(self, level, line):
        self.journal.append(("log", line.split(b" ", 2)[-1]))


@pytest.fixture
def journal():
    journal = []
    recorder = Recorder(journal)
    Instrumentation.Initialize(recorder)
    yield journal
    Instrumentation.Cleanup()


class IdOnly(MetricsDelegate):
    def __init__(self, journal):
        super().__init__()
        self.journal = journal

    def RecordAssertionId(self, id):
        self.journal.append(("id", id, threading.get_native_id()))


def test_a_plain_delegate_ignores_failed_checks(journal):
    delegate = MetricsDelegate()
    hooks.fail_assertion(delegate, 5)
    hooks.record_assertion(delegate)
    assert journal == [("log", b"Assertion failed: hook_condition")]
    with pytest.raises(AttributeError):
        delegate.RecordAssertionId
    with pytest.raises(TypeError):
        MetricsDelegate(1)


@pytest.mark.parametrize("native_thread", THREADS)
def test_failed_checks_reach_the_host_before_their_line(journal, native_thread):
    delegate = IdOnly(journal)
    hooks.fail_assertion(delegate, 0x80000001, native_thread=native_thread)
    [(kind, id, thread), line] = journal
    assert (kind, id) == ("id", 2147483649)  # never negative
    assert line == ("log", b"Assertion failed: hook_condition")
    assert (thread == threading.get_native_id()) != native_thread


@pytest.mark.parametrize("native_thread", THREADS)
def test_a_raising_assertion_override(journal, native_thread, unraisable):
    class Raising(MetricsDelegate):
        def RecordAssertionId(self, id):
            raise Boom(str(id))

    with unraisable.capture() as reports:
        if native_thread:
            hooks.fail_assertion(Raising(), 9, native_thread=True)
        else:
            with pytest.raises(Boom, match="^9$"):
                hooks.fail_assertion(Raising(), 9)
    # The check goes on to log its line; the error is raised by the host's
    # call, or reported without one.
    assert journal == [("log", b"Assertion failed: hook_condition")]
    if native_thread:
        assert reports == [(Boom, "9", "MetricsDelegate::RecordAssertionId")]
    else:
        assert reports == []


def test_record_assertion_override_and_base_call():
    class Locations(MetricsDelegate):
        def __init__(self):
            super().__init__()
            self.locations = []

        def RecordAssertion(self, location):
            self.locations.append(location.ToString())
            MetricsDelegate.RecordAssertion(self, location)  # the native default, once

    delegate = Locations()
    hooks.record_assertion(delegate)
    hooks.record_assertion(delegate, native_thread=True)
    assert delegate.locations == ["hooks.cc:7:DriveFromNative"] * 2
    # Called by the host from outside, the bound method reaches the override.
    with pytest.raises(TypeError, match="^location must be Location, not None$"):
        MetricsDelegate.RecordAssertion(delegate, None)
    with pytest.raises(TypeError):
        MetricsDelegate().RecordAssertion("hooks.cc:7")
    assert refcount_after(lambda: hooks.record_assertion(delegate), delegate) == 0


# ---- Reports between steps ----------------------------------------------------------

class Chaining(InstrumentationProvider):
    """Reports again, through a call into kobal, from inside each report: a
    log line makes a trace event, whose handler logs. (A handler of a log line
    that logged itself would meet the pure-call rule.)"""

    def __init__(self, depth):
        super().__init__()
        self.depth = depth
        self.lines = []

    def Log(self, log_level, line):
        self.lines.append(line)
        if len(self.lines) < self.depth:
            hooks.record_trace_event(self, "again")

    def RecordTraceEvent(self, event):
        self.lines.append("trace")
        if len(self.lines) < self.depth:
            hooks.log(LogLevel.kError, b"again")


@pytest.mark.parametrize("depth,delivered", [(3, 3), (20, 8)])
def test_a_chain_of_reports_made_by_report_handlers_ends(depth, delivered, unraisable):
    # The first line comes as the hook returns, and each handler's report
    # joins the queue; one made 8 handlers deep is dropped with a report, so
    # that handlers that always report again cannot loop for ever.
    provider = Chaining(depth)
    Instrumentation.Initialize(provider)
    try:
        with unraisable.capture() as reports:
            hooks.log(LogLevel.kError, b"first")
    finally:
        Instrumentation.Cleanup()
    assert len(provider.lines) == delivered
    assert [kind for kind, _, _ in reports] == ([RuntimeError] if depth > delivered else [])


def test_reports_come_when_the_outermost_call_returns_in_order(journal):
    # A log line made inside a host call (here: a scheduled closure that runs
    # a nested call into kobal) waits for the outermost call to return.
    seen = []

    class Executor(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, closure):
            hooks.log(LogLevel.kError, b"inner")  # an inner call: not delivered here
            seen.append(list(journal))

    hooks.post_task(Executor())
    assert seen == [[]]
    assert journal == [("log", b"inner")]


# ---- The end of a call that fails ------------------------------------------------------
#
# Host code that runs inside a bound call (an argument's conversion, a
# call-out) logs through a nested call into kobal: the line waits for the end
# of the outer call, which then fails.

INSIDE = []   # one entry for each line logged inside the outer call


def log_inside():
    INSIDE.append(None)
    hooks.log(LogLevel.kError, b"logged inside the call")


class LoggingNumber:
    """An argument whose conversion to a number logs; without a value the
    conversion fails."""

    def __init__(self, value=None):
        self.value = value

    def __index__(self):
        log_inside()
        if self.value is None:
            raise TypeError("not a number")
        return self.value


class LoggingNetwork(NetworkDelegate):
    def IsOnline(self):
        log_inside()
        raise Boom("offline")


# (how the call fails, the call, the error it raises, what that says)
FAILING_CALLS = [
    ("the binding library refuses its arguments", lambda: LogLevel(LoggingNumber()), TypeError,
     "incompatible constructor arguments"),
    ("kobal refuses an argument",
     lambda: TaskExecutor.ScheduleWork(TaskExecutor(), LoggingNumber(5), None, None),
     TypeError, "^location must be Location, not None$"),
    ("the host's call-out raised and the call stops there",
     lambda: PushNotificationManager(options(), LoggingNetwork(), MetricsDelegate(),
                                     TaskExecutor(), HttpClient()),
     Boom, "^offline$"),
]


@pytest.mark.parametrize("call, error, says", [c[1:] for c in FAILING_CALLS],
                         ids=[c[0] for c in FAILING_CALLS])
def test_a_failing_call_raises_its_own_error_and_delivers_what_waited(journal, call, error, says):
    INSIDE.clear()
    with pytest.raises(error, match=says):
        call()
    assert INSIDE, "nothing was logged inside the call"
    assert journal == [("log", b"logged inside the call")] * len(INSIDE)


class RaisingLog(InstrumentationProvider):
    def Log(self, level, line):
        raise Boom(line)


class RaisingIsOnline(HttpDelegate):
    def IsOnline(self):
        raise Boom("asked")


def log_to(provider):
    Instrumentation.Initialize(provider)
    try:
        return hooks.log(LogLevel.kError, b"x")
    finally:
        Instrumentation.Cleanup()


# (what raises at the end of a call that returned True) -> (the call, what
# it raises): the host's own error, or one of kobal's.
ENDS_THAT_RAISE = {
    "a report delivered at its end": (lambda: log_to(RaisingLog()), Boom),
    "a report without a handler": (lambda: log_to(InstrumentationProvider()), RuntimeError),
    "a call-out made during it": (lambda: hooks.is_online(RaisingIsOnline()), Boom),
}


@pytest.mark.parametrize("call, error", ENDS_THAT_RAISE.values(), ids=ENDS_THAT_RAISE.keys())
def test_a_call_whose_end_raises_lets_go_of_what_it_returned(call, error):
    def call_and_catch():
        try:
            call()
        except error:
            return
        raise AssertionError("the end of the call did not raise")

    # What the call returned (True) goes with the call.
    assert refcount_after(call_and_catch, True, repeat=50) == 0

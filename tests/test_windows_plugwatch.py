"""windows.plugwatch against the in-memory platform and stand-ins of the host."""

import copy
import gc
import logging
import os
import pickle
import shutil
import struct
import sys
import textwrap
import threading
import time
import weakref
from unittest.mock import ANY

import pytest

from children import budget, run_child, where
from conftest import native_testhost_dirs, refcount_after, write_host_files

HOST_FILES = {
    "common/fatal_exceptions.py": """
        class FatalError(Exception):
            pass
        JUDGED = []
        def IsFatal(value):
            JUDGED.append(value)
            return isinstance(value, FatalError)
    """,
    "common/sync_client_thread.py": """
        import threading
        INITS = []
        class SyncClientThread(object):
            def __init__(self, name, *args, **kwargs):
                INITS.append((self, name, args, kwargs))
                self._stopping = threading.Event()
                self.name = name
                self.outcome = None
                self.linger = None  # an event the thread waits for after Run
            def Start(self):
                def body():
                    try:
                        self.outcome = ("returned", self.Run())
                    except BaseException as e:
                        self.outcome = ("raised", e)
                    if self.linger is not None:
                        self.linger.wait(10)
                self._thread = threading.Thread(target=body, name=self.name, daemon=True)
                self._thread.start()
            def Join(self, timeout=10):
                self._thread.join(timeout)
                return not self._thread.is_alive()
            def Stop(self):
                self._stopping.set()
            def ShouldStop(self):
                return self._stopping.is_set()
    """,
    "common/volume_handler.py": """
        class _Event(object):
            def __init__(self, driveletter):
                self.driveletter = driveletter
            def __eq__(self, other):
                return type(self) is type(other) and self.driveletter == other.driveletter
            def __repr__(self):
                return "%s(%r)" % (type(self).__name__, self.driveletter)
        class MountEvent(_Event):
            pass
        class UnmountEvent(_Event):
            pass
    """,
}

ARRIVAL, QUERY_REMOVE, REMOVE_COMPLETE, NODES_CHANGED = 0x8000, 0x8001, 0x8004, 0x0007
VOLUME, INTERFACE = 2, 5
WM_USER = 0x0400
VOLUME_INTERFACE_GUID = "53F5630D-B6BF-11D0-94F2-00A0C91EFB8B"


def write_host(root, skip=()):
    write_host_files(root, HOST_FILES, skip)


@pytest.fixture(scope="session")
def host_dir(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("host"))
    write_host(root)
    sys.path[:0] = [root] + native_testhost_dirs()
    return root


@pytest.fixture(scope="session")
def mod(host_dir):
    import windows.plugwatch
    return windows.plugwatch


@pytest.fixture
def wp(mod):
    import winplatform_control
    import windows.winwrap
    gc.collect()  # drop windows of earlier tests
    winplatform_control.reset_volumes()
    windows.winwrap.set_decline(False)
    del windows.winwrap.calls[:]
    yield winplatform_control
    gc.collect()
    winplatform_control.reset_volumes()


@pytest.fixture
def log(caplog, mod):
    caplog.set_level(logging.DEBUG, logger="plugwatch")

    def lines(level=None):
        return [(r.levelname, r.msg, r.args) for r in caplog.records
                if r.name == "plugwatch" and (level is None or r.levelname == level)]
    lines.records = lambda: [r for r in caplog.records if r.name == "plugwatch"]
    lines.clear = caplog.clear
    return lines


def calls(wp, *names):
    return [c for c in wp.calls() if c[0] in names]


class Recorder:
    def __init__(self, fail=None):
        self.got = []
        self.fail = fail

    def __call__(self, *args):
        self.got.append(args)
        if self.fail is not None:
            raise self.fail() if isinstance(self.fail, type) else self.fail


def window_of(wp, before):
    [hwnd] = [w for w in wp.windows() if w not in before]
    return hwnd


@pytest.fixture
def configured(wp, mod):
    """A state configured on this thread: events reach it synchronously."""
    before = wp.windows()
    state = mod.PlugwatchState()
    arrive, remove, stop = Recorder(), Recorder(), Recorder()
    state.Configure(arrive, remove, stop)
    hwnd = window_of(wp, before)
    wp.clear_calls()
    yield state, hwnd, arrive, remove, stop
    del state


def send(wp, hwnd, event, mask, device_type=VOLUME):
    return wp.send_device_change(hwnd, event, device_type, mask)


# --- Module --------------------------------------------------------------------------

def test_module_attributes(mod):
    from common import sync_client_thread
    assert mod.__name__ == "windows.plugwatch"
    assert mod.LOGGER is logging.getLogger("plugwatch")
    for name in ("logging", "sys", "fatal_exceptions", "sync_client_thread", "volume_handler"):
        assert hasattr(mod, name), name
    assert mod.PlugwatchState.__name__ == "PlugwatchState"
    assert mod.PlugwatchState.__module__ == "windows.plugwatch"
    assert mod.PlugwatchState.__doc__.startswith(
        "Manages the lifecycle of our window instance and related things.\n\n  Attributes:\n")
    assert mod.PlugwatchState.Configure.__doc__.startswith(
        "Creates the window, notification handle, and sets callbacks.\n")
    assert mod._RegisterPlugwatchWindowClass.__doc__ == (
        "Registers the plugwatch window class for use, if not already.")
    assert mod.Plugwatch.__bases__ == (sync_client_thread.SyncClientThread,)
    assert mod.Plugwatch.__module__ == "windows.plugwatch"
    assert mod.Plugwatch.__doc__.startswith(
        "Runs the event loop necessary to receive device events.\n\n")
    assert type(mod.Plugwatch) is type(sync_client_thread.SyncClientThread)


def test_state_object_basics(mod):
    state = mod.PlugwatchState(1, 2, extra=3)  # arguments are ignored
    for dump in (lambda: pickle.dumps(state), lambda: copy.copy(state),
                 lambda: state.__setstate__(None)):
        with pytest.raises(TypeError) as e:
            dump()
        assert str(e.value) == ("self.dll_window,self.notify_handle cannot be converted to a "
                                "Python object for pickling")

    class Sub(mod.PlugwatchState):
        pass
    assert isinstance(Sub(), mod.PlugwatchState)
    with pytest.raises(TypeError):
        state.Configure(1, 2)


def test_unconfigured_state_makes_no_platform_calls(wp, mod):
    state = mod.PlugwatchState()
    del state
    gc.collect()
    assert wp.calls() == []


# --- Window class and Configure -------------------------------------------------------

def test_register_window_class(wp, mod):
    assert mod._RegisterPlugwatchWindowClass() is None
    assert mod._RegisterPlugwatchWindowClass() is None  # already registered: fine
    assert wp.class_registered("VessaPlugwatch")
    import windows.winwrap
    assert windows.winwrap.calls == []


def test_register_window_class_failure(wp, mod):
    wp.fail("RegisterClassExW", 8, times=1)
    with pytest.raises(OSError) as e:
        mod._RegisterPlugwatchWindowClass()
    assert e.value.errno == 8 and e.value.strerror == "Error registering plugwatch class"
    import windows.winwrap
    assert windows.winwrap.calls == [(0, 2, 8, "Error registering plugwatch class")]


def test_configure_sets_up_window(wp, mod, configured):
    state, hwnd, arrive, remove, stop = configured
    for name, obj in (("ARRIVE_CALLBACK", arrive), ("REMOVE_CALLBACK", remove),
                      ("STOP_CALLBACK", stop)):
        assert wp.window_prop(hwnd, name) == id(obj)
    assert (hwnd, VOLUME_INTERFACE_GUID) in [n[:2] for n in wp.notifications()]


def test_configure_uses_current_register_function(wp, mod, monkeypatch):
    def boom():
        raise RuntimeError("no class")
    monkeypatch.setattr(mod, "_RegisterPlugwatchWindowClass", boom)
    with pytest.raises(RuntimeError, match="no class"):
        mod.PlugwatchState().Configure(Recorder(), Recorder(), Recorder())
    assert calls(wp, "CreateWindowExW") == []


@pytest.mark.parametrize("function,match,props_set", [
    ("CreateWindowExW", "", 0),
    ("SetPropW", "ARRIVE_CALLBACK", 0),
    ("SetPropW", "REMOVE_CALLBACK", 1),
    ("SetPropW", "STOP_CALLBACK", 2),
    ("RegisterDeviceNotificationW", "", 3),
])
def test_configure_failures(wp, mod, function, match, props_set):
    import windows.winwrap
    mod._RegisterPlugwatchWindowClass()
    before = wp.windows()
    wp.fail(function, 1455, match=match)
    state = mod.PlugwatchState()
    with pytest.raises(OSError) as e:
        state.Configure(Recorder(), Recorder(), Recorder())
    assert e.value.errno == 1455
    assert windows.winwrap.calls == [(0, 0, 1455, None)]
    assert len(calls(wp, "SetPropW")) == min(props_set + 1, 3) * (function != "CreateWindowExW")
    new = [w for w in wp.windows() if w not in before]
    assert len(new) == (0 if function == "CreateWindowExW" else 1)
    del state
    gc.collect()
    assert [w for w in wp.windows() if w not in before] == []  # released with the object


def test_configure_goes_on_when_service_declines(wp, mod):
    import windows.winwrap
    mod._RegisterPlugwatchWindowClass()
    windows.winwrap.set_decline(True)
    try:
        wp.fail("SetPropW", 1455, match="REMOVE_CALLBACK")
        state = mod.PlugwatchState()
        assert state.Configure(Recorder(), Recorder(), Recorder()) is None
        assert len(calls(wp, "SetPropW")) == 3
        assert len(calls(wp, "RegisterDeviceNotificationW")) == 1
    finally:
        windows.winwrap.set_decline(False)


def test_second_configure_is_refused(wp, mod):
    """The window holds the callables unowned: replacing them would leave the
    first window calling freed objects."""
    before = wp.windows()
    state = mod.PlugwatchState()
    got = []
    state.Configure(lambda path: got.append(("first", path)), lambda path: None, lambda: None)
    hwnd = window_of(wp, before)
    with pytest.raises(RuntimeError) as e:
        state.Configure(lambda path: got.append(("second", path)), lambda path: None,
                        lambda: None)
    assert str(e.value) == ("PlugwatchState is already configured; "
                            "create a new one to configure again")
    gc.collect()
    assert [w for w in wp.windows() if w not in before] == [hwnd]
    assert send(wp, hwnd, ARRIVAL, 0x10) == 1
    assert got == [("first", b"E:\\")]


def test_configure_again_after_failure_before_window(wp, mod):
    mod._RegisterPlugwatchWindowClass()
    before = wp.windows()
    wp.fail("CreateWindowExW", 1455, times=1)
    state = mod.PlugwatchState()
    with pytest.raises(OSError):
        state.Configure(Recorder(), Recorder(), Recorder())
    arrive = Recorder()
    state.Configure(arrive, Recorder(), Recorder())
    send(wp, window_of(wp, before), ARRIVAL, 0x10)
    assert arrive.got == [(b"E:\\",)]


def test_destruction_releases_window(wp, mod):
    before = wp.windows()
    state = mod.PlugwatchState()
    state.Configure(Recorder(), Recorder(), Recorder())
    hwnd = window_of(wp, before)
    wp.clear_calls()
    del state
    assert [c[0] for c in wp.calls()] == [
        "UnregisterDeviceNotification", "RemovePropW", "RemovePropW", "RemovePropW",
        "DestroyWindow"]
    assert [c[1] for c in calls(wp, "RemovePropW")] == [
        "ARRIVE_CALLBACK", "REMOVE_CALLBACK", "STOP_CALLBACK"]
    assert hwnd not in wp.windows()
    assert all(n[0] != hwnd for n in wp.notifications())


def test_cycle_through_callbacks_is_collected(wp, mod):
    class Owner:
        def cb(self, *args):
            pass
    owner = Owner()
    owner.state = mod.PlugwatchState()
    owner.state.Configure(owner.cb, owner.cb, owner.cb)
    gone = weakref.ref(owner)
    before = len(wp.windows())
    del owner
    gc.collect()
    assert gone() is None
    assert len(wp.windows()) == before - 1


def configure_on_thread(wp, mod, keep_running):
    """Configures a state on a thread of its own, which then waits for
    `keep_running` to be set. Returns the state, its window and the thread."""
    made = []

    def body():
        before = wp.windows()
        made.append(mod.PlugwatchState())
        made[0].Configure(Recorder(), Recorder(), Recorder())
        made.append(window_of(wp, before))
        keep_running.wait(budget(10))
    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    wait_for(lambda: len(made) == 2 or not thread.is_alive())
    state, hwnd = made
    del made[:]  # the caller's reference is the only one
    return state, hwnd, thread


def wait_for_thread_end(wp, thread, hwnd):
    """Joins `thread` and waits for the system to end it, which destroys its
    windows after the interpreter has let go of it."""
    thread.join(budget(10))
    wait_for(lambda: hwnd not in wp.windows())


def test_windows_belong_to_their_thread(wp, mod):
    keep_running = threading.Event()
    state, hwnd, thread = configure_on_thread(wp, mod, keep_running)
    try:
        # Only the window's own thread may destroy it.
        assert wp.destroy_window(hwnd) == (False, 5)
        assert hwnd in wp.windows()
        # Released on another thread: the properties go, the window stays.
        wp.clear_calls()
        del state
        gc.collect()
        assert [c[0] for c in wp.calls()][-1] == "DestroyWindow"
        assert hwnd in wp.windows() and wp.window_prop(hwnd, "ARRIVE_CALLBACK") == 0
    finally:
        keep_running.set()
        wait_for_thread_end(wp, thread, hwnd)


def test_state_outliving_its_thread(wp, mod):
    keep_running = threading.Event()
    keep_running.set()
    state, hwnd, thread = configure_on_thread(wp, mod, keep_running)
    wait_for_thread_end(wp, thread, hwnd)
    assert wp.send_device_change(hwnd, ARRIVAL, VOLUME, 0x10) == 0
    del state  # removes nothing from a window that is gone
    gc.collect()
    assert all(n[0] != hwnd for n in wp.notifications())


def module_base(mod):
    """The load address of the module's file, the instance handle the platform
    gives for an address inside it."""
    path = os.path.realpath(mod.__file__)
    with open("/proc/self/maps") as maps:
        starts = [int(line.split("-")[0], 16) for line in maps
                  if line.rstrip().endswith(path) and int(line.split()[2], 16) == 0]
    return min(starts)


CW_USEDEFAULT = -0x80000000


def test_window_is_a_hidden_top_level_window(wp, mod, configured):
    state, hwnd, arrive, remove, stop = configured
    assert wp.window_creation(hwnd) == dict(
        ex_style=0, name=None, style=0, x=CW_USEDEFAULT, y=CW_USEDEFAULT, width=CW_USEDEFAULT,
        height=CW_USEDEFAULT, parent=0, menu=0, instance=module_base(mod), param=0)
    # Not message-only, so a broadcast to all windows reaches it.
    assert wp.send_device_change(0, ARRIVAL, VOLUME, 0x10) >= 1
    assert arrive.got == [(b"E:\\",)]


VOLUME_INTERFACE_GUID_BYTES = bytes.fromhex("0D63F553BFB6D01194F200A0C91EFB8B")


def test_records_have_the_platform_layout(wp, mod, configured):
    """The records against the system's sizes and offsets, not our own
    structures."""
    state, hwnd, arrive, remove, stop = configured
    window_class = wp.window_class("VessaPlugwatch")
    assert (window_class["size"], window_class["style"]) == (80, 0)
    assert window_class["instance"] == module_base(mod)
    [filter_record] = [n[2] for n in wp.notifications() if n[0] == hwnd]
    assert len(filter_record) == 32
    assert filter_record[:30] == (struct.pack("<III", 32, 5, 0) + VOLUME_INTERFACE_GUID_BYTES +
                                  b"\0\0")
    # A volume broadcast, 18 bytes: its type at offset 4, its unit mask at 12.
    for device_type, mask, got in ((5, 0x10, []), (2, 0x10, [(b"E:\\",)]),
                                   (2, 1 << 25, [(b"E:\\",), (b"Z:\\",)])):
        record = struct.pack("<IIIIH", 18, device_type, 0, mask, 0)
        assert wp.send_device_change(hwnd, ARRIVAL, record=record) == 1
        assert arrive.got == got


# --- Events ---------------------------------------------------------------------------

@pytest.mark.parametrize("mask,path", [
    (0x10, b"E:\\"), (0x3, b"A:\\"), (0x1, b"A:\\"), (1 << 24, b"Y:\\"),
    (1 << 25, b"Z:\\"), (1 << 26, b"Z:\\"), (0, b"Z:\\"), (0xFFFFFFFF, b"A:\\"),
])
@pytest.mark.parametrize("event", [ARRIVAL, REMOVE_COMPLETE])
def test_volume_event_calls_callable(wp, configured, log, mask, path, event):
    state, hwnd, arrive, remove, stop = configured
    assert send(wp, hwnd, event, mask) == 1
    called, idle = (arrive, remove) if event == ARRIVAL else (remove, arrive)
    assert called.got == [(path,)] and idle.got == [] and stop.got == []
    assert log() == []
    assert calls(wp, "DefWindowProcW") == []


@pytest.mark.parametrize("event,device_type,default", [
    (ARRIVAL, INTERFACE, False),
    (REMOVE_COMPLETE, INTERFACE, False),
    (QUERY_REMOVE, VOLUME, True),
    (NODES_CHANGED, VOLUME, True),
])
def test_other_events_are_ignored(wp, configured, log, event, device_type, default):
    state, hwnd, arrive, remove, stop = configured
    send(wp, hwnd, event, 0x10, device_type)
    assert arrive.got == remove.got == stop.got == [] and log() == []
    assert calls(wp, "DefWindowProcW") == ([("DefWindowProcW", "537:%d" % event)] if default
                                           else [])


class QuietLogger:
    """Keeps no records, so nothing but the module can hold the exceptions."""

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


def test_events_keep_no_references(wp, mod, monkeypatch):
    from common import fatal_exceptions
    monkeypatch.setattr(mod, "LOGGER", QuietLogger())
    before = wp.windows()
    ok, failing, stop = Recorder(), Recorder(ValueError), Recorder()
    state = mod.PlugwatchState()
    state.Configure(ok, failing, stop)
    hwnd = window_of(wp, before)
    assert refcount_after(lambda: send(wp, hwnd, ARRIVAL, 0x10), ok) == 0
    def fail_once():
        send(wp, hwnd, REMOVE_COMPLETE, 0x10)
        del fatal_exceptions.JUDGED[:]
    assert refcount_after(fail_once, failing) == 0
    failing.fail = fatal_exceptions.FatalError
    assert refcount_after(fail_once, stop) == 0
    assert len(stop.got) == 3


def test_event_without_callback_warns(wp, mod, log):
    mod._RegisterPlugwatchWindowClass()
    before = wp.windows()
    wp.fail("SetPropW", 1455, match="REMOVE_CALLBACK")
    state = mod.PlugwatchState()
    with pytest.raises(OSError):
        state.Configure(Recorder(), Recorder(), Recorder())
    send(wp, window_of(wp, before), REMOVE_COMPLETE, 0x10)
    assert log() == [("WARNING", "Got event for %s:\\ but no callback defined.", ("E",))]
    assert log.records()[0].getMessage() == "Got event for E:\\ but no callback defined."


@pytest.mark.parametrize("event,word", [(ARRIVAL, "arrival"), (REMOVE_COMPLETE, "removal")])
def test_failing_callable_is_logged_and_consumed(wp, mod, log, event, word):
    from common import fatal_exceptions
    failure = ValueError("boom")
    before = wp.windows()
    stop = Recorder()
    state = mod.PlugwatchState()
    state.Configure(Recorder(failure), Recorder(failure), stop)
    del fatal_exceptions.JUDGED[:]
    try:
        raise KeyError("outer")
    except KeyError as outer:
        send(wp, window_of(wp, before), event, 0x10)
        assert sys.exc_info()[1] is outer  # the handled exception is restored
    [record] = log.records()
    assert (record.levelname, record.msg, record.args) == (
        "ERROR", "Volume %s callback for %s failed.", (word, b"E:\\"))
    assert record.exc_info[1] is failure
    assert fatal_exceptions.JUDGED == [failure] and stop.got == []


def test_fatal_failure_calls_stop(wp, mod, log):
    from common import fatal_exceptions
    before = wp.windows()
    stop = Recorder()
    state = mod.PlugwatchState()
    state.Configure(Recorder(fatal_exceptions.FatalError()), Recorder(), stop)
    send(wp, window_of(wp, before), ARRIVAL, 0x10)
    assert stop.got == [()]
    assert [m for _, m, _ in log()] == ["Volume %s callback for %s failed.",
                                        "Failure was fatal, ending monitor."]


def test_fatal_failure_without_stop_warns(wp, mod, log):
    from common import fatal_exceptions
    before = wp.windows()
    state = mod.PlugwatchState()
    state.Configure(Recorder(fatal_exceptions.FatalError()), Recorder(), None)
    send(wp, window_of(wp, before), ARRIVAL, 0x10)
    assert [(lvl, m) for lvl, m, _ in log()][1:] == [
        ("ERROR", "Failure was fatal, ending monitor."),
        ("WARNING", "No stop callback was defined.")]


def test_failing_stop_is_reported_as_unraisable(wp, mod, log, capfd, unraisable):
    from common import fatal_exceptions
    before = wp.windows()
    stop_failure = RuntimeError("cannot stop")
    state = mod.PlugwatchState()
    state.Configure(Recorder(fatal_exceptions.FatalError()), Recorder(), Recorder(stop_failure))
    with unraisable.capture() as caught:
        assert send(wp, window_of(wp, before), ARRIVAL, 0x10) == 1
    assert caught == [(RuntimeError, "cannot stop", "windows.plugwatch.HandleEvent")]
    records = log.records()
    assert records[-1].msg == "Error while trying to stop monitor."
    assert records[-1].exc_info[1] is stop_failure
    assert "RuntimeError: cannot stop" in capfd.readouterr().err
    assert sys.exc_info() == (None, None, None)


class Marker:
    pass


@pytest.mark.parametrize("failing", ["stop", "logger"])
def test_unraisable_report_frees_the_exception(wp, mod, monkeypatch, unraisable, capfd, failing):
    """Once reported, the exception and the frames of its traceback, with their
    locals, are released."""
    from common import fatal_exceptions
    locals_alive = []

    def raise_with_local(*args):
        marker = Marker()
        locals_alive.append(weakref.ref(marker))
        raise LookupError("in " + failing)

    class FailingLogger(QuietLogger):
        def exception(self, *args):
            raise_with_local()
    monkeypatch.setattr(mod, "LOGGER", FailingLogger() if failing == "logger" else QuietLogger())
    before = wp.windows()
    state = mod.PlugwatchState()
    stop = raise_with_local if failing == "stop" else Recorder()
    state.Configure(Recorder(fatal_exceptions.FatalError), Recorder(), stop)
    with unraisable.capture() as caught:
        send(wp, window_of(wp, before), ARRIVAL, 0x10)
    assert caught == [(LookupError, "in " + failing, "windows.plugwatch.HandleEvent")]
    capfd.readouterr()
    del fatal_exceptions.JUDGED[:]
    gc.collect()
    assert [alive() for alive in locals_alive] == [None]


def test_failing_logger_is_reported_as_unraisable(wp, mod, monkeypatch, unraisable):
    class BadLogger:
        def __getattr__(self, name):
            raise LookupError("no logger")
    before = wp.windows()
    state = mod.PlugwatchState()
    state.Configure(Recorder(ValueError()), Recorder(), Recorder())
    monkeypatch.setattr(mod, "LOGGER", BadLogger())
    with unraisable.capture() as caught:
        send(wp, window_of(wp, before), ARRIVAL, 0x10)
    assert caught == [(LookupError, "no logger", "windows.plugwatch.HandleEvent")]


# --- Plugwatch ------------------------------------------------------------------------

class Handler:
    def __init__(self, fail=None):
        self.events = []
        self.fail = fail

    def Push(self, event):
        self.events.append(event)
        if self.fail is not None:
            raise self.fail


def test_plugwatch_init(mod):
    from common import sync_client_thread
    with pytest.raises(KeyError) as e:
        mod.Plugwatch()
    assert e.value.args == ("handler",)
    h = Handler()
    pw = mod.Plugwatch(handler=h)
    assert (pw.handler, pw._state) == (h, None)
    assert sync_client_thread.INITS[-1] == (pw, "Plugwatch", (), {})
    pw = mod.Plugwatch(1, 2, handler=h, daemon=True)
    assert sync_client_thread.INITS[-1] == (pw, "Plugwatch", (1, 2), {"daemon": True})
    assert pw.Pause() is None and pw.Resume() is None


def test_arrived_and_removed_push_events(mod):
    from common import volume_handler
    h = Handler()
    pw = mod.Plugwatch(handler=h)
    assert pw.Arrived(b"E:\\") is None
    assert pw.Removed(driveletter=b"F:\\") is None
    assert h.events == [volume_handler.MountEvent(b"E:\\"), volume_handler.UnmountEvent(b"F:\\")]
    with pytest.raises(TypeError):
        pw.Arrived()


def test_stop_before_run(wp, mod, log):
    pw = mod.Plugwatch(handler=Handler())
    assert pw.Stop() is None
    assert pw.ShouldStop()
    assert log() == [("INFO", "Window not found, not notifying it.", ())]
    assert calls(wp, "PostMessageW") == []


@pytest.fixture
def running(wp, mod):
    """A Plugwatch whose Run loops on its own thread."""
    started = []

    def start(handler=None, cls=None, linger=None):
        pw = (cls or mod.Plugwatch)(handler=handler or Handler())
        pw.linger = linger
        pw.Start()
        deadline = time.monotonic() + budget(10)
        while not hasattr(pw, "_window_handle") and pw.outcome is None:
            assert time.monotonic() < deadline, where()
            time.sleep(0.005)
        started.append(pw)
        return pw
    yield start
    for pw in started:
        pw.Stop()
        assert pw.Join(budget(10)), where()


def hwnd_of(pw):
    return pw._window_handle & 0xFFFFFFFF


def test_run_delivers_events_until_stopped(wp, mod, log, running):
    from common import volume_handler
    h = Handler()
    pw = running(h)
    assert pw._window_handle < 0  # the low 32 bits of the handle, read as signed
    assert send(wp, hwnd_of(pw), ARRIVAL, 0x10) == 1
    assert send(wp, hwnd_of(pw), REMOVE_COMPLETE, 0x10) == 1
    assert h.events == [volume_handler.MountEvent(b"E:\\"), volume_handler.UnmountEvent(b"E:\\")]
    pw.Stop()
    assert pw.Join(budget(10)), where()
    assert pw.outcome == ("returned", None)
    assert ("DEBUG", "Done with event loop.", ()) in log()
    assert ("INFO", "Posting stop message to window message queue.", ()) in log()


def wait_for(condition):
    deadline = time.monotonic() + budget(10)
    while not condition():
        assert time.monotonic() < deadline, where()
        time.sleep(0.005)


def test_window_ends_with_run(wp, mod, log, running):
    linger = threading.Event()
    pw = running(linger=linger)
    hwnd = hwnd_of(pw)
    wp.clear_calls()
    pw.Stop()
    wait_for(lambda: pw.outcome is not None)
    # Run has returned, its thread not yet: the window and its registration
    # are gone already, though the state is kept.
    assert pw.outcome == ("returned", None)
    assert hwnd not in wp.windows()
    assert all(n[0] != hwnd for n in wp.notifications())
    assert [c for c in wp.calls() if c[0] in ("UnregisterDeviceNotification", "RemovePropW",
                                                "DestroyWindow")] == [
        ("UnregisterDeviceNotification", ANY), ("RemovePropW", "ARRIVE_CALLBACK"),
        ("RemovePropW", "REMOVE_CALLBACK"), ("RemovePropW", "STOP_CALLBACK"),
        ("DestroyWindow", str(hwnd))]
    assert isinstance(pw._state, mod.PlugwatchState)
    # A later Stop finds no window and posts nothing.
    wp.clear_calls()
    log.clear()
    assert pw.Stop() is None
    assert calls(wp, "PostMessageW") == []
    assert log("INFO") == [("INFO", "Window not found, not notifying it.", ())]
    linger.set()
    assert pw.Join(budget(10)), where()
    wp.clear_calls()
    pw._state = None  # releasing the state touches no window
    gc.collect()
    assert wp.calls() == []


def run_one_after_another(monitors):
    """Runs the monitors' loops one after another on one thread, as a host
    thread that serves several monitors in turn does. Holds no monitor
    between runs."""
    queue = list(monitors)
    outcomes = []

    def body():
        while queue:
            try:
                outcomes.append(("returned", queue.pop(0).Run()))
            except BaseException as e:
                outcomes.append(("raised", e))
    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcomes


def wait_until_waiting(wp):
    """Waits until the thread that made the newest window waits for messages,
    without the interpreter lock; nothing else wakes it."""
    def waiting():
        names = [c[0] for c in wp.calls()]
        return "WaitMessage" in names[len(names) - names[::-1].index("CreateWindowExW"):]
    wait_for(waiting)


def test_finished_monitor_on_the_same_thread_gets_no_events(wp, mod, log):
    """The next monitor's loop on the same thread must not handle what is
    sent to the finished monitor's window."""
    from common import volume_handler
    first, second = Handler(), Handler()
    pw1, pw2 = mod.Plugwatch(handler=first), mod.Plugwatch(handler=second)
    thread, outcomes = run_one_after_another([pw1, pw2])
    wait_for(lambda: hasattr(pw1, "_window_handle"))
    pw1.Stop()
    wait_for(lambda: hasattr(pw2, "_window_handle"))
    assert outcomes == [("returned", None)]
    wait_until_waiting(wp)
    assert send(wp, hwnd_of(pw1), ARRIVAL, 0x10) == 0
    assert wp.send_device_change(0, REMOVE_COMPLETE, VOLUME, 0x20) >= 1
    assert first.events == []
    assert second.events == [volume_handler.UnmountEvent(b"F:\\")]
    assert [m for _, m, _ in log("WARNING")] == []
    pw2.Stop()
    thread.join(budget(10))
    assert outcomes == [("returned", None)] * 2


class Sink:
    def __init__(self, seen):
        self.seen = seen

    def __call__(self, *args):
        self.seen.append(args)


@pytest.mark.parametrize("dropped", ["finished monitor", "configured state"])
def test_drop_racing_a_broadcast(wp, mod, log, dropped):
    """The host drops the owner of a window's callables while a broadcast to
    that window waits for the interpreter lock on the monitor thread. The
    callable must not be used after its owner let it go."""
    seen = []
    made = []
    second = Handler()
    pw2 = mod.Plugwatch(handler=second)

    class Configurer:
        def Run(self):
            before = wp.windows()
            state = mod.PlugwatchState()
            state.Configure(Sink(seen), Sink(seen), Sink(seen))  # held by the state alone
            made.append(state)
            made.append(window_of(wp, before))

    if dropped == "finished monitor":
        from common import sync_client_thread
        owner = mod.Plugwatch(handler=Handler())
        del sync_client_thread.INITS[:]  # the host's thread class keeps no monitor
        owner.handler.Push = lambda event: seen.append(event)
        thread, outcomes = run_one_after_another([owner, pw2])
        wait_for(lambda: hasattr(owner, "_window_handle"))
        hwnd = hwnd_of(owner)
        owner.Stop()
    else:
        thread, outcomes = run_one_after_another([Configurer(), pw2])
        wait_for(lambda: len(made) == 2)
        owner, hwnd = made
        del made[:]
    wait_for(lambda: hasattr(pw2, "_window_handle"))
    wait_until_waiting(wp)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(60)  # no other thread runs Python code until this one waits
    try:
        broadcast = wp.start_device_change(hwnd, ARRIVAL, VOLUME, 0x10)
        # The monitor thread now handles the broadcast up to where it needs
        # the lock. A property read done before that point shows in the call
        # record; otherwise the wait gives the thread time to get there.
        wp.wait_for_call_holding_lock("GetPropW", "ARRIVE_CALLBACK", 300)
        del owner
        gc.collect()
    finally:
        sys.setswitchinterval(switch)
    wp.join_device_change(broadcast)
    pw2.Stop()
    thread.join(budget(10))
    assert outcomes == [("returned", None)] * 2
    assert seen == [] and second.events == []
    if dropped == "configured state":
        # The window outlives a state released on another thread, without
        # its callables.
        assert log("WARNING") == [
            ("WARNING", "Got event for %s:\\ but no callback defined.", ("E",))]


def test_finished_monitor_gets_no_events(wp, mod, running):
    """A later monitor's thread must not pump an earlier, finished monitor's
    window, whatever thread identity the system hands out again."""
    from common import volume_handler
    first, second = Handler(), Handler()
    for _ in range(3):
        pw = running(first)
        pw.Stop()
        assert pw.Join(budget(10)), where()
        wait_for(lambda: hwnd_of(pw) not in wp.windows())
    later = running(second)
    assert wp.send_device_change(0, ARRIVAL, VOLUME, 0x10) >= 1
    assert first.events == []
    assert second.events == [volume_handler.MountEvent(b"E:\\")]
    assert hwnd_of(later) in wp.windows()


def test_posted_messages(wp, mod, running):
    pw = running()
    hwnd = hwnd_of(pw)
    # Both land before the loop looks: the second must not wait for a third.
    assert wp.post_message(hwnd, WM_USER + 5)
    assert wp.post_message(hwnd, 0x0010)
    deadline = time.monotonic() + budget(10)
    while not calls(wp, "DispatchMessageW"):
        assert time.monotonic() < deadline, where()
        time.sleep(0.005)
    assert calls(wp, "TranslateMessage", "DispatchMessageW", "DefWindowProcW") == [
        ("TranslateMessage", "16"), ("DispatchMessageW", "16"), ("DefWindowProcW", "16:0")]
    assert pw.outcome is None


def test_fatal_push_ends_the_loop(wp, mod, log, running):
    from common import fatal_exceptions
    pw = running(Handler(fatal_exceptions.FatalError("fatal")))
    send(wp, hwnd_of(pw), ARRIVAL, 0x20)
    assert pw.Join(budget(10)), where()
    assert pw.outcome == ("returned", None)
    assert ("ERROR", "Failure was fatal, ending monitor.", ()) in log()


def test_run_uses_overrides(wp, mod, running):
    got = []

    class Custom(mod.Plugwatch):
        def Arrived(self, driveletter):
            got.append(driveletter)
    pw = running(cls=Custom)
    send(wp, hwnd_of(pw), ARRIVAL, 0x4)
    assert got == [b"C:\\"]


@pytest.mark.parametrize("function,match", [("CreateWindowExW", ""),
                                            ("SetPropW", "STOP_CALLBACK"),
                                            ("RegisterDeviceNotificationW", "")])
def test_run_configure_failure_propagates(wp, mod, running, function, match):
    mod._RegisterPlugwatchWindowClass()
    before = wp.windows()
    wp.fail(function, 1455, match=match, times=1)
    linger = threading.Event()
    pw = running(linger=linger)
    wait_for(lambda: pw.outcome is not None)
    kind, error = pw.outcome
    assert kind == "raised" and isinstance(error, OSError) and error.errno == 1455
    assert isinstance(pw._state, mod.PlugwatchState)
    # A window made before the failure ends with Run, not with the thread.
    assert [w for w in wp.windows() if w not in before] == []
    linger.set()


def test_run_should_stop_failure_propagates(wp, mod, running):
    class Failing(mod.Plugwatch):
        calls = 0

        def ShouldStop(self):
            Failing.calls += 1
            if Failing.calls == 2:
                raise LookupError("after wait")
            return super().ShouldStop()
    linger = threading.Event()
    pw = running(cls=Failing, linger=linger)
    wp.post_message(hwnd_of(pw), WM_USER)
    wait_for(lambda: pw.outcome is not None)
    assert pw.outcome[0] == "raised" and isinstance(pw.outcome[1], LookupError)
    assert hwnd_of(pw) not in wp.windows()
    linger.set()


# --- Import ---------------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_package_holds_no_test_controls(mod):
    """The test controls and the call record live in a test-only library,
    never in the package a host loads."""
    folder = os.path.dirname(os.path.realpath(mod.__file__))
    for name in os.listdir(folder):
        if not name.endswith(".so"):
            continue
        symbols = run_child(["nm", "-DC", "--defined-only", os.path.join(folder, name)], 30,
                            check=True).stdout
        assert "kobal_win::control::" not in symbols, name
        assert "Recorder" not in symbols, name


@pytest.mark.parametrize("missing,message", [
    ("common/fatal_exceptions.py", "cannot import name 'fatal_exceptions' from 'common'"),
    ("common/sync_client_thread.py", "cannot import name 'sync_client_thread' from 'common'"),
    ("common/volume_handler.py", "cannot import name 'volume_handler' from 'common'"),
    ("winwrap", "No module named 'windows.winwrap'"),
    (None, "registered=False windows=0"),
])
def test_import(mod, host_dir, tmp_path, missing, message):
    import windows.winwrap
    testhost = os.path.dirname(os.path.dirname(windows.winwrap.__file__))
    write_host(str(tmp_path), skip=(missing,))
    paths = [str(tmp_path)] + [p for p in sys.path if p and p != host_dir and
                               (missing != "winwrap" or p != testhost)]
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = %r
        import windows.plugwatch
        import winplatform_control as wp
        print("registered=%%s windows=%%d" %% (wp.class_registered("VessaPlugwatch"),
                                             len(wp.windows())))
    """) % (paths,)
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # the child's path is exactly `paths`
    proc = run_child([sys.executable, "-c", code], 30, env=env)
    assert message in (proc.stdout if missing is None else proc.stderr), proc.stderr
    assert (proc.returncode == 0) == (missing is None)

"""Keeps AddressSanitizer's view of the C stack usable for hosts on greenlets.

greenlet switches by copying slices of the C stack to the heap and back; the
sanitizer's shadow of those slices stays where it was. Once a greenlet
switched away with instrumented (kobal's) frames on the stack, the code that
runs next on that stretch of stack meets the guard zones of frames that are
no longer there: the sanitizer reports the interpreter's own reads, and
describing such a report fails its check of the frame
(kCurrentStackFrameMagic). When that report is the process's first, the
sanitizer's symbolizer, starting up, meets the same stale shadow under its
own lock, and the process waits for good instead. Three parts undo that:

- in the process that switches, clear_stack_shadow_on_switch() clears the
  shadow of the thread's whole stack on every switch, leaving only the guard
  zones of the frames entered since. It costs some detection on the stack,
  never a false report. It runs on the greenlet switched to, as a Python
  function calling through ctypes, so its own call comes first: where that
  greenlet's stack ends above where the greenlet switched away from had
  reached, the call runs on the stale stretch and meets it before it clears
  anything;
- so a host that makes the switches itself also calls clear_stack_shadow()
  just before each of them (a switch, a throw, letting go of a parked
  greenlet, or the act on whose question greenlet kills one let go of on
  another thread), on the side it leaves, whose own stack is in place: the
  greenlet switched to then finds nothing stale. Only a switch that leaves
  kobal's frames on the stack leaves stale shadow (a frame that returns
  clears its own), so a host that knows where its switches happen inside
  kobal's calls (a call-out that switches, a finalizer kobal delivers, I/O
  inside a callback, a call or destruction whose entry kills a greenlet)
  may clear just before those. greenlet has no hook before a switch (the
  trace runs after it, greenlet's type takes no wrapper, and gevent's hub
  switches from compiled code), so this is the host's own call;
- the process is started with sanitizer_env(), which tells the sanitizer to
  let two kinds of access through: greenlet's own copies of the stack, which
  copy raw stack, guard zones of live frames and all, by design; and the
  arguments ctypes writes on the stack for the call that clears the shadow,
  before it is cleared (where the fast unwinder finds ctypes' library at the
  top of the stack: not where the interpreter's own frames come first).

The sanitizer's fake stacks (detect_stack_use_after_return, off by default)
are left alone: the random host's greenlets run clean with them too."""

import ctypes
import os

import greenlet

_process = ctypes.CDLL(None)
_process.pthread_self.restype = ctypes.c_ulong
_process.pthread_getattr_np.argtypes = (ctypes.c_ulong, ctypes.c_void_p)
_process.pthread_attr_getstack.argtypes = (ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                           ctypes.POINTER(ctypes.c_size_t))
_process.pthread_attr_destroy.argtypes = (ctypes.c_void_p,)

# Reports of an intercepted call (memcpy, memset) with greenlet's or ctypes'
# library on the stack the fast unwinder walks (the default one crashes on a
# switched stack): these hide such reports from further up a greenlet's
# stack too, but not kobal's own accesses, which are checked as ever. The
# sanitized pass starts every suite with them (tests/CMakeLists.txt).
SUPPRESSIONS_FILE = "greenlet_asan.supp"
SUPPRESSIONS_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), SUPPRESSIONS_FILE)


_cached = {}


def _unpoison():
    """The sanitizer's __asan_unpoison_memory_region, or None when the
    process does not run under AddressSanitizer."""
    if "unpoison" not in _cached:
        _cached["unpoison"] = _find_unpoison()
    return _cached["unpoison"]


def _find_unpoison():
    try:
        unpoison = _process.__asan_unpoison_memory_region
    except AttributeError:
        if os.environ.get("KOBAL_SANITIZED"):
            raise RuntimeError("KOBAL_SANITIZED is set but the AddressSanitizer runtime is "
                               "not loaded (LD_PRELOAD)") from None
        return None
    unpoison.argtypes, unpoison.restype = (ctypes.c_void_p, ctypes.c_size_t), None
    return unpoison


def _thread_stack():
    """(lowest address, size) of the calling thread's stack, as its pthread
    attributes give it (for the main thread: down to its size limit)."""
    thread = _process.pthread_self()
    stack = _cached.get(thread)
    if stack is None:
        # A thread's id is reused once it ended: only for a thread that
        # lives, and every thread that switches greenlets calls
        # clear_stack_shadow_on_switch() first, which asks anew.
        stack = _cached[thread] = _ask_thread_stack()
    return stack


def _ask_thread_stack():
    attr = ctypes.create_string_buffer(256)      # pthread_attr_t: 56 bytes on x86-64
    err = _process.pthread_getattr_np(_process.pthread_self(), attr)
    if err:
        raise OSError(err, "pthread_getattr_np: " + os.strerror(err))
    try:
        base, size = ctypes.c_void_p(), ctypes.c_size_t()
        err = _process.pthread_attr_getstack(attr, ctypes.byref(base), ctypes.byref(size))
        if err:
            raise OSError(err, "pthread_attr_getstack: " + os.strerror(err))
        return base.value, size.value
    finally:
        _process.pthread_attr_destroy(attr)


def clear_stack_shadow_on_switch(same_everywhere=False):
    """Under AddressSanitizer, clears the shadow of the calling thread's
    stack on every greenlet switch (and throw) of this thread, before any
    trace function already installed there runs; elsewhere does nothing,
    or, `same_everywhere`, installs the same trace with nothing to clear:
    a host whose collections must come at the same allocations under both
    builds then makes the same objects in both (the thread's stack asked
    for, the trace). greenlet's trace function is the thread's own: call
    this on each thread that switches greenlets, before its first switch.
    Calling it again on a thread changes nothing."""
    unpoison = _unpoison()
    if unpoison is None:
        if not same_everywhere:
            return
        unpoison = _nothing_to_clear
    elif SUPPRESSIONS_FILE not in os.environ.get("ASAN_OPTIONS", ""):
        # Without them the first switch ends in a report, or a hang.
        raise RuntimeError("start this process with greenlet_shadow.sanitizer_env()")
    previous = greenlet.gettrace()
    if getattr(previous, "clears_stack_shadow", False):
        return
    _cached.pop(_process.pthread_self(), None)
    base, size = _thread_stack()     # this thread's: the trace runs only here

    def trace(event, args):
        # Runs on the greenlet switched to, its stack in place.
        unpoison(base, size)
        if previous is not None:
            previous(event, args)

    trace.clears_stack_shadow = True
    greenlet.settrace(trace)


def _nothing_to_clear(base, size):
    pass


def sanitizer_env(env):
    """`env` for a process that switches greenlets with kobal's frames on
    the stack: under AddressSanitizer, with the suppressions that
    clear_stack_shadow_on_switch() needs, when `env` lacks them."""
    env = dict(env)
    if env.get("KOBAL_SANITIZED") and SUPPRESSIONS_FILE not in env.get("ASAN_OPTIONS", ""):
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "")
                               + ":suppressions=%s:fast_unwind_on_fatal=1" % SUPPRESSIONS_PATH)
    return env


def clear_stack_shadow():
    """Under AddressSanitizer, clears the shadow of the calling thread's
    stack now; elsewhere does nothing. A host that switches greenlets itself
    calls it just before each switch it makes (a switch, a throw, letting go
    of a parked greenlet): the trace of clear_stack_shadow_on_switch() runs
    on the greenlet switched to, below whose stack the shadow of the frames
    of the greenlet switched away from is still in place when that greenlet
    was the deeper one, and the trace's own call would meet it."""
    unpoison = _unpoison()
    if unpoison is not None:
        unpoison(*_thread_stack())

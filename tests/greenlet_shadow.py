"""Keeps AddressSanitizer's view of the C stack usable for hosts on greenlets.

greenlet switches by copying slices of the C stack to the heap and back; the
sanitizer's shadow of those slices stays where it was. Once a greenlet
switched away with instrumented (kobal's) frames on the stack, the code that
runs next on that stretch of stack meets the guard zones of frames that are
no longer there: the sanitizer reports the interpreter's own reads, and
describing such a report fails its check of the frame. Two parts undo that:

- in the process that switches, clear_stack_shadow_on_switch() clears the
  shadow of the thread's whole stack on every switch, leaving only the guard
  zones of the frames entered since. It costs some detection on the stack,
  never a false report;
- the process is started with sanitizer_env(), which tells the sanitizer to
  let two kinds of access through: greenlet's own copies of the stack, which
  copy raw stack, guard zones of live frames and all, by design; and the
  arguments ctypes writes on the stack for the call that clears the shadow,
  before it is cleared."""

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


def _unpoison():
    """The sanitizer's __asan_unpoison_memory_region, or None when the
    process does not run under AddressSanitizer."""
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


def clear_stack_shadow_on_switch():
    """Under AddressSanitizer, clears the shadow of the calling thread's
    stack on every greenlet switch (and throw) of this thread, before any
    trace function already installed there runs; elsewhere does nothing.
    greenlet's trace function is the thread's own: call this on each thread
    that switches greenlets, before its first switch. Calling it again on a
    thread changes nothing."""
    unpoison = _unpoison()
    if unpoison is None:
        return
    if SUPPRESSIONS_FILE not in os.environ.get("ASAN_OPTIONS", ""):
        # Without them the first switch ends in a report, or a hang.
        raise RuntimeError("start this process with greenlet_shadow.sanitizer_env()")
    previous = greenlet.gettrace()
    if getattr(previous, "clears_stack_shadow", False):
        return
    base, size = _thread_stack()     # this thread's: the trace runs only here

    def trace(event, args):
        # Runs on the greenlet switched to, its stack in place.
        unpoison(base, size)
        if previous is not None:
            previous(event, args)

    trace.clears_stack_shadow = True
    greenlet.settrace(trace)


def sanitizer_env(env):
    """`env` for a process that switches greenlets with kobal's frames on
    the stack: under AddressSanitizer, with the suppressions that
    clear_stack_shadow_on_switch() needs, when `env` lacks them."""
    env = dict(env)
    if env.get("KOBAL_SANITIZED") and SUPPRESSIONS_FILE not in env.get("ASAN_OPTIONS", ""):
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "")
                               + ":suppressions=%s:fast_unwind_on_fatal=1" % SUPPRESSIONS_PATH)
    return env

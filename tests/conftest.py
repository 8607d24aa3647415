"""Shared helpers of the Python suites.

A test that expects reports through sys.unraisablehook collects them with the
`unraisable` fixture; a suite marked with STRICT_UNRAISABLE fails on any other
report.
"""

import contextlib
import gc
import os
import sys
import textwrap

import pytest


# pytestmark of a suite in which every unexpected unraisable report fails the
# test that caused it.
STRICT_UNRAISABLE = pytest.mark.filterwarnings(
    "error::pytest.PytestUnraisableExceptionWarning")


class UnraisableReports:
    """Collects (exception type, text, object) of each unraisable report."""

    @contextlib.contextmanager
    def capture(self):
        caught = []

        def hook(report):
            caught.append((report.exc_type, str(report.exc_value), report.object))

        previous = sys.unraisablehook
        sys.unraisablehook = hook
        try:
            yield caught
        finally:
            sys.unraisablehook = previous


@pytest.fixture
def unraisable():
    return UnraisableReports()


def refcount_after(action, obj, repeat=3):
    """The change of obj's reference count after running action repeat times."""
    gc.collect()
    before = sys.getrefcount(obj)
    for _ in range(repeat):
        action()
    gc.collect()
    return sys.getrefcount(obj) - before


def native_testhost_dirs():
    """The folder of the test-only native modules of the windows suites, when
    it is not already on the path."""
    try:
        import winplatform_control  # noqa: F401
        return []
    except ImportError:
        pass
    for entry in sys.path:
        candidate = os.path.join(os.path.dirname(os.path.abspath(entry or ".")), "testhost")
        if os.path.isdir(candidate):
            return [candidate]
    return []


def write_host_files(root, files, skip=()):
    """Writes the fake host modules `files` ({relative path: source}) below
    `root`, leaving out those in `skip`."""
    for rel, text in files.items():
        if rel in skip:
            continue
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A test that fails once this suite's time is up (children.time_up(): a
    # wait would run out at once) ends the run, so that pytest reports its
    # failure before CTest ends the suite, which would report nothing.
    outcome = yield
    children = sys.modules.get("children")
    if outcome.get_result().failed and children is not None and children.time_up():
        item.session.shouldstop = "CTest ends this suite in %.0f s" % children.time_left()

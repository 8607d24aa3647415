"""Shared helpers of the Python suites.

A test that expects reports through sys.unraisablehook collects them with the
`unraisable` fixture; a suite marked with STRICT_UNRAISABLE fails on any other
report.
"""

import contextlib
import gc
import sys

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

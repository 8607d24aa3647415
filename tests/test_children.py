"""The limits children.py puts on the suites' waits.

- The machine's load counts per core this process may run on: a process
  pinned to a few cores of a busy machine waits for one of them in turn.
- Under CTest, a wait runs out before CTest ends the suite, however far its
  scaled budget reaches, and says where the waited-for child was; the test
  that failed so ends the run, so that pytest reports it before CTest ends
  the suite, which would report nothing.
- Every wait takes its budget when it begins: no suite takes one at import,
  when the load may be another."""

import ast
import glob
import os
import sys

import pytest

import children
from children import run_child

HERE = os.path.abspath(__file__)
TESTS = os.path.dirname(HERE)


# ---- The load per usable core --------------------------------------------------------

@pytest.mark.parametrize("cores,runnable,factor", [
    (1, 3, 3.0),
    (2, 3, 1.5),
    (1, 9, children.MAX_LOAD_FACTOR),
])
def test_the_machines_load_counts_per_core_this_process_may_run_on(
        cores, runnable, factor, tmp_path, monkeypatch):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cores:
        pytest.skip("this process may run on %d cores only" % len(allowed))
    loadavg = tmp_path / "loadavg"
    loadavg.write_text("0.00 0.00 0.00 %d/500 4242\n" % runnable)
    monkeypatch.setattr(children, "LOADAVG", str(loadavg))
    monkeypatch.setattr(children, "TASKS", str(tmp_path / "no threads"))
    os.sched_setaffinity(0, allowed[:cores])
    try:
        assert children.load_factor() == factor
    finally:
        os.sched_setaffinity(0, allowed)


# ---- The suite's end -------------------------------------------------------------------

# A suite of two tests under a made-up CTest: the first waits for a child
# that never ends, with a budget far past CTest's end, and once the child is
# ready, CTest's end is put a little after the time its failure needs; the
# second would wait for ever if the run went on.
HUNG_SUITE = '''
import sys, time
import children

def test_waits_for_a_child_that_never_ends():
    child = children.Child([sys.executable, "-c", """if True:
        import sys, time
        def waits_for_ever():
            print("ready", flush=True)
            time.sleep(10 ** 6)
        waits_for_ever()"""], what="the child that never ends")
    try:
        child.wait_for_output(lambda out: "ready" in out, 60, "ready")
        children.SUITE_END = time.monotonic() + children.REPORT_SECONDS + 2
        child.finish(10 ** 4)
    finally:
        child.kill()

def test_runs_after_it():
    time.sleep(10 ** 6)
'''


def test_a_wait_runs_out_before_ctest_ends_the_suite_and_the_run_ends_there(tmp_path):
    suite = tmp_path / "test_hung.py"
    suite.write_text(HUNG_SUITE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]),
               KOBAL_CTEST_TIMEOUT="600", KOBAL_SUITE_END="")
    done = run_child([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                      "-p", "conftest", str(suite)], 60,
                     env=env, cwd=str(tmp_path), what="the hung suite")
    out = done.stdout
    assert "1 failed" in out and "Interrupted: CTest ends this suite in" in out, \
        out[-4000:] + done.stderr[-2000:]
    assert "passed" not in out, out[-4000:]
    # The failure says why the budget was cut, and where the child was.
    assert "the child that never ends did not reach its end within" in out, out[-4000:]
    assert ", cut to " in out and ": CTest ends this suite in " in out, out[-4000:]
    assert "in waits_for_ever" in out, out[-4000:]


def test_the_suites_end_is_handed_down_to_the_processes_it_starts():
    env = dict(os.environ, KOBAL_CTEST_TIMEOUT="600", KOBAL_SUITE_END="",
               PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]))
    # A process starts one child through children.Child, one through
    # subprocess with this process's environment: each tells its end.
    script = """if True:
        import subprocess, sys
        import children
        ask = [sys.executable, "-c", "import children; print(repr(children.SUITE_END))"]
        print(repr(children.SUITE_END))
        print(children.run_child(ask, 30, check=True).stdout.strip())
        print(subprocess.run(ask, check=True, capture_output=True, text=True).stdout.strip())
    """
    done = run_child([sys.executable, "-c", script], 60, env=env, check=True,
                     what="the suite's first process")
    ends = done.stdout.split()
    assert len(ends) == 3 and len(set(ends)) == 1, done.stdout


# ---- Budgets taken when the wait begins ----------------------------------------------

def import_time_budgets(path):
    """The calls of budget() and limit() that run when `path` is imported:
    at the top of the module or of a class, or in a default argument."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    found = []

    def calls(node):
        """Walks `node`, but for the bodies of the functions it defines."""
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            run_now = node.args.defaults + [d for d in node.args.kw_defaults if d is not None]
            run_now += getattr(node, "decorator_list", [])
        else:
            run_now = list(ast.iter_child_nodes(node))
            name = getattr(node, "func", None)
            if isinstance(node, ast.Call) and (getattr(name, "id", None) or
                                               getattr(name, "attr", None)) in ("budget", "limit"):
                found.append("%s:%d" % (os.path.relpath(path, TESTS), node.lineno))
        for sub in run_now:
            calls(sub)

    calls(tree)
    return found


def test_no_suite_takes_a_budget_at_import():
    found = [hit for path in sorted(glob.glob(os.path.join(TESTS, "*.py")))
             for hit in import_time_budgets(path)]
    assert not found, "a budget taken at import, not when its wait begins: " + ", ".join(found)

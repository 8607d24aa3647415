"""What one host call into kobal costs at the boundary, in instructions.

The call is as cheap as kobal has (reading `value` of a kobal enum value:
the argument cast and a small int), so that what it costs is the way in and
out: the binding library's dispatch and kobal's host-call entry and end.
It is made N times in a Python loop:

  outermost       from the host's own code, with no call into kobal running;
  nested, depth D from inside a call-out: the host calls the base
                  NetworkDelegate.IsOnline on its subclass, kobal calls the
                  subclass's IsOnline override, and that override recurses D
                  Python frames before the loop. D is the number of frames
                  between the nested call and the outer call's caller beyond
                  the fixed few (the loop's and the override's): a check that
                  walks the frames grows with it, one of the running greenlet
                  does not.

Instructions per call = (instructions of a run with N calls - those of the
same run with 0 calls) / N, each run a process of its own under
valgrind --tool=callgrind: the import, the set-up and the outer call cancel,
and the figure does not depend on the machine's load. The reference row is
the same loop reading a plain Python attribute: the loop's own share of each
row.

A figure repeats to the instruction for the same build and script, but where
the heap puts things (which the module's import and anything before it
decide) moves a whole column by steps of some 13 instructions per call: the
bound function's entry is found in a hash table keyed by its record's
address, and the address decides how far down its bucket's chain it sits.
So each case runs under --layouts heap layouts (a padding allocated before
the import) and the table gives the median, the spread beneath it. Rows of
one column move together: the differences between rows (the cost of each
frame of depth) are exact.

With --timing, the same cases timed in plain processes (best of many
repetitions, ns per call the same difference over N), with the CPU and the
load named: a figure for this machine at this moment, nothing more.

Several --module-dir DIRs (each a build's python/ folder) give a column
each, so two builds compare in one run.
"""

import argparse
import itertools
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"


def default_module_dir():
    for build in ("build-release", "build"):
        path = os.path.join(ROOT, build, "python")
        if os.path.isdir(path):
            return path
    return os.path.join(ROOT, "build", "python")


def case_names(depths):
    return ["outermost"] + ["nested:%d" % d for d in depths] + ["reference"]


def label_of(case):
    if case == "outermost":
        return "outermost"
    if case == "reference":
        return "reference: the loop, plain attribute"
    return "nested, depth %s" % case.split(":")[1]


# ------------------------------------------------------- one run, in a child

def load(module_dir, layout=0):
    # Kept for the life of the process: it shifts where the import puts
    # everything.
    global padding
    padding = [bytearray(1 + 24 * (j % 41)) for j in range(53 * layout)]
    padding.append(bytearray(1 + 1000 * layout))
    sys.path.insert(0, module_dir)
    import kobal
    where = os.path.realpath(os.path.dirname(kobal.__file__))
    if where != os.path.realpath(module_dir):
        raise SystemExit("kobal loaded from %s, not from %s" % (where, module_dir))
    return kobal


def calls(n, target):
    for _ in itertools.repeat(None, n):
        target.value


def prepare(kobal, case):
    """Returns run(n): the case with n calls (0: everything but the calls)."""
    target = kobal.client.proto.status_proto.Status.SUCCESS
    if case == "outermost":
        return lambda n: calls(n, target)
    if case == "reference":
        class Plain:
            pass
        plain = Plain()
        plain.value = 0
        return lambda n: calls(n, plain)

    depth = int(case.split(":")[1])
    NetworkDelegate = kobal.invalidations.tolm.NetworkDelegate

    def descend(k, n):
        if k <= 1:
            calls(n, target)
        else:
            descend(k - 1, n)

    class Delegate(NetworkDelegate):
        n = 0
        ran = 0

        def IsOnline(self):
            self.ran += 1
            if depth:
                descend(depth, self.n)
            else:
                calls(self.n, target)
            return True

    delegate = Delegate()

    def run(n):
        delegate.n = n
        # kobal's own IsOnline, which calls the override above: a host call
        # into kobal whose call-out runs the loop.
        ran = delegate.ran
        if NetworkDelegate.IsOnline(delegate) is not True or delegate.ran != ran + 1:
            raise SystemExit("kobal did not call the override")
    return run


def child_once(args):
    prepare(load(args.module_dir, args.layout), args.case)(args.calls)


def child_timing(args):
    """Every case, best of --repeat runs each of N and of 0 calls."""
    kobal = load(args.module_dir)
    result = {}
    for case in case_names(args.depths):
        run = prepare(kobal, case)
        run(args.calls)   # warm-up
        best = {}
        for n in (args.calls, 0):
            times = []
            for _ in range(args.repeat):
                start = time.perf_counter_ns()
                run(n)
                times.append(time.perf_counter_ns() - start)
            best[n] = min(times)
        result[case] = (best[args.calls] - best[0]) / args.calls
    json.dump(result, sys.stdout)


# ------------------------------------------------------------- the parent

def callgrind_total(out_file):
    with open(out_file) as f:
        for line in f:
            m = re.match(r"(?:summary|totals):\s*(\d+)", line)
            if m:
                return int(m.group(1))
    raise RuntimeError("no total in %s" % out_file)


def child_env():
    env = dict(os.environ)
    # The same hashes in every run: the N and the 0 run then differ by the
    # calls alone.
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def callgrind_run(module_dir, case, layout, calls, out):
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
               PYTHON, os.path.abspath(__file__), "--child", case, "--layout", str(layout),
               "--calls", str(calls), "--module-dir", module_dir]
    done = subprocess.run(command, env=child_env(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), done.stderr[-3000:]))
    return callgrind_total(out)


def instructions(args):
    """{module_dir: {case: instructions per call}} (the median over the
    layouts), and {module_dir: {case: [per layout]}}."""
    layouts = range(args.layouts)
    jobs = [(d, c, k, n) for d in args.module_dirs for c in case_names(args.depths)
            for k in layouts for n in (args.calls, 0)]
    with tempfile.TemporaryDirectory(prefix="boundary-calls-") as scratch, \
            ThreadPoolExecutor(args.jobs) as pool:
        outs = [os.path.join(scratch, "%d.out" % i) for i in range(len(jobs))]
        totals = dict(zip(jobs, pool.map(lambda j, out: callgrind_run(*j, out), jobs, outs)))
    each = {d: {c: [(totals[d, c, k, args.calls] - totals[d, c, k, 0]) / args.calls
                    for k in layouts] for c in case_names(args.depths)}
            for d in args.module_dirs}
    median = {d: {c: statistics.median(v) for c, v in cases.items()}
              for d, cases in each.items()}
    return median, each


def timings(args):
    result = {}
    for d in args.module_dirs:
        done = subprocess.run(
            [PYTHON, os.path.abspath(__file__), "--child-timing", "--calls", str(args.calls),
             "--repeat", str(args.repeat), "--module-dir", d, "--depths"]
            + [str(x) for x in args.depths],
            env=child_env(), stdout=subprocess.PIPE, text=True, check=True)
        result[d] = json.loads(done.stdout)
    return result


def machine():
    cpu = "?"
    try:
        lscpu = subprocess.run(["lscpu"], stdout=subprocess.PIPE, text=True).stdout
        cpu = re.search(r"Model name:\s*(.+)", lscpu).group(1).strip()
    except (OSError, AttributeError):
        pass
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "%s, %d CPUs, load average %s" % (cpu, os.cpu_count(), load)


def column_width(args):
    return max([12] + [len(args.labels[d]) for d in args.module_dirs])


def table(title, figures, args, unit_format):
    columns = [args.labels[d] for d in args.module_dirs]
    width = column_width(args)
    print(title)
    print("%-38s" % "case" + "".join(" %*s" % (width, c) for c in columns))
    for case in case_names(args.depths):
        print("%-38s" % label_of(case)
              + "".join(" %*s" % (width, unit_format % figures[d][case])
                        for d in args.module_dirs))
    low, high = min(args.depths), max(args.depths)
    if high > low:
        # What each frame between a nested call and its outer call's caller
        # adds: zero for a check that does not walk the frames.
        slope = {d: (figures[d]["nested:%d" % high] - figures[d]["nested:%d" % low]) / (high - low)
                 for d in args.module_dirs}
        print("%-38s" % ("nested, each frame of depth %d..%d" % (low, high))
              + "".join(" %*s" % (width, "%.2f" % slope[d]) for d in args.module_dirs))


def module_dir_arg(text):
    label, sep, path = text.rpartition("=")
    if not sep:
        label, path = "", text
    if not os.path.isdir(path):
        raise argparse.ArgumentTypeError("%s: not a directory (a build's python/ folder)" % path)
    return label, os.path.abspath(path)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--module-dir", type=module_dir_arg, action="append", default=[],
                   metavar="[LABEL=]DIR",
                   help="a build's python/ folder holding the kobal module; repeat to compare "
                        "builds (default: build-release/python, else build/python)")
    p.add_argument("--calls", type=int, default=20000, help="calls per measured run (N)")
    p.add_argument("--depths", type=int, nargs="+", default=[0, 10, 50],
                   help="Python frames between a nested call and the call-out's override")
    p.add_argument("--layouts", type=int, default=3,
                   help="heap layouts each case runs under (the median is reported)")
    p.add_argument("--jobs", type=int, default=3, help="callgrind runs at a time")
    p.add_argument("--timing", action="store_true",
                   help="also time the cases in plain processes (ns per call, this machine)")
    p.add_argument("--repeat", type=int, default=30, help="timed repetitions (best of)")
    p.add_argument("--json", help="also write the figures to this file")
    p.add_argument("--child", metavar="CASE", help=argparse.SUPPRESS)
    p.add_argument("--layout", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--child-timing", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)

    if args.child or args.child_timing:
        args.module_dir = args.module_dir[0][1]
        if args.child:
            args.case = args.child
            child_once(args)
        else:
            child_timing(args)
        return 0

    if args.calls < 1 or args.layouts < 1:
        p.error("--calls and --layouts must be at least 1")
    if not args.module_dir:
        if not os.path.isdir(default_module_dir()):
            p.error("no build of the module in build-release/ or build/: name one with "
                    "--module-dir")
        args.module_dir = [module_dir_arg(default_module_dir())]
    args.module_dirs = [d for _, d in args.module_dir]
    # A column is named by its label, or the build's folder and its parent.
    args.labels = {d: label or os.path.join(*d.rstrip(os.sep).split(os.sep)[-3:-1])
                   for label, d in args.module_dir}
    for d in args.module_dirs:
        print("%s: %s" % (args.labels[d], d))

    started = time.monotonic()
    median, each = instructions(args)
    figures = {"instructions": median, "instructions_per_layout": each}
    print()
    table("instructions per call (callgrind, (run of %d calls - run of 0) / %d, median of %d "
          "heap layouts)" % (args.calls, args.calls, args.layouts), median, args, "%.1f")
    print("%-38s" % "spread over the layouts (max - min)" + "".join(
        " %*s" % (column_width(args), "%.1f" % max(max(v) - min(v) for v in each[d].values()))
        for d in args.module_dirs))
    print("(%.0f s of callgrind runs)" % (time.monotonic() - started))
    if args.timing:
        figures["ns"] = timings(args)
        print()
        table("ns per call (plain processes, best of %d runs of %d calls; %s)"
              % (args.repeat, args.calls, machine()), figures["ns"], args, "%.1f")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({args.labels[d]: {k: v[d] for k, v in figures.items()}
                       for d in args.module_dirs}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""kobal reads internals of CPython, pybind11 and greenlet as the versions it
knows lay them out, and on any other version it says so rather than switch a
guarantee off unseen.

- The build: CMake stops on a CPython, pybind11 or installed greenlet of a
  version src/python/host_internals.h does not list, naming the ones it
  lists (cmake/known_versions.cmake, run here when a probe project
  configures, with the versions each row makes up from the listed ones and
  a greenlet of its own); and a source compiled against headers of another
  CPython or pybind11 stops the compiler, saying so.
- At run time: a host that imports a greenlet of another version has every
  call into kobal refused with a RuntimeError that says so, from the first
  call that finds it imported (without greenlet's slots kobal cannot tell one
  greenlet from another). Each row runs in a child of its own: the refusal
  lasts for the process.
- One home: CPython's and greenlet's layouts are read in host_internals.h
  alone, and every file that reaches into pybind11's internals is one that
  host_internals.h names, so that whoever adds a version there sees every
  place it may change."""

import json
import os
import re
import sys

import pytest

HERE = os.path.abspath(__file__)
ROOT = os.path.dirname(os.path.dirname(HERE))
HOME = os.path.join(ROOT, "src", "python", "host_internals.h")
TIMEOUT = 30   # for budget(): a child, or one configure of the check


def known_versions():
    """{"PYTHON": ["3.11.2"], ...} as host_internals.h lists them."""
    with open(HOME) as f:
        lines = re.findall(r'^#define KOBAL_KNOWN_(\w+) "([^"]*)"$', f.read(), re.M)
    return {what: versions.split() for what, versions in lines}


NAMES = {"PYTHON": "CPython", "PYBIND11": "pybind11", "GREENLET": "greenlet"}

# ---- The build -----------------------------------------------------------------------


def unknown_forms(version):
    """Versions that are not `version` but look like it: a digit more in its
    last part, its last part one more, the next minor, the version without
    its last part, its dots another character or a digit, and none stated."""
    parts = version.split(".")
    bumped = parts[:-1] + [str(int(parts[-1]) + 1)]
    next_minor = parts[:1] + [str(int(parts[1]) + 1)] + ["0"] * (len(parts) - 2)
    dots = [version.replace(".", "x")]
    dots += [".".join(parts[:i]) + "0" + ".".join(parts[i:]) for i in range(1, len(parts))]
    return [version + "0", ".".join(bumped), ".".join(next_minor), ".".join(parts[:-1])] + \
        dots + [""]


def check_rows():
    rows = []
    for what, versions in sorted(known_versions().items()):
        for version in versions:
            rows.append((what, version, True))
            rows.append((what, version + "+", True))   # a local build of it
            rows.extend((what, form, False) for form in unknown_forms(version)
                        if form not in versions)
    return rows


def tool_env():
    """This process's environment without the sanitizers' runtimes, which
    the build's own tools were not built with."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


# A project that runs the build's check as the build runs it, when CMake
# configures, on the versions it is given: with the policies of the
# top-level CMakeLists.txt, and the greenlet the interpreter imports.
PROBE = """{minimum}
project(kobal_version_probe NONE)
include({root}/cmake/known_versions.cmake)
kobal_require_known_versions("${{PROBE_PYTHON}}" "${{PROBE_PYBIND11}}" "${{PROBE_INTERPRETER}}")
"""

# Greenlets the probe's interpreter imports in place of the installed one.
GREENLETS = {
    "none installed": ("sitecustomize.py", "import sys\nsys.modules['greenlet'] = None\n"),
    "not importable": ("greenlet/__init__.py", "raise ImportError('a broken greenlet')\n"),
}


def configure_probe(tmp_path, python, pybind11, greenlet):
    """Configures the probe with those versions; `greenlet` is the version
    of the greenlet its interpreter imports ("": one that states none), or a
    key of GREENLETS. Returns the configure's CompletedProcess."""
    from children import run_child
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        minimum = re.search(r"^cmake_minimum_required\(.*?\)", f.read(), re.M).group(0)
    probe = tmp_path / "probe"
    probe.mkdir()
    (probe / "CMakeLists.txt").write_text(PROBE.format(minimum=minimum, root=ROOT))
    site = tmp_path / "site"
    name, text = GREENLETS.get(greenlet) or (
        "greenlet/__init__.py", "__version__ = %r\n" % greenlet if greenlet else "")
    (site / name).parent.mkdir(parents=True, exist_ok=True)
    (site / name).write_text(text)
    env = dict(tool_env(), PYTHONPATH=str(site))
    cmake = os.environ.get("KOBAL_CMAKE", "cmake")
    return run_child([cmake, "-S", probe, "-B", tmp_path / "build", "-DPROBE_PYTHON=" + python,
                      "-DPROBE_PYBIND11=" + pybind11, "-DPROBE_INTERPRETER=" + sys.executable],
                     TIMEOUT, env=env, what="the version check's configure")


def run_check(tmp_path, what, version):
    """The probe's configure with `version` for `what`, known ones for the rest."""
    found = {kind: versions[0] for kind, versions in known_versions().items()}
    found[what] = version
    return configure_probe(tmp_path, found["PYTHON"], found["PYBIND11"], found["GREENLET"])


def test_every_kind_has_a_known_version():
    assert {what: bool(v) for what, v in known_versions().items()} == dict.fromkeys(NAMES, True)


@pytest.mark.parametrize("what,version,known", check_rows(),
                         ids=["%s-%s" % (w, v or "none") for w, v, _ in check_rows()])
def test_the_build_stops_on_a_version_it_does_not_know(what, version, known, tmp_path):
    done = run_check(tmp_path, what, version)
    if known:
        assert done.returncode == 0, done.stderr
        return
    assert done.returncode != 0, "the check let %s %r pass" % (NAMES[what], version)
    said = " ".join(done.stderr.split())
    listed = " ".join(known_versions()[what])
    assert ("kobal knows the internals of %s %s only, and %s here is %s."
            % (NAMES[what], listed, NAMES[what], version or "of a version it does not state")
            ) in said, done.stderr


@pytest.mark.parametrize("greenlet", GREENLETS)
def test_the_build_checks_the_greenlet_its_interpreter_would_import(greenlet, tmp_path):
    done = run_check(tmp_path, "GREENLET", greenlet)
    if greenlet == "none installed":
        assert done.returncode == 0, done.stderr
        assert "greenlet: not installed, nothing to check" in done.stdout, done.stdout
        return
    assert done.returncode != 0, "the check went on without a greenlet it could import"
    assert ("kobal: %s could not import its greenlet" % sys.executable
            ) in " ".join(done.stderr.split()), done.stderr


# Headers of another version, as a source of kobal's sees them: the version
# macros the gates read, redefined once the real headers have set them.
FAKED_HEADERS = {
    "the headers here": ("", None),
    "CPython 3.12.1": ('#undef PY_VERSION\n#define PY_VERSION "3.12.1"\n',
                       "CPython 3.12.1"),
    "pybind11 2.11.1": ("#undef PYBIND11_VERSION_MINOR\n#define PYBIND11_VERSION_MINOR 11\n"
                        "#undef PYBIND11_VERSION_PATCH\n#define PYBIND11_VERSION_PATCH 1\n",
                        "pybind11 2.11.1"),
}


@pytest.mark.parametrize("headers", FAKED_HEADERS)
def test_a_source_compiled_against_headers_of_another_version_stops_the_build(
        headers, tmp_path):
    from children import run_child
    faked, found = FAKED_HEADERS[headers]
    source = tmp_path / "gate.cc"
    source.write_text("#include <Python.h>\n#include <pybind11/detail/common.h>\n" + faked +
                      '#include "python/host_internals.h"\n')
    includes = os.environ.get("KOBAL_CXX_INCLUDES",
                              "%s/src:/usr/include:/usr/include/python3.11" % ROOT)
    done = run_child([os.environ.get("KOBAL_CXX", "c++"), "-std=c++17", "-fsyntax-only"] +
                     ["-I" + d for d in includes.split(":")] + [str(source)], TIMEOUT,
                     env=tool_env(), what="the compiler")
    if found is None:
        assert done.returncode == 0, done.stderr
        return
    assert done.returncode != 0, "the build went on with " + found
    what = found.split()[0]
    listed = " ".join(known_versions()["PYTHON" if what == "CPython" else "PYBIND11"])
    assert ("kobal knows the internals of %s %s only, and these headers are %s"
            % (what, listed, found)) in done.stderr, done.stderr


# ---- At run time: a greenlet kobal does not know --------------------------------------

def calls():
    """Bound calls of several kinds: a constructor, a method (an operator),
    a function of a library whose front door came after the refusal (the
    test hooks, imported here)."""
    from kobal.client.proto.status_proto import Status
    from kobal.invalidations.tolm import TolmAuthData

    def hooks_function():
        import kobal_test_hooks
        return kobal_test_hooks.status_number(Status.SUCCESS)

    return [("TolmAuthData()", TolmAuthData),
            ("Status ==", lambda: Status.SUCCESS == Status.CANCELLED),
            ("a test hook", hooks_function)]


def outcome(call):
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None


def greenlet_child(row):
    """Prints, as JSON, what each call raised (None: it was accepted)."""
    import gc
    said = {}
    if row != "imported after kobal's calls":
        import greenlet
        if row == "another version":
            greenlet.__version__ = "3.0.0"
        elif row == "no version stated":
            del greenlet.__version__
    from host_parts import OnlineNetwork, options
    from kobal.client.base.task_executor import TaskExecutor
    from kobal.client.common.http_client import HttpClient
    from kobal.client.common.metrics_delegate import MetricsDelegate
    from kobal.invalidations.push_notification_manager import PushNotificationManager
    from kobal.invalidations.tolm import TolmAuthData

    if row == "imported after kobal's calls":
        callbacks = []

        class Network(OnlineNetwork):
            def ListenForNetworkStatusChange(self, callback):
                callbacks.append(callback)

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                pass

        manager = PushNotificationManager(options(), Network(), MetricsDelegate(),
                                          TaskExecutor(), Client())
        manager.Start(TolmAuthData(), -1, lambda *_: None, lambda *_: None, lambda *_: None)
        assert callbacks, "no callable was handed out"
        import greenlet
        greenlet.__version__ = "3.0.0"
        # The first call after the import finds it, and is refused itself.
        said["the network-status callback"] = outcome(lambda: callbacks[0](True))
        said["its manager's Restart"] = outcome(manager.Restart)
        # Destructions are not refused: they free what they hold.
        del manager, callbacks
        gc.collect()
    for name, call in calls():
        said[name] = outcome(call)
        said[name + ", again"] = outcome(call)
    print(json.dumps(said), flush=True)


GREENLET_ROWS = ["another version", "no version stated", "imported after kobal's calls",
                 "the version kobal knows"]


@pytest.mark.parametrize("row", GREENLET_ROWS)
def test_a_greenlet_kobal_does_not_know_has_every_call_refused(row):
    from children import run_child
    done = run_child([sys.executable, HERE, "greenlet", row], TIMEOUT, what="the greenlet child")
    assert done.returncode == 0, done.stderr[-3000:]
    said = json.loads(done.stdout.splitlines()[-1])
    if row == "the version kobal knows":
        assert set(said.values()) == {None}, said
        return
    found = "of a version it does not state" if row == "no version stated" else "3.0.0"
    refusal = ("kobal knows the internals of greenlet %s only, and greenlet here is %s: kobal "
               "cannot tell one greenlet from another there, and refuses every call"
               % (" ".join(known_versions()["GREENLET"]), found))
    assert said == dict.fromkeys(said, refusal), said
    assert len(said) >= 4, said


# ---- One home ------------------------------------------------------------------------

# Reads of CPython's and greenlet's layouts: the interpreter's internal
# headers, its private names, the fields it documents as its own, greenlet's
# capsule.
RAW_READS = re.compile(r"Py_BUILD_CORE|pycore_|\b_Py\w+|ma_version_tag|cframe|_C_API")
# Reaches into pybind11's internals.
PYBIND11_REACHES = re.compile(r"\b(py|pybind11)::detail::|\bget_(local_)?internals\b")


def native_sources():
    for folder in ("src/python", "tests/native"):
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith((".h", ".cc")):
                yield os.path.join(folder, name)


def test_every_read_of_internals_is_in_the_home_or_named_there():
    with open(HOME) as f:
        home = f.read()
    named = home[:home.index("#ifndef")]   # the list at its top
    stray, unnamed = [], []
    for path in native_sources():
        if os.path.join(ROOT, path) == HOME:
            continue
        with open(os.path.join(ROOT, path)) as f:
            text = f.read()
        stray.extend("%s: %s" % (path, m.group(0)) for m in RAW_READS.finditer(text))
        if PYBIND11_REACHES.search(text) and path.replace("src/python/", "") not in named:
            unnamed.append(path)
    assert not stray, "read outside src/python/host_internals.h: " + ", ".join(stray)
    assert not unnamed, "reach into pybind11 that host_internals.h does not name: " + \
        ", ".join(unnamed)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(HERE))
    if sys.argv[1] == "greenlet":
        greenlet_child(sys.argv[2])

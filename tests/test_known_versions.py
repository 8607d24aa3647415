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
  alone, and every file that reaches into pybind11's internals has an entry
  of its own in host_internals.h's list of reaches (a file it names in its
  prose only is not listed), so that whoever adds a version there sees every
  place it may change; rows that change a copy of the sources show the check
  finding each kind of unlisted read."""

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
PYBIND11_REACHES = re.compile(r"\b(?:py|pybind11)::detail::\w*|\bget_(?:local_)?internals\b")

# An entry of host_internals.h's list of reaches, in the comment before its
# code: "//  - FILE[, FILE ...]: what it reads", its text going on in lines
# indented further. A FILE with a folder is from the top of the tree, one
# without is in src/python/. An entry whose text before its first colon is
# not such a list names no file (a note).
ENTRY = re.compile(r"^//( +)- (.*)$")
SOURCE_NAME = re.compile(r"[\w./-]+\.(?:h|cc)")


def listed_reaches(home):
    """{source path: [what the entry says it reads, ...]}, from the list of
    `home`, the text of host_internals.h."""
    entries, entry = [], None
    for line in home[:home.index("#ifndef")].splitlines():
        begins = ENTRY.match(line)
        if begins:
            entry = [len(begins.group(1)), begins.group(2)]
            entries.append(entry)
        elif entry is not None and re.match(r"// {%d,}\S" % (entry[0] + 1), line):
            entry[1] += " " + line[2:].strip()
        else:
            entry = None
    listed = {}
    for _, text in entries:
        head, colon, what = text.partition(":")
        files = [f.strip() for f in re.split(r",|\band\b", head) if f.strip()]
        if colon and files and all(SOURCE_NAME.fullmatch(f) for f in files):
            for f in files:
                listed.setdefault(f if "/" in f else "src/python/" + f, []).append(what.strip())
    return listed


def unlisted_reads(sources, home):
    """What `sources` ({path: text}, host_internals.h among them as
    src/python/host_internals.h) read of internals that `home`, the text of
    host_internals.h, does not list: CPython's and greenlet's layouts read
    outside it; reaches into pybind11 of a source that no entry of its list
    names, or an entry that says nothing of what it reads; entries naming a
    source that is not there."""
    listed = listed_reaches(home)
    found = ["no entry in the list of reaches"] if not listed else []
    for path, text in sorted(sources.items()):
        if path == "src/python/host_internals.h":
            continue
        found.extend("%s reads %s outside host_internals.h" % (path, m.group(0))
                     for m in RAW_READS.finditer(text))
        reaches = sorted(set(m.group(0) for m in PYBIND11_REACHES.finditer(text)))
        if reaches and not any(listed.get(path, [])):
            found.append("%s reaches %s, and no entry of host_internals.h's list names it "
                         "with what it reads" % (path, ", ".join(reaches)))
    found.extend("host_internals.h lists %s, which is not there" % path
                 for path in sorted(listed) if path not in sources)
    return found


def native_sources():
    """{path from the top of the tree: text} of every native source that
    may read internals."""
    sources = {}
    for folder in ("src/python", "tests/native"):
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith((".h", ".cc")):
                with open(os.path.join(ROOT, folder, name)) as f:
                    sources[folder + "/" + name] = f.read()
    return sources


def test_every_read_of_internals_is_in_the_home_or_listed_there():
    sources = native_sources()
    assert unlisted_reads(sources, sources["src/python/host_internals.h"]) == []


def without_entry(home, source):
    """`home` without the entry that names `source` (and its lines)."""
    lines, out, dropping = home.splitlines(keepends=True), [], False
    for line in lines:
        begins = ENTRY.match(line)
        if begins:
            dropping = begins.group(2).startswith(source + ":")
        elif not line.startswith("//    "):
            dropping = False
        if not dropping:
            out.append(line)
    return "".join(out)


REACH = "\nvoid* Reach() { return &pybind11::detail::get_internals(); }\n"

# Each row changes the tree (sources, host_internals.h's text) as a change
# that goes unlisted would, and names what the check must find (None: the
# change is listed, and it finds nothing).
UNLISTED = {
    "the list reflowed, each entry's text on the lines after its files":
        (lambda sources, home: re.sub(r"^(//  - [^:\n]*:) ", r"\1\n//    ", home, flags=re.M),
         None),
    "an entry added, of a source that reaches nothing":
        (lambda sources, home: home.replace(
            "//  - collector_hook.cc:", "//  - host_lock.h: nothing.\n//  - collector_hook.cc:"),
         None),
    "collector_hook.cc's entry saying nothing":
        (lambda sources, home: re.sub(r"(//  - collector_hook.cc:).*\n(//    .*\n)*", r"\1\n",
                                      home),
         "src/python/collector_hook.cc reaches"),
    "a reach in module.cc, which the header's prose names":
        (lambda sources, home: sources.update({
            "src/python/module.cc": sources["src/python/module.cc"] + REACH}),
         "src/python/module.cc reaches pybind11::detail::get_internals"),
    "a reach in which_stack.cc, which the header's prose names":
        (lambda sources, home: sources.update({
            "src/python/which_stack.cc": sources["src/python/which_stack.cc"] +
            "\nauto* info = py::detail::get_type_info(typeid(int));\n"}),
         "src/python/which_stack.cc reaches py::detail::get_type_info"),
    "a reach in a new source":
        (lambda sources, home: sources.update({"src/python/new_reach.cc": REACH}),
         "src/python/new_reach.cc reaches pybind11::detail::get_internals"),
    "a reach in a test module":
        (lambda sources, home: sources.update({
            "tests/native/winplatform_control.cc":
            sources["tests/native/winplatform_control.cc"] + REACH}),
         "tests/native/winplatform_control.cc reaches"),
    "front_door.cc's entry gone":
        (lambda sources, home: without_entry(home, "front_door.cc"),
         "src/python/front_door.cc reaches"),
    "a CPython layout read outside the home":
        (lambda sources, home: sources.update({
            "src/python/host_lock.h": sources["src/python/host_lock.h"] +
            "\ninline bool Finalizing() { return _Py_IsFinalizing(); }\n"}),
         "src/python/host_lock.h reads _Py_IsFinalizing outside host_internals.h"),
    "an entry of a source that is not there":
        (lambda sources, home: home.replace("//  - collector_hook.cc:",
                                            "//  - collector_hooks.cc:"),
         "host_internals.h lists src/python/collector_hooks.cc, which is not there"),
}


@pytest.mark.parametrize("change", UNLISTED)
def test_a_read_of_internals_that_goes_unlisted_is_found(change):
    make, expected = UNLISTED[change]
    sources = native_sources()
    home = sources["src/python/host_internals.h"]
    home = make(sources, home) or home
    found = unlisted_reads(sources, home)
    if expected is None:
        assert found == []
    else:
        assert any(f.startswith(expected) for f in found), found


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(HERE))
    if sys.argv[1] == "greenlet":
        greenlet_child(sys.argv[2])

"""Members of the bound classes reached on an object that has no native part:
None as `self` in the unbound form (HttpDelegate.IsOnline(None)), or an
instance made by __new__ whose __init__ never ran. Each raises TypeError;
none may crash the process. So does an instance of a host class with more
than one bound base that lacks a base's native object.

The probes are derived from the modules themselves: every class that a kobal
module binds, every method (each overload, with arguments of the types its
signature names) and every property (read and write), so a class or member
added later is probed too. They run in a child process that reports each one
as it goes; a probe that kills the child is recorded as a crash and the next
child resumes after it."""

import json
import re
import sys
import traceback

import pytest

import kobal  # noqa: F401  (loads every module the probes walk)
from children import run_child, run_rows
from host_parts import OnlineNetwork, a_location, options
from kobal.client.base.instrumentation import Instrumentation, InstrumentationProvider
from kobal.client.base.location import LogLevel
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient
from kobal.client.common.http_delegate import HttpDelegate
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.invalidations.push_notification_manager import PushNotificationManager
from kobal.invalidations.tolm import NetworkDelegate

# Attributes that are not members of an instance: construction is the
# binding layer's own (it checks `self` itself), and __setstate__ completes an
# instance that __new__ made, as unpickling does.
CONSTRUCTORS = {"__init__", "__new__", "__setstate__"}


def bound_classes():
    for module_name in sorted(name for name in sys.modules if name.startswith("kobal.")):
        module = sys.modules[module_name]
        for name, cls in sorted(vars(module).items()):
            if isinstance(cls, type) and cls.__module__ == module_name:
                yield cls


def split_arguments(text):
    """'a: int, b: Callable[[int, str], None]' -> ['a: int', 'b: Callable[...]']"""
    parts, depth, current = [], 0, ""
    for char in text:
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        depth += char in "[("
        depth -= char in "])"
        current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def signatures(name, doc):
    """The argument types after `self` of each overload the docstring lists."""
    found = []
    for match in re.finditer(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> (.*)$",
                             doc or "", re.M):
        arguments = split_arguments(match.group(1))
        found.append([part.split(": ", 1)[1] for part in arguments[1:]])
    return found or [[]]


def return_type(doc):
    match = re.search(r"\) -> (.*)$", (doc or "").splitlines()[0] if doc else "")
    return match.group(1) if match else "object"


def sample(type_text):
    """A value of the type a signature names, or None where none can be made."""
    simple = {"int": 0, "bool": False, "float": 0.0, "str": "", "bytes": b"",
              "Union[bytes, str]": b""}
    if type_text in simple:
        return simple[type_text]
    if type_text.startswith("Callable"):
        return lambda *args: None
    if type_text.startswith("List"):
        return []
    module_name, _, class_name = type_text.rpartition(".")
    cls = getattr(sys.modules.get(module_name), class_name, None)
    if isinstance(cls, type):
        try:
            return cls(0) if hasattr(cls, "__members__") else cls()
        except Exception:
            return None
    return None


def probes():
    """(identifier, class, member name, kind, arguments) of every probe, in
    a fixed order; kind is 'call', 'get' or 'set'."""
    found = []
    for cls in bound_classes():
        for name, member in sorted(vars(cls).items()):
            if name in CONSTRUCTORS or name in ("__doc__", "__module__"):
                continue
            kind = type(member).__name__
            if kind in ("instancemethod", "method_descriptor"):
                for index, types in enumerate(signatures(name, member.__doc__)):
                    arguments = tuple(sample(t) for t in types)
                    found.append(("%s.%s#%d" % (cls.__name__, name, index), cls, name, "call",
                                  arguments))
            elif kind in ("property", "getset_descriptor"):
                getter = getattr(member, "fget", None)
                value = sample(return_type(getter.__doc__ if getter else member.__doc__))
                found.append(("%s.%s get" % (cls.__name__, name), cls, name, "get", ()))
                if kind == "getset_descriptor" or member.fset is not None:
                    found.append(("%s.%s set" % (cls.__name__, name), cls, name, "set",
                                  (value,)))
    return found


def run_probe(cls, name, kind, arguments, self_kind):
    """Runs one probe with None or a __new__-made instance as `self`."""
    member = vars(cls)[name]
    if self_kind == "none":
        if kind == "call":
            function = getattr(cls, name)  # the plain function of an instancemethod
            return function(None, *arguments)
        accessor = getattr(member, "fget" if kind == "get" else "fset", None)
        if accessor is not None:
            return accessor(None, *arguments)
        return member.__get__(None) if kind == "get" else member.__set__(None, *arguments)
    instance = cls.__new__(cls)
    if kind == "call":
        return getattr(instance, name)(*arguments)
    if kind == "get":
        return getattr(instance, name)
    return setattr(instance, name, *arguments)


def child(start):
    """Runs the probes from index `start` on, printing each outcome as it
    goes: 'begin i' before a probe, 'end i outcome' after it."""
    cases = [(ident, cls, name, kind, args, self_kind)
             for ident, cls, name, kind, args in probes() for self_kind in ("none", "new")]
    print("count %d" % len(cases), flush=True)
    for index in range(start, len(cases)):
        ident, cls, name, kind, arguments, self_kind = cases[index]
        print("begin %d" % index, flush=True)
        try:
            run_probe(cls, name, kind, arguments, self_kind)
            outcome = "returned"
        except TypeError as error:
            outcome = "TypeError " + str(error).splitlines()[0] if str(error) else "TypeError"
        except BaseException as error:  # noqa: B902 - every other outcome is a finding
            outcome = "%s %s" % (type(error).__name__, error)
        print("end %d %s" % (index, outcome.replace("\n", " ")), flush=True)


def all_outcomes():
    """Outcome of every probe, by index, running children until each probe
    has one; a probe during which the child died is recorded as a crash."""
    outcomes = {}
    start, count = 0, None
    while count is None or start < count:
        result = run_child([sys.executable, __file__, str(start)], 30)
        current = None
        for line in result.stdout.splitlines():
            word, _, rest = line.partition(" ")
            if word == "count":
                count = int(rest)
            elif word == "begin":
                current = int(rest)
            elif word == "end":
                index, _, outcome = rest.partition(" ")
                outcomes[int(index)] = outcome
                current = None
        if result.returncode == 0:
            break
        assert current is not None, "child failed outside a probe:\n" + result.stderr
        outcomes[current] = "crash (exit status %d)" % result.returncode
        start = current + 1
    return outcomes


CASES = [(ident, self_kind) for ident, _, _, _, _ in probes() for self_kind in ("none", "new")]


@pytest.fixture(scope="module")
def outcomes():
    return all_outcomes()


def test_the_probes_cover_every_public_member():
    # The walk finds what the modules bind; a shrinking list would mean the
    # walk went wrong, not that members went away.
    public = {ident.split("#")[0].split(" ")[0] for ident, _ in CASES
              if not ident.split(".", 1)[1].startswith("_")}
    assert len(public) >= 64
    assert {"HttpDelegate.IsOnline", "HttpDelegate.ShouldCancelRequest", "NetworkDelegate.IsOnline",
            "Location.ToString", "TolmToken.value", "TolmToken.SerializeAsString",
            "TolmCredentials.SerializeAsString", "RequestContext.url"} <= public


@pytest.mark.parametrize("index", range(len(CASES)),
                         ids=["%s (%s)" % (ident, self_kind) for ident, self_kind in CASES])
def test_a_member_without_a_native_object_raises_type_error(outcomes, index):
    assert outcomes.get(index, "no outcome").startswith("TypeError"), outcomes.get(index)


def test_the_errors_say_what_self_is():
    # None is None where an object is required (a RuntimeError as well); an
    # instance without its native part is a TypeError.
    from kobal.client.common.http_delegate import HttpDelegate
    from kobal.client.proto.invalidations_proto import TolmToken
    with pytest.raises(RuntimeError, match="^self must be HttpDelegate, not None$"):
        HttpDelegate.IsOnline(None)
    with pytest.raises(TypeError, match=r"^TolmToken\.value\(\): self is a TolmToken without a "
                                        r"native object \(made by __new__ alone\)$"):
        TolmToken.__new__(TolmToken).value()


# ---- Host classes with more than one bound base ----------------------------------------
#
# Such an object holds a native object for each bound base. Made by __new__
# alone it holds none; made by an __init__ that ran only its first base's
# (the binding library then raises, but the __init__ may have kept the
# object) it lacks the others'. As `self` or as an argument where a base it
# lacks is expected, it raises the TypeError above.

def manager(network=None, metrics=None, executor=None, client=None):
    return PushNotificationManager(options(), network or OnlineNetwork(),
                                   metrics or MetricsDelegate(), executor or TaskExecutor(),
                                   client or HttpClient())


# For each base: a call with the object as `self`, one with it as an
# argument, and what the TypeError of each names.
AS_SELF = {
    NetworkDelegate: (NetworkDelegate.IsOnline, "NetworkDelegate.IsOnline(): self"),
    MetricsDelegate: (lambda o: MetricsDelegate.RecordAssertion(o, a_location()),
                      "MetricsDelegate.RecordAssertion(): self"),
    HttpDelegate: (HttpDelegate.ShouldCancelRequest, "HttpDelegate.ShouldCancelRequest(): self"),
    TaskExecutor: (lambda o: TaskExecutor.ScheduleWork(o, 0, a_location(), None),
                   "TaskExecutor.ScheduleWork(): self"),
    HttpClient: (lambda o: HttpClient.Execute(o, None, None), "HttpClient.Execute(): self"),
    InstrumentationProvider: (lambda o: InstrumentationProvider.Log(o, LogLevel.kInfo, b""),
                              "InstrumentationProvider.Log(): self"),
}
AS_ARGUMENT = {
    NetworkDelegate: (lambda o: manager(network=o),
                      "PushNotificationManager.__init__(): network_delegate"),
    MetricsDelegate: (lambda o: manager(metrics=o),
                      "PushNotificationManager.__init__(): metrics_delegate"),
    HttpDelegate: (HttpDelegate, "HttpDelegate.__init__(): delegate"),
    TaskExecutor: (lambda o: manager(executor=o),
                   "PushNotificationManager.__init__(): task_executor"),
    HttpClient: (lambda o: manager(client=o), "PushNotificationManager.__init__(): http_client"),
    InstrumentationProvider: (Instrumentation.Initialize, "Instrumentation.Initialize(): provider"),
}
COMBINATIONS = [(NetworkDelegate, MetricsDelegate), (HttpDelegate, TaskExecutor),
                (HttpClient, InstrumentationProvider),
                (TaskExecutor, HttpClient, MetricsDelegate)]
MADE = ["__new__ alone", "first base's __init__ alone"]
KEPT = []   # the objects an __init__ kept before the binding library raised


def make(bases, made):
    if made == "__new__ alone":
        cls = type("Both", bases, {})
        return cls.__new__(cls)

    def __init__(self):
        bases[0].__init__(self)
        KEPT.append(self)

    cls = type("Half", bases, {"__init__": __init__})
    with pytest.raises(TypeError, match="must be called when overriding __init__"):
        cls()
    return KEPT.pop()


def multi_base_rows():
    rows = {}
    for bases in COMBINATIONS:
        for made in MADE:
            # What it lacks: every base, or all but the first.
            for base in bases[made != "__new__ alone":]:
                for role, calls in (("self", AS_SELF), ("argument", AS_ARGUMENT)):
                    name = "%s|%s|%s as %s" % ("+".join(b.__name__ for b in bases), made,
                                               base.__name__, role)
                    rows[name] = (bases, made) + calls[base]
    return rows


MULTI_BASE_ROWS = multi_base_rows()


def multi_base_row(bases, made, call, names):
    obj = make(bases, made)
    try:
        call(obj)
    except TypeError as error:
        expected = "%s is a %s without a native object" % (names, type(obj).__name__)
        assert str(error).startswith(expected), str(error)
    else:
        raise AssertionError("the call returned")


def multi_base_child(names):
    for name in names:
        print("BEGIN " + name, flush=True)
        try:
            multi_base_row(*MULTI_BASE_ROWS[name])
            result = {"row": name, "ok": True}
        except BaseException:
            result = {"row": name, "ok": False, "error": traceback.format_exc(limit=-2)}
        print("END " + json.dumps(result), flush=True)


@pytest.fixture(scope="module")
def multi_base_outcomes():
    return run_rows([sys.executable, __file__, "multi-base"], MULTI_BASE_ROWS, 30)


@pytest.mark.parametrize("row", MULTI_BASE_ROWS)
def test_an_object_of_several_bound_bases_without_a_native_part_raises_type_error(
        multi_base_outcomes, row):
    result = multi_base_outcomes[row]
    assert result["ok"], result["error"]


if __name__ == "__main__":
    if sys.argv[1] == "multi-base":
        multi_base_child(sys.argv[2:])
    else:
        child(int(sys.argv[1]))

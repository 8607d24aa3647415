"""Members of the bound classes reached on an object that has no native part:
None as `self` in the unbound form (HttpDelegate.IsOnline(None)), or an
instance made by __new__ whose __init__ never ran. Each raises TypeError;
none may crash the process.

The probes are derived from the modules themselves: every class that a kobal
module binds, every method (each overload, with arguments of the types its
signature names) and every property (read and write), so a class or member
added later is probed too. They run in a child process that reports each one
as it goes; a probe that kills the child is recorded as a crash and the next
child resumes after it."""

import re
import sys

import pytest

import kobal  # noqa: F401  (loads every module the probes walk)
from children import run_child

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


if __name__ == "__main__":
    child(int(sys.argv[1]))

"""Overloaded methods of the bound classes, called with the argument of a
later overload: an earlier overload that takes a bound class must refuse
that argument at once. The binding library's own refusal first looks on the
argument's type for a class of another module, an attribute lookup that
fails and builds its error, which costs more than the call itself on the
per-chunk road (OnResponseDataChunkReceived with bytes).

The overloads come from the modules: every method whose docstring lists
overloads, so a chain added later is covered too. The lookup is seen through
a metaclass whose __getattr__ records what was looked for on the type."""

import re
import sys

import pytest

import kobal  # noqa: F401  (loads every module walked below)

looked_up = []


class Spy(type):
    def __getattr__(cls, name):
        looked_up.append(name)
        raise AttributeError(name)


class SpyBytes(bytes, metaclass=Spy):
    pass


class SpyStr(str, metaclass=Spy):
    pass


class SpyInt(int, metaclass=Spy):
    pass


SAMPLES = {"bytes": SpyBytes(b"ab"), "str": SpyStr("ab"), "Union[bytes, str]": SpyBytes(b"ab"),
           "int": SpyInt(1)}


def arguments(text):
    """'a: int, b: Union[bytes, str]' -> ['int', 'Union[bytes, str]']"""
    parts, depth, current = [], 0, ""
    for char in text + ",":
        if char == "," and depth == 0:
            if current.strip():
                parts.append(current.strip().split(": ", 1)[1])
            current = ""
            continue
        depth += (char in "[(") - (char in "])")
        current += char
    return parts


def overload_chains():
    """(class, method name, argument types of each overload after `self`)."""
    for module_name in sorted(n for n in sys.modules if n.startswith("kobal.")):
        module = sys.modules[module_name]
        for cls in [c for _, c in sorted(vars(module).items())
                    if isinstance(c, type) and c.__module__ == module_name]:
            for name, member in sorted(vars(cls).items()):
                doc = getattr(member, "__doc__", None) or ""
                if "Overloaded function." not in doc:
                    continue
                overloads = [m.group(1) for m in re.finditer(
                    r"^\d+\. " + re.escape(name) + r"\(self: [^,)]*(?:, )?(.*)\) -> ", doc, re.M)]
                yield cls, name, [arguments(o) for o in overloads]


CASES = [(cls, name, types) for cls, name, chain in overload_chains()
         for types in chain[1:] if types and all(t in SAMPLES for t in types)]


def test_the_walk_finds_the_chunk_chain():
    assert any(cls.__name__ == "HttpDelegate" and name == "OnResponseDataChunkReceived"
               for cls, name, _ in CASES)


@pytest.mark.parametrize("cls,name,types", CASES,
                         ids=["%s.%s(%s)" % (c.__name__, n, ", ".join(t)) for c, n, t in CASES])
def test_an_earlier_overload_refuses_a_later_ones_argument_without_a_lookup(cls, name, types):
    call = cls if name == "__init__" else getattr(cls(), name)
    del looked_up[:]
    try:
        call(*[SAMPLES[t] for t in types])
    except Exception:
        pass  # what the call itself makes of a sample is not at issue here
    assert [n for n in looked_up if "pybind11" in n] == []

"""The fast entries to the methods a host calls on every exchange: a call that
an entry takes must come out exactly as the method as bound makes it.

The entries are found in the modules themselves: an entry is an instance
method whose function keeps the method as bound as its __self__, so an entry
added later is covered too. Each is called positionally (the entry's road)
and by keyword (always the bound method's road) with arguments generated
from the bound method's signature: the usual types and their subclasses,
text with CR/LF and lone surrogates, bytes that are not UTF-8, the edges of
each integer range, None and objects of other types, and a wrong or missing
`self` through the class. Both roads must give the same result or the same
error, and tell the native delegate the same."""

import itertools
import re
import sys

import pytest

import kobal_test_hooks as hooks
from kobal.client.base.chunked_buffer import ChunkedBuffer
from kobal.client.common.http_client import HttpClient, HttpMethod
from kobal.client.common.http_delegate import HttpDelegate
from kobal.client.proto.status_proto import Status


class Code(int):
    pass


class Text(str):
    pass


class Raw(bytes):
    pass


def samples(type_text, name=None):
    """Fresh arguments for a parameter of the type a signature names."""
    if type_text == "int" and name == "size":
        # A buffer of that many bytes is made: sizes that fit memory stay small.
        return [0, 64, -1, True, Code(3), 2**63, 2**64 - 1, 2**64, 1.0, None]
    if type_text == "int":
        return [0, 200, -1, True, Code(201), 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63,
                2**64 - 1, 2**64, -2**63 - 1, 1.0, "1", None]
    if type_text in ("bytes", "str", "Union[bytes, str]"):
        return [b"", b"\x00\xff", "text", "caf\u00e9", "a\r\nSet-Cookie: evil", b"a\r\nb",
                "\ud800", "x\udce9", Text("K"), Raw(b"sub"), bytearray(b"ba"), memoryview(b"mv"),
                None, 5]
    if type_text.endswith(".Status"):
        return [Status.SUCCESS, Status.CANCELLED, Status.TIMEOUT_EXCEEDED, 1, None, HttpMethod.GET]
    if type_text.endswith(".ChunkedBuffer"):
        return [ChunkedBuffer(b"cb"), None]
    raise AssertionError("no samples for %r: add them here" % type_text)


def split_arguments(text):
    parts, depth, current = [], 0, ""
    for char in text + ",":
        if char == "," and depth == 0:
            if current.strip():
                parts.append(current.strip())
            current = ""
            continue
        depth += (char in "[(") - (char in "])")
        current += char
    return parts


def parameters(name, doc):
    """[(parameter names, types)] of each overload after `self`."""
    found = []
    for match in re.finditer(r"^(?:\d+\. )?" + re.escape(name) + r"\((.*)\) -> ", doc, re.M):
        arguments = [a.split(": ", 1) for a in split_arguments(match.group(1))[1:]]
        found.append(([n for n, _ in arguments], [t for _, t in arguments]))
    return found


def fast_entries():
    """(class, name, method as bound) of every fast entry in the modules."""
    for module_name in sorted(n for n in sys.modules if n.startswith("kobal.")):
        module = sys.modules[module_name]
        for cls in [c for _, c in sorted(vars(module).items())
                    if isinstance(c, type) and c.__module__ == module_name]:
            for name, member in sorted(vars(cls).items()):
                bound = getattr(getattr(member, "__func__", None), "__self__", None)
                if type(member).__name__ == "instancemethod" and \
                        type(bound).__name__ == "instancemethod":
                    yield cls, name, bound


ENTRIES = list(fast_entries())


class RecordingClient(HttpClient):
    def __init__(self):
        super().__init__()
        self.calls = []

    def Execute(self, request_context, delegate):
        self.calls.append(delegate)


def native_delegate():
    """A native delegate handed to the host by Execute, and its probe."""
    client = RecordingClient()
    probe = hooks.DelegateProbe(body=b"\x08\x96\x01body")
    spec = hooks.RequestSpec()
    spec.method, spec.url = HttpMethod.POST, "https://h/p"
    hooks.execute(client, spec, probe)
    return client.calls.pop(), probe


def outcome(call, *args, **kwargs):
    """What a call gave: its result, or its error's class and text (the
    binding library's refusal names the call's shape, which differs between
    the roads: its text up to that point)."""
    try:
        return "returned", repr(call(*args, **kwargs))
    except Exception as e:  # the outcome under test
        text = str(e).split("\n\nInvoked with")[0]
        return type(e).__name__, re.sub(r" at 0x[0-9a-f]+", "", text)


def cases():
    for cls, name, bound in ENTRIES:
        assert cls is HttpDelegate, "native objects of %s: add them here" % cls.__name__
        for names, types in parameters(name, bound.__doc__):
            for index in itertools.product(*[range(len(samples(t, n)))
                                             for n, t in zip(names, types)]):
                yield pytest.param(name, names, types, index,
                                   id="%s(%s)" % (name, ",".join(map(str, index))))


def test_the_entries_are_found():
    assert {name for _, name, _ in ENTRIES} == {
        "ShouldCancelRequest", "OnRequestDataRequested", "OnResponseCodeReceived",
        "OnResponseHeaderReceived", "OnResponseDataChunkReceived", "OnResponseComplete"}


def test_each_entry_keeps_the_name_and_text_of_its_method():
    for cls, name, bound in ENTRIES:
        assert getattr(cls, name).__doc__ == bound.__doc__ and getattr(cls, name).__name__ == name


@pytest.mark.parametrize("name,names,types,index", list(cases()))
def test_positional_and_keyword_calls_agree(name, names, types, index):
    results = []
    for by_keyword in (False, True):
        arguments = [samples(t, n)[i] for n, t, i in zip(names, types, index)]
        delegate, probe = native_delegate()
        method = getattr(delegate, name)
        if by_keyword:
            results.append((outcome(method, **dict(zip(names, arguments))), probe.events))
        else:
            results.append((outcome(method, *arguments), probe.events))
    assert results[0] == results[1]


WRONG_SELF = [lambda: None, object, lambda: 5, lambda: HttpDelegate.__new__(HttpDelegate),
              lambda: ChunkedBuffer(b"x"), lambda: "self"]


@pytest.mark.parametrize("cls,name,bound", ENTRIES, ids=[n for _, n, _ in ENTRIES])
def test_a_wrong_or_missing_self_is_refused_alike(cls, name, bound):
    names, types = parameters(name, bound.__doc__)[-1]
    arguments = [samples(t, n)[0] for n, t in zip(names, types)]
    for make in WRONG_SELF:
        assert outcome(getattr(cls, name), make(), *arguments) == \
            outcome(getattr(cls, name), make(), **dict(zip(names, arguments)))
    # Missing: the entry's road and the bound method's give the same error.
    assert outcome(getattr(cls, name), *arguments[:0]) == outcome(bound)

"""Buffer and ChunkedBuffer: what the host builds HTTP body chunks from.

The host cannot read either object; the test hooks read them natively."""

import pytest

import kobal_test_hooks as hooks
from kobal.client.base.buffer import Buffer
from kobal.client.base.chunked_buffer import ChunkedBuffer
from conftest import STRICT_UNRAISABLE

pytestmark = STRICT_UNRAISABLE


@pytest.mark.parametrize("args, kwargs, expected", [
    ((b"abc", 2), {}, b"ab"),
    ((b"abc", 3), {}, b"abc"),
    ((b"abc", 0), {}, b""),
    ((None, 0), {}, b""),
    ((b"a\x00b",), {}, b"a\x00b"),
    (("\u00e9",), {}, b"\xc3\xa9"),
    (("\u00e9", 2), {}, b"\xc3\xa9"),
    ((), {"buf": b"xyz", "size": 1}, b"x"),
    ((), {"buffer": b"xyz"}, b"xyz"),
    ((b"",), {}, b""),
])
def test_buffer_holds_the_given_bytes(args, kwargs, expected):
    assert hooks.buffer_bytes(Buffer(*args, **kwargs)) == expected


@pytest.mark.parametrize("args, kwargs, error", [
    # The native constructor would read past the host's bytes: refused.
    ((b"ab", 3), {}, ValueError),
    (("\u00e9", 3), {}, ValueError),
    ((None, 1), {}, ValueError),
    ((b"", 1), {}, ValueError),
    ((b"ab", -1), {}, MemoryError),
    ((None, -5), {}, MemoryError),
    ((), {"buffer": None}, TypeError),
    ((bytearray(b"ab"),), {}, TypeError),
    ((b"ab", 1.0), {}, TypeError),
    (([97, 98],), {}, TypeError),
])
def test_buffer_refuses(args, kwargs, error):
    with pytest.raises(error):
        Buffer(*args, **kwargs)


def test_chunked_buffer_from_text_or_bytes_has_one_chunk():
    assert hooks.chunks(ChunkedBuffer(b"")) == [b""]
    assert hooks.chunks(ChunkedBuffer("\u00e9")) == [b"\xc3\xa9"]
    assert hooks.chunks(ChunkedBuffer(buffer=b"body")) == [b"body"]


def test_chunked_buffer_moves_the_buffer_in():
    b = Buffer(b"abc")
    c = ChunkedBuffer(b)
    assert hooks.chunks(c) == [b"abc"]
    # The host Buffer stays usable, empty; a second move gives an empty chunk.
    assert hooks.buffer_bytes(b) == b""
    assert hooks.chunks(ChunkedBuffer(b)) == [b""]
    assert hooks.chunks(c) == [b"abc"]


def test_chunked_buffer_of_none_names_the_parameter():
    with pytest.raises(TypeError, match="^buffer must be Buffer, not None$"):
        ChunkedBuffer(None)


def test_buffers_are_opaque():
    for obj in (Buffer(b"ab"), ChunkedBuffer(b"ab")):
        with pytest.raises(TypeError):
            len(obj)
        assert [name for name in dir(obj) if not name.startswith("_")] == []

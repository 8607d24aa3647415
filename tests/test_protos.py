"""Status, TolmImplementationType and the push credential records."""

import pickle

import pytest

import kobal_test_hooks as hooks
from kobal.client.proto.invalidations_proto import (TolmCredentials, TolmImplementationType,
                                                    TolmToken)
from kobal.client.proto.status_proto import Status
from conftest import STRICT_UNRAISABLE

pytestmark = STRICT_UNRAISABLE

STATUS_ROWS = [
    ("SUCCESS", 1), ("UNAVAILABLE_WHILE_OFFLINE", 2), ("AUTH_ERROR", 4), ("CANCELLED", 8),
    ("TEMPORARILY_UNAVAILABLE", 10), ("INVALID_ARGUMENT", 14), ("NETWORK_TRANSPORT_ERROR", 58),
    ("TIMEOUT_EXCEEDED", 86),
]


def test_status_names_exactly_eight_values():
    assert [(name, int(value)) for name, value in Status.__members__.items()] == STATUS_ROWS
    for name, number in STATUS_ROWS:
        value = getattr(Status, name)
        assert value.name == name and repr(value) == f"Status.{name}"
        assert value == number and Status(number) == value and hash(Status(number)) == hash(value)
    assert not hasattr(Status, "GENERIC_ERROR") and not hasattr(Status, "INTERRUPTED")
    assert Status.__doc__.startswith("Defines the enum for response status.")
    assert "Members:" in Status.__doc__


def test_status_numbers_without_a_name_cross_unchanged():
    # The host's Status(3) reaches native code as 3, and a native
    # GENERIC_ERROR (3) or INTERRUPTED (30) reaches the host as a Status.
    assert hooks.status_number(Status(3)) == 3
    for number in (3, 30, 230):
        value = hooks.status(number)
        assert type(value) is Status and int(value) == number
        assert value.name == "???" and repr(value) == "Status.???"
    assert hooks.status(86) == Status.TIMEOUT_EXCEEDED


def test_status_state_and_pickling_go_through_the_integer():
    value = Status(Status.AUTH_ERROR.__getstate__())
    assert value == Status.AUTH_ERROR
    restored = Status.__new__(Status)
    restored.__setstate__(Status.CANCELLED.__getstate__())
    assert restored == Status.CANCELLED
    assert pickle.loads(pickle.dumps(Status.SUCCESS)) == Status.SUCCESS


@pytest.mark.parametrize("argument", ["1", 1.0, 2**31, None])
def test_status_construction_refuses_non_int32(argument):
    with pytest.raises(TypeError):
        Status(argument)


def test_status_argument_takes_only_status_values():
    with pytest.raises(TypeError):
        hooks.status_number(3)


def test_tolm_implementation_type():
    assert [(n, int(v)) for n, v in TolmImplementationType.__members__.items()] == [
        ("WENDLE_STREAM", 1), ("WENDLE_CONNECTION", 2)]
    assert TolmImplementationType(2) == TolmImplementationType.WENDLE_CONNECTION == 2
    assert TolmImplementationType(0).name == "???"
    assert repr(TolmImplementationType.WENDLE_STREAM) == "TolmImplementationType.WENDLE_STREAM"
    assert hooks.tolm_type_number(TolmImplementationType.WENDLE_CONNECTION) == 2
    with pytest.raises(TypeError):
        hooks.tolm_type_number(2)  # a plain number is refused


def test_credentials_round_trip_through_bytes():
    source = hooks.credentials("client", "secret\x00token", "v3")
    data = source.SerializeAsString()
    assert isinstance(data, bytes) and b"secret\x00token" in data
    target = hooks.credentials("", "", "")
    assert target.ParseFromString(data) is True
    assert hooks.credentials_fields(target) == (b"client", b"secret\x00token", b"v3")
    assert target.ParseFromString(data=b"") is True
    assert hooks.credentials_fields(target) == (b"", b"", b"")
    assert target.SerializeAsString() == b""


@pytest.mark.parametrize("data", [
    b"\x0a\x05ab",          # field 1 announces 5 bytes, 2 follow
    b"\xff\xff\xff",        # not a record at all
    b"\x0b",                # a group start that never ends
])
def test_parse_from_string_reports_failure(data):
    # The docstring promises True on success: a bad record answers False.
    for record in (hooks.credentials("a", "b", "c"), hooks.token(b"t")):
        assert record.ParseFromString(data) is False


@pytest.mark.parametrize("argument", ["plain ascii", bytearray(b"\x0a\x01a"), None, 5])
def test_parse_from_string_takes_bytes_only(argument):
    record = hooks.credentials("kept", "", "")
    with pytest.raises(TypeError):
        record.ParseFromString(argument)
    assert hooks.credentials_fields(record)[0] == b"kept"


def test_token_value_and_round_trip():
    token = hooks.token(b"tok\xc3\xa9n", 1234)
    assert token.value() == "tok\u00e9n"
    copy = hooks.token(b"")
    assert copy.value() == ""
    assert copy.ParseFromString(token.SerializeAsString()) is True
    assert copy.value() == "tok\u00e9n"
    assert copy.SerializeAsString() == token.SerializeAsString()
    with pytest.raises(UnicodeDecodeError):
        hooks.token(b"\xff\xfe").value()


def test_records_have_no_fields_or_equality_of_their_own():
    for record in (hooks.credentials("a", "b", "c"), hooks.token(b"t")):
        public = {name for name in dir(record) if not name.startswith("_")}
        assert public <= {"ParseFromString", "SerializeAsString", "value"}

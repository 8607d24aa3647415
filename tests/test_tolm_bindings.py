"""kobal.invalidations.tolm as a host uses it: the auth data it stores between
runs, and its NetworkDelegate subclasses reached through the native interface
(the native side of a bound call dispatches virtually to the host's method)."""

import gc
import sys
import weakref

import pytest

from conftest import STRICT_UNRAISABLE
from kobal.client.proto.invalidations_proto import TolmImplementationType
from kobal.invalidations import tolm
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

STREAM = TolmImplementationType.WENDLE_STREAM
CONNECTION = TolmImplementationType.WENDLE_CONNECTION

pytestmark = STRICT_UNRAISABLE


def text_field(number, value):
    """A length-delimited protobuf field (short values only)."""
    return bytes([number << 3 | 2, len(value)]) + value


def varint_field(number, value):
    out = bytearray([number << 3])
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def auth(client_id=b"", security_token=b"", version_info=b"", value=b"", time=0):
    """Auth data with every non-empty argument set."""
    credentials = b"".join(text_field(n, v) for n, v in
                           ((1, client_id), (2, security_token), (3, version_info)) if v)
    token = (text_field(1, value) if value else b"") + (varint_field(2, time) if time else b"")
    data = TolmAuthData()
    data.credentials.ParseFromString(credentials)
    data.token.ParseFromString(token)
    return data


# ---- TolmAuthData --------------------------------------------------------------

def test_module_and_class_texts():
    assert tolm.__doc__ == "tolm bindings."
    assert TolmAuthData.__doc__ == "TOLM auth data."
    assert TolmAuthData.__module__ == "kobal.invalidations.tolm"
    assert TolmAuthData.__init__.__doc__.rstrip().endswith("Constructor.")
    assert NetworkDelegate.__doc__ == (
        "This abstract class implements a basic interface for network connectivity.  Clients "
        "should subclass this and implement its methods.")
    assert NetworkDelegate.__init__.__doc__.rstrip().endswith("Constructor.")


def test_new_auth_data_is_empty():
    data = TolmAuthData()
    assert data.credentials.SerializeAsString() == b""
    assert data.token.SerializeAsString() == b""
    assert data.token.value() == ""


@pytest.mark.parametrize("changed", [
    dict(client_id=b"c"), dict(security_token=b"s"), dict(version_info=b"v"),
    dict(value=b"t"), dict(time=1), dict(time=2 ** 40),
])
def test_equality_compares_every_field(changed):
    base = dict(client_id=b"id", security_token=b"secret", version_info=b"3", value=b"tok",
                time=1700000000000)
    assert auth(**base) == auth(**base) and not auth(**base) != auth(**base)
    other = dict(base, **changed)
    assert auth(**base) != auth(**other) and not auth(**base) == auth(**other)


def test_equality_ignores_field_presence():
    present_but_empty = TolmAuthData()
    present_but_empty.token.ParseFromString(text_field(1, b"") + bytes([2 << 3, 0]))
    assert present_but_empty.token.SerializeAsString() != b""
    assert present_but_empty == TolmAuthData()


@pytest.mark.parametrize("other", [5, "auth", object(), TolmAuthData().token])
def test_comparison_with_other_objects_is_declined(other):
    # The interpreter's default comparison answers: never equal.
    assert (TolmAuthData() == other) is False
    assert (TolmAuthData() != other) is True


@pytest.mark.parametrize("compare", [lambda a: a == None, lambda a: a != None,  # noqa: E711
                                     lambda a: None == a])  # noqa: E711
def test_comparison_with_none_raises(compare):
    # None is None where a record is required, not another kind of object.
    with pytest.raises(RuntimeError, match="^other must be TolmAuthData, not None$"):
        compare(TolmAuthData())


def test_member_views_act_in_place_and_keep_the_record_alive():
    data = TolmAuthData()
    owner = weakref.ref(data)
    credentials = data.credentials
    stored = text_field(1, b"client") + text_field(3, b"v1")
    credentials.ParseFromString(stored)
    assert data.credentials.SerializeAsString() == stored

    token = data.token
    del data
    gc.collect()
    assert owner() is not None
    token.ParseFromString(text_field(1, b"later"))
    assert token.value() == "later" and owner().token.value() == "later"
    assert credentials.SerializeAsString() == stored
    del credentials, token
    gc.collect()
    assert owner() is None


def test_assignment_copies_the_member():
    source = auth(client_id=b"a", value=b"first", time=5)
    target = TolmAuthData()
    target.credentials = source.credentials
    target.token = source.token
    assert target == source
    source.token.ParseFromString(text_field(1, b"second"))
    source.credentials.ParseFromString(b"")
    assert target.token.value() == "first"
    assert target == auth(client_id=b"a", value=b"first", time=5)


@pytest.mark.parametrize("name,value,error", [
    ("credentials", None, "^credentials must be TolmCredentials, not None$"),
    ("token", None, "^token must be TolmToken, not None$"),
    ("credentials", "x", "^credentials: expected TolmCredentials, got str$"),
    ("token", TolmAuthData().credentials, "^token: expected TolmToken, got TolmCredentials$"),
    ("credentials", TolmAuthData(), "^credentials: expected TolmCredentials, got TolmAuthData$"),
])
def test_assignment_refuses_other_values(name, value, error):
    data = auth(client_id=b"keep", value=b"keep")
    # A text: the TypeError naming the member and its class.
    match = error if isinstance(error, str) else None
    with pytest.raises(TypeError if match else error, match=match):
        setattr(data, name, value)
    assert data == auth(client_id=b"keep", value=b"keep")


# ---- NetworkDelegate: the adapter ------------------------------------------------

PURE = 'Tried to call pure virtual function "NetworkDelegate::%s"'

CALLS = [
    ("IsOnline", ()),
    ("RecordBrascoHttpError", (STREAM, 500)),
    ("RecordBrascoConnectionTimeout", (CONNECTION,)),
    ("ListenForNetworkStatusChange", (lambda online: None,)),
]


@pytest.mark.parametrize("name,args", CALLS)
def test_operations_without_a_host_method_fail_as_pure(name, args):
    class Empty(NetworkDelegate):
        pass

    for delegate in (NetworkDelegate(), Empty()):
        with pytest.raises(RuntimeError) as error:
            getattr(delegate, name)(*args)
        assert str(error.value) == PURE % name


class CallsBase(NetworkDelegate):
    def IsOnline(self):
        return NetworkDelegate.IsOnline(self)

    def RecordBrascoHttpError(self, kind, code):
        NetworkDelegate.RecordBrascoHttpError(self, kind, code)

    def RecordBrascoConnectionTimeout(self, kind):
        NetworkDelegate.RecordBrascoConnectionTimeout(self, kind)

    def ListenForNetworkStatusChange(self, callback):
        NetworkDelegate.ListenForNetworkStatusChange(self, callback)


@pytest.mark.parametrize("name,args", CALLS)
def test_host_method_that_calls_its_base_does_not_recurse(name, args):
    with pytest.raises(RuntimeError) as error:
        getattr(NetworkDelegate, name)(CallsBase(), *args)
    assert str(error.value) == PURE % name


class Recording(NetworkDelegate):
    def __init__(self, online=True):
        super().__init__()
        self.online = online
        self.calls = []

    def IsOnline(self):
        return self.online

    def RecordBrascoHttpError(self, kind, code):
        self.calls.append(("http_error", kind, code))

    def RecordBrascoConnectionTimeout(self, kind):
        self.calls.append(("timeout", kind))

    def ListenForNetworkStatusChange(self, callback):
        self.calls.append(("listen", callback))
        callback(self.online)


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize("answer,online", [
    (True, True), (False, False), (None, False), (1, True), (0, False), (2.5, True),
    (Truth(True), True), (Truth(False), False),
])
def test_is_online_answers_by_truth_value(answer, online):
    delegate = Recording(online=answer)
    assert NetworkDelegate.IsOnline(delegate) is online


@pytest.mark.parametrize("answer", ["yes", [1], object()])
def test_is_online_answer_without_truth_value_fails(answer):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        NetworkDelegate.IsOnline(Recording(online=answer))


def test_record_operations_receive_enum_members_and_ints():
    delegate = Recording()
    NetworkDelegate.RecordBrascoHttpError(delegate, STREAM, 401)
    NetworkDelegate.RecordBrascoHttpError(delegate, tolm_implementation_type=CONNECTION,
                                          http_code=-1)
    NetworkDelegate.RecordBrascoConnectionTimeout(delegate, TolmImplementationType(0))
    assert delegate.calls == [("http_error", STREAM, 401), ("http_error", CONNECTION, -1),
                              ("timeout", TolmImplementationType(0))]
    for call in delegate.calls:
        assert type(call[1]) is TolmImplementationType
    assert type(delegate.calls[0][2]) is int
    assert repr(delegate.calls[0][1]) == "TolmImplementationType.WENDLE_STREAM"


@pytest.mark.parametrize("args,error", [
    ((1, 401), TypeError), ((STREAM, 401.0), TypeError), ((STREAM, 2 ** 31), TypeError),
    ((None, 401), "^tolm_implementation_type must be TolmImplementationType, not None$"),
])
def test_record_operations_refuse_other_arguments(args, error):
    delegate = Recording()
    match = error if isinstance(error, str) else None
    with pytest.raises(TypeError if match else error, match=match):
        NetworkDelegate.RecordBrascoHttpError(delegate, *args)
    assert delegate.calls == []


@pytest.mark.parametrize("kind,error", [(2, TypeError), ("WENDLE_STREAM", TypeError),
                                        (None, "^tolm_implementation_type must be TolmImplementationType, not None$")])
def test_timeout_refuses_what_is_not_a_member(kind, error):
    delegate = Recording()
    match = error if isinstance(error, str) else None
    with pytest.raises(TypeError if match else error, match=match):
        NetworkDelegate.RecordBrascoConnectionTimeout(delegate, kind)
    assert delegate.calls == []


def test_host_errors_reach_the_caller():
    class Raising(Recording):
        def RecordBrascoConnectionTimeout(self, kind):
            raise ArithmeticError(int(kind))

    with pytest.raises(ArithmeticError) as error:
        NetworkDelegate.RecordBrascoConnectionTimeout(Raising(), CONNECTION)
    assert error.value.args == (2,)


def test_network_callable_forwards_truth_values_as_bools():
    delegate = Recording(online=1)
    seen = []
    NetworkDelegate.ListenForNetworkStatusChange(delegate, seen.append)
    [(_, callable_)] = delegate.calls
    assert seen == [True]  # called before the registration returned
    callable_(0)
    callable_(Truth(True))
    callable_(None)
    assert seen == [True, False, True, False]
    assert all(type(online) is bool for online in seen)
    with pytest.raises(TypeError):
        callable_("online")
    assert len(seen) == 4


def test_network_callable_holds_the_host_callable_while_kept():
    delegate = Recording()

    def listener(online):
        pass

    before = sys.getrefcount(listener)
    for _ in range(20):
        NetworkDelegate.ListenForNetworkStatusChange(delegate, listener)
    assert sys.getrefcount(listener) == before + 20  # one per callable the host keeps
    delegate.calls.clear()
    gc.collect()
    assert sys.getrefcount(listener) == before


def test_none_listener_becomes_a_callable_that_does_nothing():
    # Native code never calls an empty function: None stands for one that does
    # nothing, and the host gets a callable, never None.
    delegate = Recording()
    NetworkDelegate.ListenForNetworkStatusChange(delegate, None)  # calls it once, with True
    [(kind, callable_)] = delegate.calls
    assert kind == "listen"
    assert callable(callable_)
    assert callable_(False) is None
    assert callable_(True) is None
    with pytest.raises(TypeError):  # still the native observer, which converts its argument
        callable_("online")
    assert delegate.calls == [("listen", callable_)]


def test_delegate_objects_are_not_kept_by_native_calls():
    delegate = Recording()
    before = sys.getrefcount(delegate)
    for _ in range(20):
        NetworkDelegate.IsOnline(delegate)
        NetworkDelegate.RecordBrascoHttpError(delegate, STREAM, 500)
    delegate.calls.clear()
    assert sys.getrefcount(delegate) == before
    released = weakref.ref(delegate)
    del delegate
    gc.collect()
    assert released() is None

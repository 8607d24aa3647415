"""None where a bound call requires an object: a bound-class argument, a
string or bytes argument, a field that is not a number, the operand of
TolmAuthData's comparison, `self`, or a callback that native code will call.
Every such site raises the same exception, which is both a RuntimeError (what
callers catch for None) and a TypeError, and whose text names the parameter;
the native operation does not run.

The sites are found by walking every function kobal binds (methods, static
methods, constructors, property setters) and reading the parameter types of
each overload from its signature: a new binding is covered, or the walk
fails for want of a value to pass beside the None."""

import re
import sys
import types

import pytest

import kobal
import kobal_test_hooks as hooks
from conftest import STRICT_UNRAISABLE
from host_parts import a_location
from kobal.client.base.buffer import Buffer
from kobal.client.base.chunked_buffer import ChunkedBuffer
from kobal.client.base.instrumentation import InstrumentationProvider
from kobal.client.base.location import Location
from kobal.client.base.task_executor import TaskExecutor
from kobal.client.common.http_client import HttpClient, RequestContext
from kobal.client.common.http_delegate import HttpDelegate
from kobal.client.common.metrics_delegate import MetricsDelegate
from kobal.client.proto.invalidations_proto import TolmCredentials, TolmToken
from kobal.client.proto.trace_event_proto import TraceEvent
from kobal.invalidations.push_notification_manager import (
    PushNotificationManager, PushNotificationManagerOptions)
from kobal.invalidations.tolm import NetworkDelegate, TolmAuthData

pytestmark = STRICT_UNRAISABLE


class Calls:
    """Host delegates that record every call kobal makes into them."""

    def __init__(self):
        self.made = []
        calls = self

        class Executor(TaskExecutor):
            def ScheduleWork(self, delay_ms, location, closure):
                calls.made.append("ScheduleWork")

        class Client(HttpClient):
            def Execute(self, request_context, delegate):
                calls.made.append(("Execute", request_context, delegate))

        class Network(NetworkDelegate):
            def IsOnline(self):
                return True

            def RecordBrascoHttpError(self, tolm_implementation_type, http_code):
                calls.made.append("RecordBrascoHttpError")

            def RecordBrascoConnectionTimeout(self, tolm_implementation_type):
                calls.made.append("RecordBrascoConnectionTimeout")

            def ListenForNetworkStatusChange(self, callback):
                callback(True)

        self.executor, self.client, self.network = Executor(), Client(), Network()
        self.metrics = MetricsDelegate()
        self.options = PushNotificationManagerOptions()
        self.options.exponential_backoff_start_ms = 1000
        self.options.exponential_backoff_limit_ms = 60000
        self.options.exponential_backoff_multiplier = 2

    def manager(self):
        return PushNotificationManager(self.options, self.network, self.metrics, self.executor,
                                       self.client)

    def request(self):
        hooks.execute(self.client, hooks.RequestSpec())
        return self.made.pop()[1]

    def delegate(self):
        """A request delegate of kobal's, as a host receives it."""
        hooks.execute(self.client, hooks.RequestSpec(), hooks.DelegateProbe())
        return self.made.pop()[2]


def ignore(*args):
    pass


def a_trace_event():
    kept = []

    class Keeping(InstrumentationProvider):
        def RecordTraceEvent(self, event):
            kept.append(event)

    hooks.record_trace_event(Keeping(), "event")
    return kept[0]


# A value of each type a signature names, made anew for each call. A type
# missing here fails the walk: a new binding needs its row.
SAMPLES = {
    "int": lambda h: 0,
    "bool": lambda h: False,
    "object": lambda h: 0,
    "handle": lambda h: 0,
    "bytes": lambda h: b"x",
    "Union[bytes, str]": lambda h: b"x",
    Buffer: lambda h: Buffer(b"x"),
    ChunkedBuffer: lambda h: ChunkedBuffer(b"x"),
    InstrumentationProvider: lambda h: InstrumentationProvider(),
    Location: lambda h: a_location(),
    TraceEvent: lambda h: a_trace_event(),
    TaskExecutor: lambda h: h.executor,
    HttpClient: lambda h: h.client,
    RequestContext: lambda h: h.request(),
    HttpDelegate: lambda h: h.delegate(),
    MetricsDelegate: lambda h: h.metrics,
    NetworkDelegate: lambda h: h.network,
    TolmAuthData: lambda h: TolmAuthData(),
    TolmCredentials: lambda h: TolmAuthData().credentials,
    TolmToken: lambda h: TolmAuthData().token,
    PushNotificationManagerOptions: lambda h: h.options,
    PushNotificationManager: lambda h: h.manager(),
}


def bound_class(name):
    module, _, attribute = name.rpartition(".")
    cls = getattr(sys.modules.get(module), attribute, None) if module.startswith("kobal") else None
    return cls if isinstance(cls, type) else None


def sample(name, host):
    if name.startswith("Callable["):
        return ignore
    cls = bound_class(name)
    if cls is not None and hasattr(cls, "__members__"):
        return cls(0)  # an enum
    key = cls if cls is not None else name
    assert key in SAMPLES, f"no sample value of {name}: add one to SAMPLES"
    return SAMPLES[key](host)


def what_none_is_not(name):
    """How the error names what a parameter of type `name` takes, or None
    for a type that takes None (a number, a bool, any object, an optional)."""
    if name in ("int", "bool", "float", "object", "handle") or name.startswith("Optional["):
        return None
    if name in ("str", "Union[bytes, str]"):
        return "str or bytes"
    if name.startswith("Callable["):
        return "callable"
    cls = bound_class(name)
    return cls.__name__ if cls is not None else name


def split_parameters(text):
    """[(name, type)] of a signature's parameter list."""
    parameters, depth, current = [], 0, ""
    for char in text + ",":
        depth += {"[": 1, "]": -1}.get(char, 0)
        if char == "," and depth == 0:
            if current.strip():
                parameters.append(tuple(current.strip().split(": ", 1)))
            current = ""
        else:
            current += char
    return parameters


def signatures(function):
    """The parameters of each overload, from the binding library's docstring."""
    found = []
    for line in (function.__doc__ or "").splitlines():
        match = re.match(r"(?:\d+\. )?\w*\((.*)\) -> (.*)$", line)
        if match:
            found.append((split_parameters(match.group(1)), match.group(2)))
    return found


def bound_classes():
    seen, classes = set(), []

    def walk(module):
        for value in vars(module).values():
            if isinstance(value, types.ModuleType) and value.__name__.startswith("kobal."):
                if value.__name__ not in seen:
                    seen.add(value.__name__)
                    walk(value)
            elif isinstance(value, type) and value.__module__ == module.__name__:
                classes.append(value)

    walk(kobal)
    return classes


class Site:
    """One object-typed position of a bound function, and how to pass None
    there with a value of its type everywhere else."""

    def __init__(self, qualified, parameter, expected, call):
        self.qualified, self.parameter, self.expected, self.call = (
            qualified, parameter, expected, call)

    @property
    def key(self):
        return (self.qualified, self.parameter)

    def __repr__(self):
        return f"{self.qualified}({self.parameter})"


def call_with(target, parameters, position):
    """A call of `target` with None at `position` and a sample elsewhere."""
    def call(host):
        args = [None if i == position else sample(kind, host)
                for i, (_, kind) in enumerate(parameters)]
        return target(*args)
    return call


def qualified_name(cls):
    return f"{cls.__module__}.{cls.__name__}"


def argument_sites(qualified, target, parameters, first):
    """A site for each object-typed parameter from `first` on."""
    for i, (parameter, kind) in enumerate(parameters[first:], first):
        what = what_none_is_not(kind)
        if what is not None:
            yield Site(qualified, parameter, f"{parameter} must be {what}, not None",
                       call_with(target, parameters, i))


def field_site(qualified, cls, name, getter):
    [(_, returned)] = signatures(getter)
    what = what_none_is_not(returned)
    if what is not None:
        yield Site(qualified, name, f"{name}: expected {what}, got NoneType",
                   lambda h: setattr(sample(qualified_name(cls), h), name, None))


def self_sites(qualified, cls, function):
    """`self` of a method or an accessor, in the unbound form."""
    for parameters, _ in signatures(function):
        parameters = [("self", qualified_name(cls))] + parameters[1:]
        yield Site(qualified, "self", f"self must be {cls.__name__}, not None",
                   call_with(function, parameters, 0))


def sites():
    found = []
    for cls in bound_classes():
        for name, member in vars(cls).items():
            qualified = f"{cls.__name__}.{name}"
            if isinstance(member, property):
                if member.fset is not None:
                    found += field_site(qualified, cls, name, member.fget)
                    found += self_sites(qualified, cls, member.fget)
                    found += self_sites(qualified, cls, member.fset)
            elif isinstance(member, staticmethod):
                for parameters, _ in signatures(member.__func__):
                    found += argument_sites(qualified, getattr(cls, name), parameters, 0)
            elif name in ("__init__", "__setstate__"):
                # A constructor's `self` is the object being made (unpickling
                # makes it through __setstate__): the binding library's own
                # error names it.
                make = (getattr(cls, name) if name == "__setstate__" else
                        lambda *args, cls=cls: cls(*args[1:]))
                for parameters, _ in signatures(member):
                    found += argument_sites(qualified, make, parameters, 1)
            elif callable(member) and signatures(member):
                for parameters, _ in signatures(member):
                    found += argument_sites(qualified, getattr(cls, name), parameters, 1)
                found += self_sites(qualified, cls, getattr(cls, name))
    return found


# Positions that take None by design, and what None stands for there.
TAKES_NONE = {
    ("TaskExecutor.ScheduleWork", "schedule_work_closure"): "a task that does nothing",
    ("HttpDelegate.OnRequestDataRequestedAsync", "callback"): "the host's own: does nothing",
    ("HttpDelegate.FlushReceivedDataChunksAsync", "callback"): "the host's own: does nothing",
    ("NetworkDelegate.ListenForNetworkStatusChange", "callback"): "the host's own: does nothing",
    # The host's override receives no delegate, whatever it was given.
    ("HttpClient.Execute", "delegate"): "not handed on",
}

# Texts that follow a rule of their own: a record's members, whose value is a
# copy of the host's; the comparison's operand, unnamed in the signature; the
# headers, a sequence; and the second overload of a constructor or method,
# whose None the first overload refuses.
TEXTS = {
    ("TolmAuthData.credentials", "credentials"): "credentials must be TolmCredentials, not None",
    ("TolmAuthData.token", "token"): "token must be TolmToken, not None",
    ("TolmAuthData.__eq__", "arg0"): "other must be TolmAuthData, not None",
    ("TolmAuthData.__ne__", "arg0"): "other must be TolmAuthData, not None",
    ("RequestContext.headers", "headers"):
        "headers: expected a sequence of (name, value) pairs, got NoneType",
    ("ChunkedBuffer.__init__", "buffer"): "buffer must be Buffer, not None",
    ("HttpDelegate.OnResponseDataChunkReceived", "buffer"): "buffer must be ChunkedBuffer, not None",
}

# Forms of a call the walk does not make: the operators themselves.
OPERATORS = [
    Site("TolmAuthData ==", "other", "other must be TolmAuthData, not None",
         lambda h: TolmAuthData() == None),  # noqa: E711
    Site("TolmAuthData !=", "other", "other must be TolmAuthData, not None",
         lambda h: TolmAuthData() != None),  # noqa: E711
]

SITES = sites() + OPERATORS
REFUSED = [site for site in SITES if site.key not in TAKES_NONE]
TAKEN = [site for site in SITES if site.key in TAKES_NONE]


def error_of(call):
    host = Calls()
    try:
        call(host)
    except RuntimeError as error:
        return error, host
    return None, host


@pytest.mark.parametrize("site", REFUSED, ids=repr)
def test_none_for_a_required_object_raises_the_one_error_naming_it(site):
    error, host = error_of(site.call)
    assert error is not None, "None was accepted"
    assert str(error) == TEXTS.get(site.key, site.expected)
    assert isinstance(error, TypeError)
    assert type(error).__name__ == "NoneArgumentError" and type(error).__module__ == "kobal"
    assert host.made == []


@pytest.mark.parametrize("site", TAKEN, ids=repr)
def test_none_where_it_stands_for_nothing_is_taken(site):
    site.call(Calls())


def test_the_walk_finds_every_kind_of_site():
    found = {site.key for site in SITES}
    assert set(TAKES_NONE) | set(TEXTS) <= found
    assert {
        ("PushNotificationManager.__init__", "options"),
        ("PushNotificationManager.__init__", "network_delegate"),
        ("PushNotificationManager.__init__", "http_client"),
        ("PushNotificationManager.Start", "failure_callback"),
        ("PushNotificationManager.SubscribeToMyVessa", "access_token"),
        ("PushNotificationManager.SubscribeToMyVessa", "subscriber_token"),
        ("PushNotificationManager.Start", "self"),
        ("PushNotificationManagerOptions.tolm_web_api_key", "tolm_web_api_key"),
        ("HttpDelegate.OnResponseHeaderReceived", "key"),
        ("HttpDelegate.OnResponseComplete", "transport_status"),
        ("Instrumentation.Initialize", "provider"),
        ("Logger.SetSeverity", "accepted_severity"),
        ("InstrumentationProvider.Log", "line"),
        ("TolmToken.ParseFromString", "data"),
        ("RequestContext.url", "self"),
        ("Status.__eq__", "self"),
    } <= found
    # No number is an object.
    assert ("PushNotificationManager.Start", "max_retries") not in found


def test_every_site_raises_the_same_class():
    classes = {type(error_of(site.call)[0]) for site in REFUSED}
    assert len(classes) == 1


def test_the_class_is_in_no_module():
    # The modules hold what they bind and nothing else; hosts catch the class
    # as RuntimeError or TypeError.
    with pytest.raises(RuntimeError) as raised:
        TolmAuthData() == None  # noqa: E711
    assert raised.type.__mro__[1:3] == (RuntimeError, TypeError)
    for name, module in sys.modules.items():
        if name == "kobal" or name.startswith("kobal."):
            assert raised.type not in vars(module).values(), name

"""Import of kobal: the module tree, the leaf docstrings and what every leaf
registers, as the host sees it."""

import ctypes
import importlib
import inspect
import re
import sys

import pytest

import kobal
from children import run_child
from conftest import STRICT_UNRAISABLE

pytestmark = STRICT_UNRAISABLE

INNER = {
    "kobal": {"client", "invalidations"},
    "kobal.client": {"base", "common", "proto"},
    "kobal.client.base": {"buffer", "chunked_buffer", "instrumentation", "location",
                          "logging", "task_executor"},
    "kobal.client.common": {"http_client", "http_delegate", "metrics_delegate"},
    "kobal.client.proto": {"field_event_proto", "invalidations_proto", "status_proto",
                           "trace_event_proto"},
    "kobal.invalidations": {"tolm", "push_notification_manager"},
}

LEAF_DOCS = {
    "kobal.client.base.buffer": "buffer.h bindings.",
    "kobal.client.base.chunked_buffer": "chunked_buffer.h bindings.",
    "kobal.client.base.instrumentation": "instrumentation bindings.",
    "kobal.client.base.location": "location bindings.",
    "kobal.client.base.logging": "logging bindings.",
    "kobal.client.base.task_executor": "task_executor bindings.",
    "kobal.client.common.http_client": "http_client.h bindings.",
    "kobal.client.common.http_delegate": "http_delegate.h bindings.",
    "kobal.client.common.metrics_delegate": "metrics_delegate.h bindings.",
    "kobal.client.proto.field_event_proto": "field_event.proto bindings.",
    "kobal.client.proto.invalidations_proto": "invalidations.proto.h bindings.",
    "kobal.client.proto.status_proto": "status.proto.h bindings.",
    "kobal.client.proto.trace_event_proto": "trace_event.proto bindings.",
    "kobal.invalidations.tolm": "tolm bindings.",
    "kobal.invalidations.push_notification_manager": "push_notification_manager bindings.",
}

# What each leaf of this share of the bindings registers, in order.
LEAF_NAMES = {
    "kobal.client.base.buffer": ["Buffer"],
    "kobal.client.base.chunked_buffer": ["ChunkedBuffer"],
    "kobal.client.base.instrumentation": ["InstrumentationProvider", "Instrumentation"],
    "kobal.client.base.location": ["LogLevel", "Location"],
    "kobal.client.base.logging": ["Logger"],
    "kobal.client.base.task_executor": ["TaskExecutor"],
    "kobal.client.common.http_client": ["HttpMethod", "RequestContext", "HttpClient"],
    "kobal.client.common.http_delegate": ["HttpDelegate"],
    "kobal.client.common.metrics_delegate": ["MetricsDelegate"],
    "kobal.client.proto.field_event_proto": ["FieldEvent"],
    "kobal.client.proto.invalidations_proto": ["TolmImplementationType", "TolmCredentials",
                                               "TolmToken"],
    "kobal.client.proto.status_proto": ["Status"],
    "kobal.client.proto.trace_event_proto": ["TraceEvent"],
}

ALL_MODULES = set(INNER) | set(LEAF_DOCS)


def public_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_the_twenty_one_modules_are_registered_and_linked_to_their_parents():
    assert len(ALL_MODULES) == 21
    for name in ALL_MODULES:
        assert name in sys.modules, name
        assert importlib.import_module(name) is sys.modules[name]
        if "." in name:
            parent, child = name.rsplit(".", 1)
            assert getattr(sys.modules[parent], child) is sys.modules[name]
    assert kobal.invalidations.tolm is sys.modules["kobal.invalidations.tolm"]


def test_inner_modules_hold_only_their_children_and_no_docstring():
    for name, children in INNER.items():
        module = sys.modules[name]
        assert module.__doc__ is None, name
        assert set(public_names(module)) == children, name


def test_leaf_docstrings():
    for name, doc in LEAF_DOCS.items():
        assert sys.modules[name].__doc__ == doc


def test_each_leaf_registers_its_names_under_its_own_module():
    for name, expected in LEAF_NAMES.items():
        module = sys.modules[name]
        assert public_names(module) == expected, name
        for attribute in expected:
            assert getattr(module, attribute).__module__ == name


def bound_functions():
    for name in LEAF_NAMES:
        for attribute in LEAF_NAMES[name]:
            cls = getattr(sys.modules[name], attribute)
            for member_name, member in vars(cls).items():
                if callable(member) and getattr(member, "__doc__", None):
                    yield f"{name}.{attribute}.{member_name}", member.__doc__


def signature_lines(doc):
    return [line for line in doc.splitlines() if "(" in line and ") -> " in line]


def test_signatures_name_bound_types_only():
    # A type bound after the initializer that names it would show up under its
    # native name ("kobal::Location", "std::..."): the order of the
    # initializers keeps every signature in host terms.
    named = set()
    for qualified, doc in bound_functions():
        assert "kobal::" not in doc and "std::" not in doc and "vessa::" not in doc, qualified
        for line in signature_lines(doc):
            named.update(re.findall(r"\bkobal(?:\.\w+)+", line))
    # Every host name in a signature is the bound class itself.
    for name in named:
        module, _, attribute = name.rpartition(".")
        cls = getattr(importlib.import_module(module), attribute, None)
        assert isinstance(cls, type) and f"{cls.__module__}.{cls.__qualname__}" == name, name
    # The types that cross leaf modules, each named where another leaf uses it.
    assert named >= {
        "kobal.client.base.buffer.Buffer",
        "kobal.client.base.chunked_buffer.ChunkedBuffer",
        "kobal.client.base.location.Location",
        "kobal.client.base.location.LogLevel",
        "kobal.client.common.http_client.RequestContext",
        "kobal.client.common.http_delegate.HttpDelegate",
        "kobal.client.proto.field_event_proto.FieldEvent",
        "kobal.client.proto.invalidations_proto.TolmImplementationType",
        "kobal.client.proto.status_proto.Status",
        "kobal.client.proto.trace_event_proto.TraceEvent",
    }, sorted(named)
    from kobal.client.common.metrics_delegate import MetricsDelegate
    assert "location: kobal.client.base.location.Location" in MetricsDelegate.RecordAssertion.__doc__


# Class texts: an enum's text is followed by its member list.
CLASS_DOCS = {
    "kobal.client.base.buffer.Buffer": "Wraps a move-only dynamic array of bytes.",
    "kobal.client.base.chunked_buffer.ChunkedBuffer": "Move-only multi-chunk buffer of bytes.",
    "kobal.client.base.instrumentation.InstrumentationProvider":
        "An interface which provides low level instrumentation capability.",
    "kobal.client.base.instrumentation.Instrumentation": "Global instrumentation API.",
    "kobal.client.base.location.LogLevel": "Represents the severity of the logged message.",
    "kobal.client.base.location.Location": "A code location for trace or logging purposes.",
    "kobal.client.base.logging.Logger": "Global logger API.",
    "kobal.client.base.task_executor.TaskExecutor":
        "This abstract class implements a basic executor that supports tracing of posted and "
        "executed tasks.  Clients should subclass this and implement ScheduleWork() at least.",
    "kobal.client.common.http_client.HttpMethod": "Represents the method type for a HTTP request.",
    "kobal.client.common.http_client.RequestContext":
        "Request parameters passed by the client to the HttpClient.",
    "kobal.client.common.http_client.HttpClient":
        "This abstract class implements a basic HTTP client that supports executing HTTP "
        "requests.  Clients should subclass this and implement Execute().",
    "kobal.client.common.http_delegate.HttpDelegate":
        "This is used for interacting with requests executed by the HttpClient.",
    "kobal.client.common.metrics_delegate.MetricsDelegate":
        "Can be overridden by the client to record metrics reported by Kobal and most notably "
        "its sync engine.",
    "kobal.client.proto.invalidations_proto.TolmImplementationType":
        "Defines the enum for TOLM implementation types.",
    "kobal.client.proto.invalidations_proto.TolmCredentials":
        "TOLM Credentials (needed to use WENDLE Connection API).",
    "kobal.client.proto.invalidations_proto.TolmToken": "Reusable TOLM Token.",
    "kobal.client.proto.status_proto.Status": "Defines the enum for response status.",
    "kobal.client.proto.trace_event_proto.TraceEvent": "Trace event information.",
}

PARSE_DOC = ("Parses the {} protocol buffer contained in a string.  Returns true on success.  "
             "This function takes a string in the (non-human-readable) binary wire format, "
             "matching the encoding output by SerializeAsString().")
SERIALIZE_DOC = ("Serializes the {} protocol buffer and returns the string in the "
                 "(non-human-readable) binary wire format, returning an empty string on error.")

# (class, method, argument names, text), one row per overload.
METHOD_DOCS = [
    ("kobal.client.base.buffer.Buffer", "__init__", ["buf", "size"], "Constructor."),
    ("kobal.client.base.buffer.Buffer", "__init__", ["buffer"],
     "Python-only overloaded constructor (doesn't need buffer size)."),
    ("kobal.client.base.chunked_buffer.ChunkedBuffer", "__init__", ["buffer"],
     "Constructor.  Note that the passed Buffer instance will be moved, so it is not safe to "
     "use afterwards."),
    ("kobal.client.base.chunked_buffer.ChunkedBuffer", "__init__", ["buffer"],
     "Python-only overloaded constructor (doesn't need an intermediate Buffer instance)."),
    ("kobal.client.base.instrumentation.InstrumentationProvider", "__init__", [],
     "Constructor."),
    ("kobal.client.base.instrumentation.InstrumentationProvider", "RecordTraceEvent", ["event"],
     "Called to record a low level trace event."),
    ("kobal.client.base.instrumentation.InstrumentationProvider", "BeginFieldEvent",
     ["event", "id"],
     "In case field event recording is enabled, this is called when the event identified by "
     "|event| begins."),
    ("kobal.client.base.instrumentation.InstrumentationProvider", "EndFieldEvent",
     ["event", "cancelled", "id"],
     "Called when the field event identified by |event| ends (only when event recording is "
     "enabled).  The cancelled flag means that the event did not complete successfully."),
    ("kobal.client.base.instrumentation.InstrumentationProvider", "Log", ["log_level", "line"],
     "Low level log recording."),
    ("kobal.client.base.instrumentation.Instrumentation", "Initialize", ["provider"],
     "Initializes the global instrumentation instance.  Must only be called once."),
    ("kobal.client.base.instrumentation.Instrumentation", "Cleanup", [],
     "Deletes the global instrumentation instance."),
    ("kobal.client.base.location.Location", "ToString", [],
     "Returns the code location as a string."),
    ("kobal.client.base.logging.Logger", "SetSeverity", ["accepted_severity"],
     "Sets the severity below which log messages are ignored."),
    ("kobal.client.base.task_executor.TaskExecutor", "__init__", [], "Constructor."),
    ("kobal.client.base.task_executor.TaskExecutor", "ScheduleWork",
     ["delay_ms", "location", "schedule_work_closure"],
     "Schedules the provided closure to be run reasonably soon."),
    ("kobal.client.common.http_client.HttpClient", "__init__", [], "Constructor."),
    ("kobal.client.common.http_client.HttpClient", "Execute", ["request_context", "delegate"],
     "Executes the HTTP request defined by |request_context|, notifying different events to "
     "|delegate| (see HttpDelegate interface)."),
    ("kobal.client.common.http_delegate.HttpDelegate", "__init__", [], "Constructor."),
    ("kobal.client.common.http_delegate.HttpDelegate", "__init__", ["delegate"],
     "Python-only overloaded constructor to allow overriding should_cancel_request without "
     "having to mess with shared_ptr and atomic."),
    ("kobal.client.common.http_delegate.HttpDelegate", "OnRequestDataRequested", ["size"],
     "Returns request data.  Note that original method modifies a char* buffer argument "
     "instead, so it was changed to work in Python."),
    ("kobal.client.common.http_delegate.HttpDelegate", "OnRequestDataRequestedAsync",
     ["size", "callback"],
     "Gets request data from async reader, calling callback with the read bytes and data when "
     "done.  Note that original method modifies a char* buffer argument instead, so it  was "
     "changed to work in Python by passing the data to the callback called when done."),
    ("kobal.client.common.http_delegate.HttpDelegate", "OnResponseCodeReceived", ["http_code"],
     "Called with the response code, when received."),
    ("kobal.client.common.http_delegate.HttpDelegate", "OnResponseHeaderReceived",
     ["key", "value"], "Called with a response header, every time one is received."),
    ("kobal.client.common.http_delegate.HttpDelegate", "OnResponseDataChunkReceived", ["buffer"],
     "Called with a response data chunk, everytime one is received.  Note it will move the "
     "passed ChunkedBuffer instance, so it is not safe to use it afterwards."),
    ("kobal.client.common.http_delegate.HttpDelegate", "OnResponseDataChunkReceived", ["buffer"],
     "Python-only overloaded instance method (doesn't need an intermediate ChunkedBuffer "
     "instance)."),
    ("kobal.client.common.http_delegate.HttpDelegate", "FlushReceivedDataChunksAsync",
     ["callback"], "Called to flush the data chunks received."),
    ("kobal.client.common.http_delegate.HttpDelegate", "OnResponseComplete",
     ["transport_status"], "Called when the response is complete."),
    ("kobal.client.common.http_delegate.HttpDelegate", "IsOnline", [],
     "Returns True if online, False otherwise."),
    ("kobal.client.common.http_delegate.HttpDelegate", "ShouldCancelRequest", [],
     "Returns True if the request was cancelled and execution should stop."),
    ("kobal.client.common.metrics_delegate.MetricsDelegate", "__init__", [], "Constructor."),
    ("kobal.client.common.metrics_delegate.MetricsDelegate", "RecordAssertion", ["location"],
     "Notifies every time an assertion occurs."),
    ("kobal.client.proto.invalidations_proto.TolmCredentials", "ParseFromString", ["data"],
     PARSE_DOC.format("credentials")),
    ("kobal.client.proto.invalidations_proto.TolmCredentials", "SerializeAsString", [],
     SERIALIZE_DOC.format("credentials")),
    ("kobal.client.proto.invalidations_proto.TolmToken", "ParseFromString", ["data"],
     PARSE_DOC.format("token")),
    ("kobal.client.proto.invalidations_proto.TolmToken", "SerializeAsString", [],
     SERIALIZE_DOC.format("token")),
    ("kobal.client.proto.invalidations_proto.TolmToken", "value", [],
     "Returns the value of the token."),
    ("kobal.invalidations.tolm.NetworkDelegate", "IsOnline", [],
     "Returns True if online, False otherwise."),
    ("kobal.invalidations.tolm.NetworkDelegate", "RecordBrascoHttpError",
     ["tolm_implementation_type", "http_code"], "Called when a HTTP Brasco error occurs."),
    ("kobal.invalidations.tolm.NetworkDelegate", "RecordBrascoConnectionTimeout",
     ["tolm_implementation_type"], "Called when a Brasco connection times out."),
    ("kobal.invalidations.tolm.NetworkDelegate", "ListenForNetworkStatusChange", ["callback"],
     "Notifies every time there is a newtork status change.  Important: Must run the callback "
     "once when called to notify of initial connectivity state (in addition to every time "
     "connectivity changes)."),
]


def bound(qualified):
    module, name = qualified.rsplit(".", 1)
    return getattr(sys.modules[module], name)


def overloads(function):
    """(argument names without self, whole text) of each overload in a generated
    docstring: the text runs from below its signature to the next one."""
    found = []
    for line in function.__doc__.split("\n"):
        signature = re.match(r"(?:\d+\. )?\w+\((.*)\) -> ", line)
        if signature:
            names = re.findall(r"(\w+): ", signature.group(1))
            found.append((names[1:] if names[:1] == ["self"] else names, []))
        elif found:
            found[-1][1].append(line)
    return [(names, "\n".join(text).strip()) for names, text in found]


@pytest.mark.parametrize("qualified, text", sorted(CLASS_DOCS.items()))
def test_class_texts(qualified, text):
    assert bound(qualified).__doc__.split("\n\nMembers:")[0] == text


@pytest.mark.parametrize("qualified, method", sorted({(c, m) for c, m, _, _ in METHOD_DOCS}))
def test_method_texts_and_argument_names(qualified, method):
    expected = [(args, text) for c, m, args, text in METHOD_DOCS if (c, m) == (qualified, method)]
    assert overloads(getattr(bound(qualified), method)) == expected


def test_entry_point_and_initializers_are_exported():
    # Looked up by name in the loaded module: the entry point plainly, the
    # initializers under their C++ names, each taking `const pybind11::module_&`.
    library = ctypes.CDLL(kobal.__file__)
    assert hasattr(library, "PyInit_kobal")
    for name in ["buffer", "status_proto", "chunked_buffer", "http_delegate", "location",
                 "invalidations_proto", "metrics_delegate", "http_client", "task_executor",
                 "tolm", "trace_event_proto", "field_event_proto", "push_notification_manager",
                 "logging", "instrumentation"]:
        initializer = f"init_{name}"
        assert hasattr(library, f"_Z{len(initializer)}{initializer}RKN8pybind117module_E"), name


@pytest.mark.parametrize("module, name", [
    ("kobal.client.common.http_client", "RequestContext"),
    ("kobal.client.base.location", "Location"),
    ("kobal.client.proto.trace_event_proto", "TraceEvent"),
    ("kobal.client.proto.invalidations_proto", "TolmCredentials"),
    ("kobal.client.proto.invalidations_proto", "TolmToken"),
    ("kobal.client.base.logging", "Logger"),
    ("kobal.client.base.instrumentation", "Instrumentation"),
])
def test_classes_without_constructor_refuse_construction(module, name):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        getattr(sys.modules[module], name)()


def test_enum_values_are_not_exported_into_their_modules():
    from kobal.client.base import location
    from kobal.client.common import http_client
    from kobal.client.proto import invalidations_proto, status_proto
    for module, value in [(location, "kInfo"), (http_client, "GET"), (status_proto, "SUCCESS"),
                          (invalidations_proto, "WENDLE_STREAM")]:
        assert not hasattr(module, value)


def test_top_module_defines_no_functions():
    assert [v for v in vars(kobal).values() if inspect.isbuiltin(v) or inspect.isfunction(v)] == []


def test_import_starts_no_thread():
    # Nothing of the runtime exists after the import: no executor thread.
    script = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import kobal\n"
        "print(before, len(os.listdir('/proc/self/task')))\n")
    out = run_child([sys.executable, "-c", script], 30, check=True).stdout.split()
    assert out[0] == out[1]


@pytest.mark.parametrize("function, name", [
    ("TolmAuthData.__eq__", "__eq__"),
    ("vars(Status)['__members__'].fget", "__members__"),
])
def test_a_bound_record_the_front_door_never_saw_fails_loudly(function, name):
    # A record that runs the door's argument check without having one, as one
    # the binding library made after the door was put in would: SystemError
    # naming it, not a lookup without end (the child's time limit).
    script = (
        "import kobal_test_hooks as hooks\n"
        "from kobal.client.proto.status_proto import Status\n"
        "from kobal.invalidations.tolm import TolmAuthData\n"
        "twin = hooks.unchecked_twin(%s)\n"
        "try:\n"
        "    twin()\n"
        "except SystemError as error:\n"
        "    print(error)\n" % function)
    out = run_child([sys.executable, "-c", script], 15, check=True).stdout
    assert out == ("kobal: %s() has no argument check: its binding record was made after "
                   "RequireNativeObjects put the front door in\n" % name)


def import_failure(setup):
    script = setup + (
        "try:\n"
        "    import kobal\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "else:\n"
        "    print('imported')\n")
    return run_child([sys.executable, "-c", script], 30, check=True).stdout


def test_a_failing_initializer_becomes_an_import_error_with_its_text():
    # A leaf module that already holds a name the initializer registers.
    out = import_failure(
        "import sys, types\n"
        "leaf = types.ModuleType('kobal.client.base.buffer')\n"
        "leaf.Buffer = 1\n"
        "sys.modules['kobal.client.base.buffer'] = leaf\n")
    assert out == ('generic_type: cannot initialize type "Buffer": an object with that name '
                   'is already defined\n')


def test_an_interpreter_error_keeps_its_type_name_in_the_import_error():
    out = import_failure(
        "import sys, types\n"
        "inner = types.ModuleType('kobal.client')\n"
        "del inner.__name__\n"
        "sys.modules['kobal.client'] = inner\n")
    assert out.startswith("AttributeError: ") and "__name__" in out

"""Import of kobal: the module tree, the leaf docstrings and what every leaf
registers, as the host sees it."""

import importlib
import inspect
import os
import subprocess
import sys

import pytest

import kobal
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


def test_signatures_name_bound_types_only():
    # A type bound after the initializer that names it would show up under its
    # native name ("kobal::Location", "std::..."): the order of the
    # initializers keeps every signature in host terms.
    seen = 0
    for qualified, doc in bound_functions():
        assert "kobal::" not in doc and "std::" not in doc and "vessa::" not in doc, qualified
        seen += 1
    assert seen > 30
    from kobal.client.common.metrics_delegate import MetricsDelegate
    assert "location: kobal.client.base.location.Location" in MetricsDelegate.RecordAssertion.__doc__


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
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout.split()
    assert out[0] == out[1]


def import_failure(setup):
    script = setup + (
        "try:\n"
        "    import kobal\n"
        "except ImportError as error:\n"
        "    print(error)\n"
        "else:\n"
        "    print('imported')\n")
    return subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                          text=True, env=dict(os.environ)).stdout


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

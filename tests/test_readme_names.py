"""The README's table of where each name lives, and the push service's stats
keys it lists, against the modules and the service themselves."""

import importlib
import os
import re

import kobal
from demo.push_service import PushService

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def readme():
    with open(README) as f:
        return f.read()


def name_table():
    """(module, [names]) for each row of the table of names."""
    rows = re.findall(r"^\| `(kobal\.[\w.]+)` \| (.+) \|$", readme(), re.M)
    return [(module, re.findall(r"`(\w+)`", names)) for module, names in rows]


def test_each_name_lives_in_the_module_the_readme_gives():
    rows = name_table()
    assert rows, "the README has no table of names"
    found = {}
    for module, names in rows:
        m = importlib.import_module(module)
        for name in names:
            assert hasattr(m, name), "%s.%s" % (module, name)
            assert name not in found, "%s is listed twice" % name
            found[name] = module
    # The names a host looks for first, and what it subclasses.
    for name in ("Status", "TolmAuthData", "NetworkDelegate", "LogLevel", "TaskExecutor",
                 "HttpClient", "HttpDelegate", "MetricsDelegate", "InstrumentationProvider",
                 "PushNotificationManager", "PushNotificationManagerOptions"):
        assert name in found, name
    assert kobal.client.proto.status_proto.Status is importlib.import_module(
        found["Status"]).Status


def test_the_stats_keys_the_readme_lists_are_the_services():
    section = readme().split("`GET /_control/stats`", 1)[1].split("\n\n", 1)[0]
    listed = re.findall(r"`(\w+)`", section)
    assert listed == ["published", "acked", "unacked", "requests", "streams"]
    assert set(listed) <= set(PushService().stats())


def test_the_push_service_is_run_with_debians_interpreter():
    # A python3 of another installation, first on the path, lacks the
    # packages tools/setup installs: each command the README gives for the
    # service names Debian's.
    commands = re.findall(r"([\w/.]*python3\S*) -m demo\.push_service", readme())
    assert commands and set(commands) == {"/usr/bin/python3"}, commands

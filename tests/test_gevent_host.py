"""A host on gevent against the demo push service: two managers (one per
transport, each on a service of its own) whose requests and callbacks do
monkey-patched HTTP I/O (gevent_host.py, in a child process: monkey-patching
must not reach the other suites).

Written as the README tells a host on greenlets to be, every call-out hands
its blocking work to a spawned greenlet and returns: every notification of
both managers arrives, each once past the repeat filter, and no call into
kobal fails. Blocking inside on_notification instead (the mistake) leaves
that greenlet suspended inside kobal while others call in: those calls are
refused with RuntimeError, and the process goes on and ends normally.
Under AddressSanitizer too: the host keeps the sanitizer's shadow of the
stack in step with its greenlets (greenlet_shadow.py)."""

import asyncio
import collections
import json
import os
import sys

from children import Child, budget, run_loop
from demo.push_service import PushService
from greenlet_shadow import sanitizer_env

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gevent_host.py")
COUNT = 20


def run_host(mode):
    """Runs the host against two fresh services; returns its exit status,
    its output and stderr, and per manager the (topic, change log) of each
    message its service holds."""
    async def go():
        async with PushService(control=True, keepalive=0.5, lifetime=budget(60)) as stream, \
                PushService(control=True, keepalive=0.5, lifetime=budget(60)) as connection:
            child = Child([sys.executable, HOST, mode, str(COUNT), stream.base_url,
                           connection.base_url], env=sanitizer_env(os.environ), greenlets=True,
                          what="the %s gevent host" % mode)
            try:
                # On a thread: the services answer it meanwhile.
                code, out, err = await asyncio.to_thread(child.finish, 40)
            finally:
                child.kill()
            sent = {name: collections.Counter((m.topic, m.change_log)
                                              for m in svc.messages.values())
                    for name, svc in (("stream", stream), ("connection", connection))}
            return code, out, err, sent
    return run_loop(go(), 60)


def test_a_host_that_spawns_its_blocking_work_gets_every_notification_once():
    code, out, err, sent = run_host("spawned")
    assert code == 0, err[-3000:]
    report = json.loads(out)
    for name, manager in report.items():
        assert manager["errors"] == [], (name, manager["errors"])
        assert manager["connected"] >= 1
        assert manager["published"] == COUNT and sum(sent[name].values()) == COUNT
        got = collections.Counter(tuple(n) for n in manager["notifications"])
        assert got == sent[name], (name, got, sent[name])
        assert manager["fetches"] == COUNT


def test_a_host_that_blocks_inside_on_notification_is_refused_not_aborted():
    code, out, err, _ = run_host("blocking")
    assert code == 0, err[-3000:]
    report = json.loads(out)
    errors = [e for manager in report.values() for e in manager["errors"]]
    assert errors, report
    for where, kind, text in errors:
        assert kind == "RuntimeError" and "another greenlet" in text, (where, kind, text)

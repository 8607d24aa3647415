"""No log line carries a token or a secret, at the finest level, whatever the
service answers.

kobal fixes each call site's level at its first use, so the scenarios run in
a child interpreter that sets the FINE level before anything logs. The child
prints every line kobal and the host logged, and every secret the service
handed out or was made to send back in a reply kobal rejects."""

import json
import logging
import os
import sys

import pytest

from children import published, run_child, run_loop, until

HERE = os.path.abspath(__file__)

# Replies a misbehaving service sends, each carrying a secret that kobal must
# not write into its log: (transport, endpoint, status, body, secret).
BAD_REPLIES = [
    ("stream", "subscribe", 202, '{"token": "tok:secret-202/abc"}', "tok:secret-202/abc"),
    ("stream", "subscribe", 500, '{"token": "tok:secret-500/abc"}', "tok:secret-500/abc"),
    ("connection", "checkin", 200,
     '{"mobrix_id": "77", "security_token": "sec-secret-0042", "version_info": ""}',
     "sec-secret-0042"),
    ("connection", "register", 200, "token=ctok-secret-newline\n", "ctok-secret-newline"),
    ("connection", "register", 202, "token=ctok-secret-202", "ctok-secret-202"),
]


def scenario(transport, phase):
    """Runs in the child: a run through the faults the client recovers from
    ("flows"), or the replies that refuse a registration ("replies")."""
    from demo import host as H
    from demo.testing import ACK, BIND, road

    H.install_log_sink("FINE")
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.DEBUG)
    out = {"lines": records, "secrets": [], "notifications": 0}

    async def flows():
        async with road(transport, service={"drain_every": 2}) as (svc, host):
            await published(svc, host, [1, 2, 3])
            svc.refuse(ACK[transport], 503)
            await published(svc, host, [4])
            await until(host, lambda: host.repeats >= 1, 10, "redelivery")
            svc.refuse(BIND[transport], 401)
            svc.drain()
            await published(svc, host, [5])
            svc.drop_mid_frame()
            await published(svc, host, [6])
            out["notifications"] = len(host.notifications)
            out["secrets"] = sorted(svc.secrets())

    async def replies():
        async with road(transport, start=False) as (svc, _):
            for t, endpoint, status, body, secret in BAD_REPLIES:
                if t != transport:
                    continue
                h = H.PushHost(svc.endpoints(), transport, backoff=(20, 100, 2))
                try:
                    svc.refuse(endpoint, status, body=body)
                    h.start(None, 0)
                    await until(h, lambda: h.failures, 10, "the refusal")
                finally:
                    await h.close()
                out["secrets"].append(secret)
            out["secrets"] += sorted(svc.secrets())

    run_loop(flows() if phase == "flows" else replies(), 30)
    json.dump(out, sys.stdout)


def leaks(transport, phase):
    """(secret, line) for every logged line that holds a secret."""
    child = run_child([sys.executable, HERE, transport, phase], 40,
                      env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout)
    lines = out["lines"] + child.stderr.splitlines()
    secrets = set(out["secrets"])
    assert secrets
    if phase == "flows":
        # The finest level was in force: the per-frame lines are there.
        assert any("Got json" in l or "Got stream body" in l for l in lines)
        assert out["notifications"] >= 6
    return sorted({(s, l) for s in secrets for l in lines if s in l})


@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_no_log_line_carries_a_token_or_secret(transport):
    assert leaks(transport, "flows") == []


# A refused registration reply (a 202 with a token, a token followed by a
# line break, credentials with one member missing) is quoted in an ERROR
# line; the logger's redaction does not know these member names, so the
# transports mask them.
@pytest.mark.parametrize("transport", ["stream", "connection"])
def test_refused_registration_replies_are_logged_without_their_secrets(transport):
    assert leaks(transport, "replies") == []


if __name__ == "__main__":
    scenario(sys.argv[1], sys.argv[2])

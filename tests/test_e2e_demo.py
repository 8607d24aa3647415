"""The main job as `tools/demo` runs it: with its own loopback service, and
against a push service already running (publishing through its control
API), where refused acknowledgements make kobal deliver repeats that the
host must absorb."""

import io
import socket

import pytest

from children import budget, run_loop
from demo import main as M
from demo.push_service import PushService
from demo.testing import ACK, TRANSPORTS


def summary(text):
    return [l for l in text.splitlines() if l.startswith("summary:")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_demo_with_its_own_service(transport):
    out = io.StringIO()
    code = run_loop(M.run(M.parse_args(["--transport", transport, "--count", "6"]), out), 60)
    text = out.getvalue()
    assert code == 0, text
    assert summary(text)[0].startswith("summary: 6 notifications, 0 repeats absorbed, ")
    assert text.rstrip().endswith("OK: every notification handed over once")


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_demo_against_a_running_service_absorbs_repeats(transport):
    async def go():
        async with PushService(control=True, keepalive=0.5, drain_every=4,
                               lifetime=budget(60)) as svc:
            # Queued by someone else before the demo starts: shown, not judged.
            svc.publish("/topics/elsewhere", 7)
            svc.refuse(ACK[transport], 503, times=4)
            out = io.StringIO()
            args = M.parse_args(["--transport", transport, "--count", "10",
                                 "--service", svc.base_url + "/"])
            code = await M.run(args, out)
            return code, out.getvalue(), svc.count("ack" if transport == "stream" else "conn_ack")

    code, text, acks = run_loop(go(), 60)
    assert code == 0, text
    line = summary(text)[0]
    repeats = int(line.split(", ")[1].split()[0])
    assert line.startswith("summary: 11 notifications, ")
    assert repeats >= 1 and 11 + repeats == acks, (line, acks)
    assert "from other publishers: 1" in text
    assert text.rstrip().endswith("OK: every notification handed over once")


def test_demo_against_a_service_it_cannot_reach():
    out = io.StringIO()
    args = M.parse_args(["--count", "3", "--service", "http://127.0.0.1:%d" % free_port()])
    code = run_loop(M.run(args, out), 60)
    text = out.getvalue()
    assert code == 1
    assert "cannot publish through http://127.0.0.1:" in text and text.rstrip().endswith("FAILED")


@pytest.mark.parametrize("argv, error", [
    (["--service", "127.0.0.1:8080"], "--service takes a URL"),
    (["--service", "http://127.0.0.1:8080", "--port", "8081"], "does not go with --service"),
    (["--count", "-1"], "--count must not be negative"),
])
def test_demo_refuses_bad_arguments(argv, error, capsys):
    with pytest.raises(SystemExit) as e:
        M.parse_args(argv)
    assert e.value.code == 2
    assert error in capsys.readouterr().err


def test_demo_help_says_how_to_use_a_running_service(capsys):
    with pytest.raises(SystemExit):
        M.parse_args(["--help"])
    text = capsys.readouterr().out
    assert "--service URL" in text and "/_control/publish" in text
    assert "python3 -m demo.push_service" in text

"""Notifications come at least once; the demo host hands each (topic, change
log) to its user once, in bounded memory, and counts the repeats it
absorbed."""

import pytest

from children import run_loop, until
from demo import host as H
from demo.testing import ACK, TRANSPORTS, delivered_once, road, settle

# (pairs remembered, notifications, which count as repeats)
CASES = {
    "new ones": (3, ["a1", "a2", "a3", "b1", "b2"], "FFFFF"),
    "repeats": (3, ["a1", "a2", "a1", "a2", "b1", "b1"], "FFTTFT"),
    "newest first": (3, ["a1", "a4", "a3", "a2", "a3", "a4"], "FFFFTT"),
    # Messages that waited for an acknowledgement come newest first: a burst
    # longer than what is remembered, each one new.
    "a long burst newest first": (3, ["a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2", "a1"],
                                  "FFFFFFFFF"),
    # Out of memory: handed over again, never lost.
    "beyond what is remembered": (3, ["a1", "a2", "a3", "a4", "a1", "a4"], "FFFFFT"),
    "change log 0 is never a repeat": (3, ["a0", "a0", "b0"], "FFF"),
    "negative change logs": (3, ["a-4", "a-3", "a-4"], "FFT"),
}


def parse(note):
    return note[0], int(note[1:])


@pytest.mark.parametrize("case", sorted(CASES))
def test_repeat_filter(case):
    size, notes, want = CASES[case]
    f = H.RepeatFilter(size)
    got = "".join("T" if f.seen(*parse(n)) else "F" for n in notes)
    assert got == want


def test_repeat_filter_memory_is_bounded():
    f = H.RepeatFilter(16)
    for i in range(1, 20001):
        assert not f.seen("/topics/t%d" % (i % 50), i)
        assert len(f) == min(i, 16) and len(f._kept) == len(f)
    with pytest.raises(ValueError):
        H.RepeatFilter(0)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_acknowledgements_refused_for_a_while_each_notification_handed_over_once(transport):
    # Every acknowledgement refused for a while: each refused message is
    # delivered with its failure and again on a later stream. The user sees
    # each once; the host counts the rest.
    async def go():
        handed = []
        async with road(transport, host={"on_notification": lambda t, c: handed.append((t, c))}
                        ) as (svc, host):
            svc.refuse(ACK[transport], 503, times=12)
            for v in range(10):
                svc.publish("/topics/Vessa" if v % 2 else "/topics/team-vessa-7", 1000 + v)
            await until(host, lambda: len(host.notifications) >= 10 or host.failures, 30,
                        "every notification")
            await settle(0.5)
            assert delivered_once(svc, host)
            assert sorted(handed) == sorted(host.notifications)
            assert host.repeats >= 1
            assert host.repeats + host.notification_count == svc.count(ACK[transport])
            assert host.summary()["repeats"] == host.repeats
            assert host.errors == [] and host.failures == []
    run_loop(go())

"""Absorbing repeated notifications. A push client delivers each notification
at least once: the service sends a message again when its acknowledgement
failed. A client that hands each (topic, change log) to its user once keeps
a bounded memory of what it handed over; the demo host and the bare client
share this one.
"""

import collections

# The (topic, change log) pairs the host remembers, the ones it handed over
# most recently (see RepeatFilter).
REPEAT_WINDOW = 1024


class RepeatFilter:
    """Tells a (topic, change log) handed over before from a new one. It
    remembers the `size` pairs it handed over most recently, and nothing more.

    A repeat comes soon after the first delivery: the service sends a
    message again on the next stream when its acknowledgement failed, and
    only the messages then in flight. Recency is the bound that fits, not
    the order of change logs: messages that waited for an acknowledgement
    come newest first, so a burst on one topic arrives in descending order.
    A repeat of a pair older than the last `size` is handed over again (at
    least once, never lost). Change log 0, a message without a usable
    version, is never a repeat: nothing tells two such messages apart.
    """

    def __init__(self, size=REPEAT_WINDOW):
        if size < 1:
            raise ValueError("size must be at least 1, not %r" % (size,))
        self.size = size
        self._order = collections.deque()   # oldest first
        self._kept = set()

    def seen(self, topic, change_log):
        """True when (topic, change_log) was handed over within the last
        `size`; otherwise records it and returns False."""
        if change_log == 0:
            return False
        key = (topic, change_log)
        if key in self._kept:
            return True
        if len(self._order) >= self.size:
            self._kept.discard(self._order.popleft())
        self._order.append(key)
        self._kept.add(key)
        return False

    def __len__(self):
        return len(self._order)

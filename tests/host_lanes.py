"""Threads of a scripted host that take turns, for random_host.py.

A lane is one thread of the host with managers of its own: their calls into
kobal, and kobal's calls into the host for them, run on it. The run hands
one lane at a time the baton and waits for it to come back, so that only one
thread runs host code at a time, in the order the seed draws. The collector
starts at an allocation on whichever thread makes it; with one thread running
at a time the allocations come in the same order on every run, and so do the
collections, the finalizers they run and everything the host does in them.

The first lane is the thread that made the run; it runs its turns itself.
"""

import _thread
import threading


class Lane:
    """One thread of the host. Besides the thread, it holds what the host
    keeps per thread: the stack of its calls into kobal in progress, how deep
    they nest, and what the run expects to reach the host on this thread."""

    def __init__(self, index, home=None):
        self.index = index
        # The lane that hands out turns, None for that one itself.
        self.home = home
        self.recs = []
        self.origins = []
        self.depth = 0
        # Between the host's bookkeeping of an operation and kobal's first
        # call into the host for it: a finalizer that runs here leaves the
        # manager alone, or the host's records would run ahead of kobal's.
        self.entering = False
        # How many finalizers' or hooks' actions are in progress here.
        self.acting = 0
        # How many of the host's calls into kobal other than by a bound
        # operation are under way (see Run.raw).
        self.raw = 0
        # The manager being built on this lane, whose calls into the host
        # come before it has an object.
        self.building = None
        # Requests whose Execute raised, waiting for the task that ends them.
        self.ends = []
        # Probes waiting for their report: (record, the managers that shared
        # its metrics delegate when it was made); whether kobal cut a chain
        # of reports in the outermost call under way.
        self.probes = []
        self.chain_cut = False
        # How often the host acted where kobal delivers, in the outermost call
        # under way (see Run.MAX_CHAINED).
        self.chained = 0
        self.ident = threading.get_ident() if home is None else None
        self.thread = None
        self.baton = _thread.allocate_lock()
        self.baton.acquire()
        self._job = None
        self._result = None
        self._error = None

    def __repr__(self):
        return "thread %d" % self.index

    def start(self):
        """Starts the thread; returns once it waits for its first turn."""
        self.thread = threading.Thread(target=self._loop, name="host-lane-%d" % self.index,
                                       daemon=True)
        self.thread.start()
        self.home.baton.acquire()

    def _loop(self):
        self.ident = threading.get_ident()
        home = self.home.baton
        mine = self.baton
        while True:
            # Nothing is allocated between handing the baton back and
            # waiting for it: the other thread goes on alone from here.
            home.release()
            mine.acquire()
            job = self._job
            if job is None:
                break
            try:
                self._result = job()
            except BaseException as e:  # handed to the caller's thread
                self._error = e
        home.release()

    def call(self, job):
        """Runs `job` on this lane's thread and returns what it returns."""
        if self.home is None:
            return job()
        self._job = job
        self._result = None
        self._error = None
        self.baton.release()
        self.home.baton.acquire()
        error, self._error = self._error, None
        result, self._result = self._result, None
        self._job = None
        if error is not None:
            raise error
        return result

    def stop(self):
        if self.thread is None:
            return
        self._job = None
        self.baton.release()
        self.home.baton.acquire()
        self.thread.join()
        self.thread = None

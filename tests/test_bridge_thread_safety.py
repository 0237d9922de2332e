"""The history readers against an SDK thread that appends while they run.

A reader answers `list(history[code])[count * -1:]`: one consistent copy of the code's deque. Until
3.12 an allocation inside a C call can start the cyclic collector, which runs Python code (its
callbacks, finalizers) and so can hand the GIL to another thread. The test makes exactly that
happen inside the reader: a collector callback lets an SDK thread append a newest entry, and the
answer must be the newest `count` entries of the deque as the copy saw it, the new one included.
(A reader that took the length first and copied afterwards answered the old entries, so the append
that its copy did see was dropped from the answer.)
"""
import gc
import sys
import threading
from collections import deque

import pytest

from support.bridge import bridge  # noqa: F401 (fixture)

CODE = "600000.SH"


class Spare:
    pass


class ArmingCode(str):
    """The market code. Hashing it (the reader's lookup of the code) arms the collector: the young
    generation's count is left at exactly 1 with `on_collect` registered, so with a threshold of 1
    the reader's next tracked allocation starts a collection that runs `on_collect`."""

    def __new__(cls, text, on_collect):
        code = super().__new__(cls, text)
        code.on_collect = on_collect
        return code

    def __hash__(self):
        h = str.__hash__(self)
        gc.collect(0)  # count 0 (no callback registered yet)
        self.spare = Spare()  # one tracked allocation: count 1
        gc.callbacks.append(self.on_collect)  # allocates nothing tracked
        return h


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 the collector runs between bytecodes, never inside a C call")
@pytest.mark.parametrize("reader, container, maxlen", [("history_bars", "history_bar", None),
                                                        ("history_ticks", "history_tick", 60)])
def test_an_append_during_the_reader_is_in_the_answer(bridge, reader, container, maxlen):
    pb = bridge.pb
    history = deque(({"i": i} for i in range(10)), maxlen=maxlen)
    getattr(pb, container)[CODE] = history
    newest = {"i": 10}
    go, appended = threading.Event(), threading.Event()
    fired = []

    def sdk_thread():
        go.wait()
        history.append(newest)
        appended.set()

    def on_collect(phase, info):
        if phase == "start" and not fired:
            fired.append(True)
            go.set()
            appended.wait(timeout=60)  # the GIL is released while waiting: the SDK thread appends

    thread = threading.Thread(target=sdk_thread)
    thread.start()
    threshold = gc.get_threshold()
    code = ArmingCode(CODE, on_collect)
    gc.set_threshold(1)
    try:
        got = getattr(pb, reader)(code, 3)
    finally:
        gc.set_threshold(*threshold)
        if on_collect in gc.callbacks:
            gc.callbacks.remove(on_collect)
        go.set()
        thread.join()
    assert fired, "no collection ran inside the reader"
    assert got == [{"i": 8}, {"i": 9}, {"i": 10}]
    assert got[-1] is newest

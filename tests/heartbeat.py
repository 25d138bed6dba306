"""A line on the terminal when pytest has reported nothing for a while, naming the tests that are
still running: a minute of setting up a scratch checkout or of training is otherwise a line of
dots that has stopped, indistinguishable from a hang.

The period is MORVANE_HEARTBEAT seconds (50 by default, as in scripts/heartbeat.sh). The line is
written straight to the terminal's file descriptor, so it shows also while a test's output is
being captured; under pytest-xdist it comes from the controlling process, which hears from the
workers when each test starts and ends.
"""

import os
import threading
import time

import pytest


def _duration(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds}s" if seconds < 60 else f"{seconds // 60}m{seconds % 60:02d}s"


class Heartbeat:
    def __init__(self, reporter, fd: int, period: float):
        self._reporter = reporter
        self._fd = fd
        self._period = period
        self._running: dict[str, float] = {}  # node id -> when it started
        self._began = time.monotonic()
        self._started_any = False
        self._reported = self._began  # when pytest last reported something
        self._last = self._reported  # when anything was last said, by pytest or by us
        # Held while pytest reports a test, so that a heartbeat never lands inside its line.
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._beat, name="heartbeat", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()
        os.close(self._fd)

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_logstart(self, nodeid):
        with self._lock:
            self._running[nodeid] = time.monotonic()
            self._started_any = True
            return (yield)

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_logreport(self, report):
        with self._lock:
            self._reported = self._last = time.monotonic()
            return (yield)

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_logfinish(self, nodeid):
        with self._lock:
            self._running.pop(nodeid, None)
            self._reported = self._last = time.monotonic()
            return (yield)

    def _beat(self) -> None:
        while not self._stop.wait(min(1.0, self._period / 4)):
            with self._lock:
                now = time.monotonic()
                if now - self._last >= self._period:
                    self._say(now)
                    self._last = now

    def _say(self, now: float) -> None:
        if self._running:
            tests = ", ".join(
                f"{nodeid} ({_duration(now - started)})"
                for nodeid, started in sorted(self._running.items(), key=lambda item: item[1])
            )
            line = f"still running: {tests}"
        elif not self._started_any:
            line = f"still collecting the tests ({_duration(now - self._began)} so far)"
        else:
            line = f"still busy after the tests ({_duration(now - self._reported)} so far)"
        writer = self._reporter._tw
        # Start on a line of its own, and let the reporter know its line is a new one, so that
        # the progress figures it right-aligns stay in place.
        prefix = "\n" if writer.width_of_current_line else ""
        os.write(self._fd, f"{prefix}{line}\n".encode())
        writer._current_line = ""


def register(config: pytest.Config) -> None:
    """Starts the heartbeat in the process that writes to the terminal, if there is one."""
    if hasattr(config, "workerinput"):  # a pytest-xdist worker: the controller reports
        return
    if config.pluginmanager.has_plugin("morvane-heartbeat"):
        return
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or not hasattr(reporter._tw, "_current_line"):
        return
    try:
        # Taken now, while nothing is captured: during a test, descriptor 1 is the capture's.
        fd = os.dup(reporter._tw._file.fileno())
    except (AttributeError, OSError, ValueError):
        return  # not a real file (pytest run inside a test, for instance)
    heartbeat = Heartbeat(reporter, fd, float(os.environ.get("MORVANE_HEARTBEAT", "50")))
    config.pluginmanager.register(heartbeat, "morvane-heartbeat")
    config.add_cleanup(heartbeat.stop)
    heartbeat.start()


@pytest.hookimpl(trylast=True)  # after the terminal reporter is made
def pytest_configure(config: pytest.Config) -> None:
    """As a plugin of its own (`-p heartbeat`), for a pytest run outside this suite."""
    register(config)

"""A real two-node Ray cluster on this machine: two network namespaces joined by a veth pair, a
Ray head in the first, a second node in the other, and driver scripts run in the first.

    with two_node_cluster(tmp_dir) as cluster:
        out = cluster.run(script_text)           # the script's stdout; it fails loudly
        result = cluster.run_json(script_text)   # the last line of stdout, as JSON

A driver script connects with `ray.init()` (RAY_ADDRESS names the head) or
`ray.init(address=os.environ["RAY_ADDRESS"])`. The head offers the custom resource "node_a" and
the second node "node_b", one CPU each, so work pinned with `resources={"node_a": 1}` (or two
one-CPU tasks at once) lands on a known node.

Needs root in a private network (scripts/private_network.sh): namespaces are made with `ip netns`,
and their handles live in a tmpfs mounted over /run/netns in this process's own mount namespace,
so nothing of them reaches the machine's /run even if this process is killed. Teardown kills
exactly the processes inside the two namespaces (never `ray stop`, which would also end the
session's local Ray) and deletes the namespaces.
"""

from __future__ import annotations

import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

HEAD_IP, WORKER_IP = "10.231.0.1", "10.231.0.2"
PREFIX = 24
PORT = 6379
VENV_BIN = Path(sys.executable).parent
HERE = Path(__file__).resolve().parent
MOUNT_SOURCE = "morvane-netns"  # names our tmpfs in /proc/self/mountinfo
# Every ip or ray start call is quick; one that hangs should fail the test, not the CI job.
COMMAND_TIMEOUT = 120


def _run(*command: str, timeout: float = COMMAND_TIMEOUT, **options: Any) -> str:
    done = subprocess.run(
        command, capture_output=True, text=True, timeout=timeout, check=False, **options
    )
    if done.returncode != 0:
        raise RuntimeError(
            f"{' '.join(command)} exited {done.returncode}\n"
            f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
        )
    return done.stdout


def _private_netns_dir() -> None:
    """A tmpfs for the handles `ip netns add` makes, once per mount namespace, so that they stay
    in the private namespaces the tests run in. Where the machine has no /run/netns, creating it
    would touch the machine's /run (and fails as the mapped root of a user namespace), so a tmpfs
    covers the whole of /run instead, seen only by this mount namespace: nothing here uses /run."""
    with open("/proc/self/mountinfo") as mounts:
        if any(MOUNT_SOURCE in line.split() for line in mounts):
            return
    covered = "/run/netns" if os.path.isdir("/run/netns") else "/run"
    _run("mount", "-t", "tmpfs", "-o", "size=1m,mode=755", MOUNT_SOURCE, covered)
    os.makedirs("/run/netns", exist_ok=True)


class TwoNodeCluster:
    def __init__(self, workdir: Path) -> None:
        tag = str(os.getpid())
        self.head_ns, self.worker_ns = f"mv{tag}a", f"mv{tag}b"
        self.address = f"{HEAD_IP}:{PORT}"
        self.workdir = workdir
        self.env = dict(os.environ)
        # Driver and workers import what the tests' folder holds, and the bin folder holds ray.
        self.env["PYTHONPATH"] = os.pathsep.join(
            p for p in (str(HERE), os.environ.get("PYTHONPATH", "")) if p
        )
        self.env["PATH"] = os.pathsep.join((str(VENV_BIN), os.environ.get("PATH", "")))
        self.env["RAY_ADDRESS"] = self.address
        self.env["RAY_USAGE_STATS_ENABLED"] = "0"
        # Both nodes and every driver share this token; without it Ray would keep one in ~/.ray.
        token = workdir / "auth_token"
        token.write_text(secrets.token_hex(32))
        token.chmod(0o600)
        self.env["RAY_AUTH_TOKEN_PATH"] = str(token)

    def start(self) -> None:
        _private_netns_dir()
        head, worker = self.head_ns, self.worker_ns
        head_if, worker_if = f"{head}0", f"{worker}0"
        _run("ip", "netns", "add", head)
        _run("ip", "netns", "add", worker)
        _run("ip", "link", "add", head_if, "type", "veth", "peer", "name", worker_if)
        for ns, link, ip in ((head, head_if, HEAD_IP), (worker, worker_if, WORKER_IP)):
            _run("ip", "link", "set", link, "netns", ns)
            _run("ip", "-n", ns, "addr", "add", f"{ip}/{PREFIX}", "dev", link)
            _run("ip", "-n", ns, "link", "set", link, "up")
            _run("ip", "-n", ns, "link", "set", "lo", "up")
        common = ["--num-cpus=1", "--object-store-memory=100000000", "--disable-usage-stats"]
        self._in(
            head,
            "ray",
            "start",
            "--head",
            f"--node-ip-address={HEAD_IP}",
            f"--port={PORT}",
            '--resources={"node_a": 1}',
            "--include-dashboard=false",
            f"--temp-dir={self.workdir / 'ray'}",
            *common,
        )
        self._in(
            worker,
            "ray",
            "start",
            f"--address={self.address}",
            f"--node-ip-address={WORKER_IP}",
            '--resources={"node_b": 1}',
            *common,
        )
        self._wait_for_two_nodes()

    def _in(self, ns: str, *command: str, timeout: float = COMMAND_TIMEOUT) -> str:
        # In the cluster's folder, so that whatever a driver writes beside it goes with it.
        return _run(
            "ip", "netns", "exec", ns, *command, timeout=timeout, env=self.env, cwd=self.workdir
        )

    def _wait_for_two_nodes(self, timeout: float = 60.0) -> None:
        probe = "import ray; ray.init(); print(sum(n['Alive'] for n in ray.nodes()))"
        deadline = time.monotonic() + timeout
        while True:
            alive = self.run(probe).strip().splitlines()[-1]
            if alive == "2":
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"the second node did not join: {alive} node(s) alive")
            time.sleep(0.5)

    def run(self, script_text: str, timeout: float = COMMAND_TIMEOUT) -> str:
        """Run a Python script as a driver in the head's namespace, in the cluster's temporary
        folder; return its stdout."""
        script = tempfile.NamedTemporaryFile(
            "w", suffix=".py", dir=self.workdir, delete=False, prefix="driver-"
        )
        with script:
            script.write(script_text)
        return self._in(self.head_ns, sys.executable, script.name, timeout=timeout)

    def run_json(self, script_text: str, timeout: float = COMMAND_TIMEOUT) -> Any:
        """Run a driver script whose last line of output is JSON, and return that, parsed."""
        lines = self.run(script_text, timeout).strip().splitlines()
        if not lines:
            raise RuntimeError("the driver script printed nothing")
        return json.loads(lines[-1])

    def stop(self) -> None:
        """Kill every process of the two namespaces, then delete them."""
        namespaces = [ns for ns in (self.head_ns, self.worker_ns) if self._exists(ns)]
        for sig, wait in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 5.0)):
            pids = self._pids(namespaces)
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + wait
            while self._pids(namespaces) and time.monotonic() < deadline:
                time.sleep(0.1)
        left = self._pids(namespaces)
        for ns in namespaces:
            _run("ip", "netns", "delete", ns)
        if left:
            raise RuntimeError(f"processes {left} of the cluster outlived SIGKILL")

    @staticmethod
    def _exists(ns: str) -> bool:
        return Path("/run/netns", ns).exists()

    @staticmethod
    def _pids(namespaces: list[str]) -> list[int]:
        pids = []
        for ns in namespaces:
            pids += [int(pid) for pid in _run("ip", "netns", "pids", ns).split()]
        return pids


@contextmanager
def two_node_cluster(workdir: Path | None = None) -> Iterator[TwoNodeCluster]:
    """A started two-node cluster, stopped and removed on leaving."""
    if os.environ.get("MORVANE_PRIVATE_NETWORK") != "1":
        raise RuntimeError("a two-node cluster is made only in a private network")
    with tempfile.TemporaryDirectory(prefix="mvc-", dir="/tmp") as temp:
        cluster = TwoNodeCluster(Path(workdir or temp))
        try:
            cluster.start()
            yield cluster
        finally:
            cluster.stop()


def run_on_two_nodes(script_text: str) -> Any:
    """Start a cluster, run one driver script on it, stop it; return the script's last line of
    output as JSON. Several scripts in a row are cheaper on the `two_nodes` fixture."""
    with two_node_cluster() as cluster:
        return cluster.run_json(script_text)

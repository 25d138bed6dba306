"""System programs that some tests need (Graphviz's dot, Chromium), found or skipped for.

scripts/test.sh installs them where it may and then sets MORVANE_REQUIRE_TOOLS=1: a missing
program is then a failure, so CI cannot pass by skipping what it was meant to check.
"""

import html
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest


def need_program(program: str, package: str) -> str:
    """The path of `program`, or a skip (a failure under MORVANE_REQUIRE_TOOLS=1)."""
    path = shutil.which(program)
    if path is None:
        reason = f"{program} is not installed (Debian: apt-get install {package})"
        if os.environ.get("MORVANE_REQUIRE_TOOLS") == "1":
            pytest.fail(f"{reason}, but MORVANE_REQUIRE_TOOLS=1 says it was")
        pytest.skip(reason)
    return path


def without_network(argv: list[str]) -> list[str]:
    """`argv` run in a network namespace of its own, with only loopback up: a browser opening a
    file cannot reach, or be reached from, any other address. A skip (a failure under
    MORVANE_REQUIRE_TOOLS=1) where no namespace can be made."""
    unshare = shutil.which("unshare")
    prefix = [unshare, "--net"] if unshare else []
    if unshare and os.geteuid() != 0:
        prefix.append("--map-root-user")  # a user namespace lends the right to make one
    if not prefix or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        reason = "cannot make a network namespace (unshare --net) to run the program in"
        if os.environ.get("MORVANE_REQUIRE_TOOLS") == "1":
            pytest.fail(reason)
        pytest.skip(reason)
    ip = shutil.which("ip")
    # Loopback starts down in a new namespace; bring it up where iproute2 is there to do it.
    up = f'"{ip}" link set lo up && ' if ip else ""
    return [*prefix, "sh", "-c", up + 'exec "$@"', "sh", *argv]


def open_in_chromium(chromium: str, folder: Path, body: str, width: int, height: int) -> dict:
    """What a script in `body` wrote into its <pre id="result"> as JSON, once headless Chromium
    opened `body` as a page from a file in `folder`, in a network namespace of its own."""
    page = folder / "page.html"
    page.write_text(
        '<!DOCTYPE html>\n<html><head><meta charset="utf-8"></head><body style="margin: 0">\n'
        + body
        + "</body></html>\n"
    )
    # Under scripts/sanitize.sh the sanitizer runtimes are preloaded into every child; Chromium
    # hangs with them, and the browser is not what that pass checks.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    argv = [
        chromium,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        f"--user-data-dir={folder / 'profile'}",
        f"--window-size={width},{height}",
        "--virtual-time-budget=5000",
        "--dump-dom",
        page.as_uri(),
    ]
    result = subprocess.run(
        without_network(argv), env=env, capture_output=True, text=True, timeout=120
    )
    found = re.search(r'<pre id="result">(.*?)</pre>', result.stdout, re.S)
    assert found and found[1], f"no result in the page:\n{result.stdout[-2000:]}{result.stderr}"
    return json.loads(html.unescape(found[1]))

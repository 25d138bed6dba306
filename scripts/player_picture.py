"""The README's picture of mv.animate_backward: the neuron's player at one step, as headless
Chromium shows the saved page.

    .venv/bin/python scripts/player_picture.py            # writes docs/backward-player.png

The page is a file and the browser runs in a network namespace of its own where `unshare` can
make one (nothing it tries reaches beyond loopback).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import morvane as mv

ROOT = Path(__file__).resolve().parents[1]
# Moves the slider as a reader would, to the step where the sum passes its gradient on.
AT_STEP = """<script>
const slider = document.querySelector(".mv-slider");
slider.value = {step};
slider.dispatchEvent(new Event("input"));
</script>
"""


def isolated(argv: list[str]) -> list[str]:
    unshare = shutil.which("unshare")
    if not unshare:
        return argv
    prefix = [unshare, "--net"] + (["--map-root-user"] if os.geteuid() != 0 else [])
    works = subprocess.run([*prefix, "true"], capture_output=True).returncode == 0
    return [*prefix, *argv] if works else argv


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=ROOT / "docs" / "backward-player.png")
    parser.add_argument("--step", type=int, default=2)
    parser.add_argument("--size", default="1500,400", help="the window, width,height in pixels")
    args = parser.parse_args()

    x1, x2 = mv.Var(2.0), mv.Var(0.0)
    w1, w2, b = mv.Var(-3.0), mv.Var(1.0), mv.Var(6.8813735870195432)
    n = x1 * w1 + x2 * w2 + b
    o = n.tanh()
    player = mv.animate_backward(o, names=locals())
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        raise SystemExit("needs Chromium (Debian: apt install chromium)")
    with tempfile.TemporaryDirectory() as folder:
        page = player.save(Path(folder) / "player.html")
        text = page.read_text()
        page.write_text(text.replace("</body>", AT_STEP.format(step=args.step) + "</body>"))
        argv = [
            chromium,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--hide-scrollbars",
            "--no-first-run",
            f"--user-data-dir={Path(folder) / 'profile'}",
            f"--window-size={args.size}",
            f"--screenshot={args.out.resolve()}",
            page.as_uri(),
        ]
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        subprocess.run(isolated(argv), env=env, check=True, capture_output=True, timeout=120)
    print(f"step {args.step} of {len(player.steps)} written to {args.out}")


if __name__ == "__main__":
    main()

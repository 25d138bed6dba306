"""Checks and repairs the checkout's .venv for scripts/setup.sh; run by the venv's own python.

    check [--quiet] [--module] -- EXTRAS   exit 0: nothing to do; 10: `install` or `build` has
                                           work; 11: .venv is beyond repair and must be made anew
    install -- EXTRAS                      installs what is missing, reinstalls what is damaged
    build                                  builds and installs the module unless it is current

Nothing is trusted because an earlier run said so. A requirement counts as installed when its
distribution, and every distribution it depends on, is present in a fitting version with every
file its RECORD lists at the recorded size (an interrupted install leaves files missing or short).
The module counts as current when its installed files match their RECORD hashes, it imports from
where it was installed, and the build record, written only after a complete install, names both
that exact installation and the current sources.

setup.sh runs this with -I, so neither the working directory nor PYTHONPATH can put another copy
of the module first.
"""

from __future__ import annotations

import argparse
import base64
import csv
import hashlib
import importlib.machinery
import importlib.metadata as metadata
import json
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV = Path(sys.prefix)
BUILD_DIR = VENV / "build"  # kept between builds so a rebuild recompiles only what changed
BUILD_RECORD = VENV / ".morvane-build"

# Building without isolation takes CMake and Ninja from the venv; an isolated build would have
# scikit-build-core fetch them itself.
BUILD_TOOLS = ["cmake>=3.20", "ninja"]

# Top-level folders and files that never go into the wheel; a change there needs no rebuild.
NOT_WHEEL_INPUTS = {"tests", "examples", "benchmarks", "scripts", "docs", "build", "out", "dist"}
NOT_WHEEL_SUFFIXES = (".pyc", ".so", ".bin", ".o")

WORK_TO_DO = 10
VENV_BROKEN = 11


def say(message: str) -> None:
    print(message, flush=True)


def pyproject() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def packaging_tools():
    """Requirement and canonicalize_name; from pip's own copy while packaging is not installed
    or is damaged (a file cut short fails with SyntaxError or worse, not ImportError)."""
    try:
        from packaging.requirements import Requirement
        from packaging.utils import canonicalize_name
    except Exception:
        from pip._vendor.packaging.requirements import Requirement
        from pip._vendor.packaging.utils import canonicalize_name
    return Requirement, canonicalize_name


def requirements(extras: list[str]) -> list[str]:
    """The build requirements, the build tools, the package's own dependencies (the wheel is
    installed without them) and the named optional dependencies."""
    project = pyproject()
    optional = project["project"].get("optional-dependencies", {})
    unknown = [extra for extra in extras if extra not in optional]
    if unknown:
        known = ", ".join(optional)
        sys.exit(f"error: unknown extra {', '.join(unknown)} (known: {known})")
    found = list(project["build-system"]["requires"]) + BUILD_TOOLS
    found += project["project"].get("dependencies", [])
    for extra in extras:
        found += optional[extra]
    return list(dict.fromkeys(found))


def record(dist: metadata.Distribution) -> list[tuple[str, str, str]] | None:
    """(path, hash, size) for each file the distribution's RECORD lists, paths made absolute.

    Read directly, because Distribution.files quietly drops the files that are missing.
    """
    text = dist.read_text("RECORD")
    if text is None:
        return None
    base = str(dist.locate_file(""))
    rows = csv.reader(text.splitlines())
    return [(os.path.normpath(os.path.join(base, row[0])), *row[1:3]) for row in rows if row]


def damaged_files(dist: metadata.Distribution) -> list[str]:
    """Files the distribution's RECORD lists that are absent or of another size.

    Byte-code caches are left out: they are rebuilt on import, and cleaning them is common.
    """
    rows = record(dist)
    if rows is None:
        return ["RECORD"]
    damaged = []
    for path, _, size in rows:
        if "__pycache__" in path:
            continue
        try:
            found = os.stat(path).st_size
        except OSError:
            damaged.append(path)
            continue
        if size and found != int(size):
            damaged.append(path)
    return damaged


def unmet(requirement_texts: list[str]) -> tuple[list[str], list[str], list[str]]:
    """What `install` has to do: requirements to install, name==version to reinstall, and why.

    Walks the dependencies of every requirement, since a package whose dependency was
    uninstalled is as unusable as a missing one.
    """
    Requirement, canonicalize_name = packaging_tools()
    to_install: list[str] = []
    to_reinstall: dict[str, str] = {}
    reasons: list[str] = []
    seen = set()
    checked: dict[str, list[str]] = {}
    pending = [(Requirement(text), ("",)) for text in requirement_texts]
    while pending:
        req, extras_in_force = pending.pop()
        if req.marker and not any(req.marker.evaluate({"extra": e}) for e in extras_in_force):
            continue
        key = (canonicalize_name(req.name), str(req.specifier), frozenset(req.extras))
        if key in seen:
            continue
        seen.add(key)
        wanted = req.name + (f"[{','.join(sorted(req.extras))}]" if req.extras else "")
        wanted += str(req.specifier)
        try:
            dist = metadata.distribution(req.name)
        except metadata.PackageNotFoundError:
            to_install.append(wanted)
            reasons.append(f"{req.name} is not installed")
            continue
        if not req.specifier.contains(dist.version, prereleases=True):
            to_install.append(wanted)
            reasons.append(f"{req.name} {dist.version} is installed, {wanted} is needed")
            continue
        name = canonicalize_name(dist.metadata["Name"] or req.name)
        if name not in checked:
            checked[name] = damaged_files(dist)
            if checked[name]:
                to_reinstall[name] = dist.version
                reasons.append(
                    f"{name} {dist.version} has {len(checked[name])} files missing or cut short"
                    f" (such as {checked[name][0]})"
                )
        for dependency in dist.requires or []:
            pending.append((Requirement(dependency), ("", *req.extras)))
    reinstall = [f"{name}=={version}" for name, version in to_reinstall.items()]
    return list(dict.fromkeys(to_install)), reinstall, list(dict.fromkeys(reasons))


def pip_problems() -> list[str]:
    """Why pip cannot be used to repair the venv, if it cannot."""
    try:
        dist = metadata.distribution("pip")
    except metadata.PackageNotFoundError:
        return ["pip is not installed in .venv"]
    damaged = damaged_files(dist)
    if damaged:
        return [f"pip in .venv has {len(damaged)} files missing or cut short"]
    return []


def wheel_inputs(root: Path) -> list[str]:
    """Paths, relative to root, of every file that can go into the wheel.

    In a git checkout these are the files git tracks or would track (so a new source file counts
    before it is added, and ignored build output never does); elsewhere a walk over the tree
    skipping what .gitignore skips gives the same list.
    """
    listed = None
    try:
        run = subprocess.run(
            [
                "git",
                "-C",
                str(root),
                "ls-files",
                "-z",
                "--cached",
                "--others",
                "--exclude-standard",
            ],
            capture_output=True,
        )
        if run.returncode == 0:
            listed = [p for p in run.stdout.decode().split("\0") if p]
    except OSError:
        pass
    if not listed or "CMakeLists.txt" not in listed:
        listed = []
        for folder, subfolders, files in os.walk(root):
            relative = Path(folder).relative_to(root)
            subfolders[:] = [s for s in subfolders if is_wheel_input((relative / s).as_posix())]
            listed += [(relative / f).as_posix() for f in files]
    return sorted(p for p in listed if is_wheel_input(p) and (root / p).is_file())


def is_wheel_input(path: str) -> bool:
    parts = path.split("/")
    return not (
        parts[0] in NOT_WHEEL_INPUTS
        or any(part.startswith(".") or part == "__pycache__" for part in parts)
        or path.endswith(NOT_WHEEL_SUFFIXES)
    )


def source_hash(root: Path) -> str:
    digest = hashlib.sha256()
    for path in wheel_inputs(root):
        with open(root / path, "rb") as f:
            content = hashlib.file_digest(f, "sha256").digest()
        digest.update(path.encode() + b"\0" + content)
    return digest.hexdigest()


def record_hash(path: str) -> str:
    """A file's hash as RECORD writes it: sha256=<urlsafe base64 without padding>."""
    with open(path, "rb") as f:
        raw = hashlib.file_digest(f, "sha256").digest()
    return "sha256=" + base64.urlsafe_b64encode(raw).decode().rstrip("=")


def top_level_modules(site_packages: str, paths: list[str]) -> list[str]:
    """Modules and packages installed at the top of site-packages."""
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES) + (".py",)
    modules = set()
    for path in paths:
        parts = Path(os.path.relpath(path, site_packages)).parts
        if parts[0] == ".." or parts[0].endswith(".dist-info"):
            continue
        if len(parts) == 1 and parts[0].endswith(suffixes):
            modules.add(parts[0].split(".")[0])
        elif len(parts) == 2 and parts[1] == "__init__.py":
            modules.add(parts[0])
    return sorted(modules)


def module_problems() -> list[str]:
    """Why the installed module is not the one the current sources build, if it is not."""
    name = pyproject()["project"]["name"]
    try:
        dist = metadata.distribution(name)
    except metadata.PackageNotFoundError:
        return [f"{name} is not built yet"]
    rows = record(dist) or []
    for path, expected, _ in rows:
        if expected and (not os.path.isfile(path) or record_hash(path) != expected):
            return [f"the installed {path} was changed or removed since it was installed"]
    try:
        build_record = json.loads(BUILD_RECORD.read_text())
    except (OSError, ValueError):
        return [f"{name} was installed by an unfinished or foreign build"]
    if build_record.get("installation") != installation_hash(dist):
        return [f"{name} was reinstalled by something else since the last build"]
    if build_record.get("sources") != source_hash(ROOT):
        return ["the sources changed since the last build"]
    paths = [path for path, _, _ in rows]
    modules = top_level_modules(str(dist.locate_file("")), paths)
    installed = {os.path.realpath(path) for path in paths}
    run = subprocess.run(
        [sys.executable, "-I", "-c", IMPORT_AND_LOCATE, *modules], capture_output=True, text=True
    )
    if run.returncode != 0:
        error = run.stderr.strip().splitlines()[-1:] or [f"exit status {run.returncode}"]
        return [f"the installed {name} does not import: {error[0]}"]
    for module, location in zip(modules, run.stdout.split("\0"), strict=False):
        if os.path.realpath(location) not in installed:
            return [f"import {module} finds {location}, not the installed one"]
    return []


IMPORT_AND_LOCATE = """\
import importlib, sys
print("\\0".join(importlib.import_module(m).__file__ for m in sys.argv[1:]), end="")
"""


def installation_hash(dist: metadata.Distribution) -> str:
    """Names one installation: any reinstall, even of the same build, rewrites RECORD."""
    return hashlib.sha256((dist.read_text("RECORD") or "").encode()).hexdigest()


def pip(*args: str) -> None:
    command = [sys.executable, "-m", "pip", "--disable-pip-version-check", *args]
    if subprocess.run(command).returncode != 0:
        sys.exit(f"error: pip {' '.join(args)} failed; pip's messages above say why.")


def check(extras: list[str], module: bool, quiet: bool) -> int:
    broken = pip_problems()
    if broken:
        if not quiet:
            say("\n".join(broken))
        return VENV_BROKEN
    reasons = unmet(requirements(extras))[2]
    if module and not reasons:
        reasons = module_problems()
    if reasons and not quiet:
        say("\n".join(reasons))
    return WORK_TO_DO if reasons else 0


def install(extras: list[str]) -> int:
    wanted = requirements(extras)
    to_install, to_reinstall, _ = unmet(wanted)
    if to_reinstall:
        say(f"Reinstalling into .venv: {' '.join(to_reinstall)}")
        pip("install", "--force-reinstall", "--no-deps", *to_reinstall)
    if to_install:
        say(f"Installing into .venv: {' '.join(to_install)}")
        pip("install", *to_install)
    left = unmet(wanted)[2]
    if left:
        say(
            "error: these requirements are still not met after installing them:\n  "
            + "\n  ".join(left)
        )
        return 1
    return 0


BUILD_WHEEL = """\
import importlib, sys
importlib.import_module(sys.argv[1]).build_wheel(sys.argv[2], {"build-dir": sys.argv[3]})
"""


def build() -> int:
    if not module_problems():
        return 0
    project = pyproject()
    name = project["project"]["name"]
    sources = source_hash(ROOT)
    forget_moved_build_dir()
    say(
        f"Building {name} (the first build takes one to two minutes; later ones recompile only"
        " what changed)"
    )
    BUILD_RECORD.unlink(missing_ok=True)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(cores or 2)
    with tempfile.TemporaryDirectory(prefix="wheel-", dir=VENV) as wheel_dir:
        backend = project["build-system"]["build-backend"]
        built = subprocess.run(
            [sys.executable, "-c", BUILD_WHEEL, backend, wheel_dir, str(BUILD_DIR)],
            cwd=ROOT,
            env=os.environ | {"CMAKE_BUILD_PARALLEL_LEVEL": jobs},
        )
        if built.returncode != 0:
            say(f"error: building {name} failed; the compiler's or CMake's messages are above.")
            return 1
        (wheel,) = Path(wheel_dir).glob("*.whl")
        pip("install", "--quiet", "--no-deps", "--force-reinstall", str(wheel))
    dist = metadata.distribution(name)
    build_record = {"sources": sources, "installation": installation_hash(dist)}
    partial = BUILD_RECORD.with_suffix(".partial")
    partial.write_text(json.dumps(build_record) + "\n")
    os.replace(partial, BUILD_RECORD)
    left = module_problems()
    if left:
        say(f"error: {name} was built and installed, but {left[0]}")
        return 1
    return 0


def forget_moved_build_dir() -> None:
    """Drops a build directory CMake would refuse: one made for another source folder (the
    checkout was moved) or whose configuration was interrupted before it named its source."""
    cache = BUILD_DIR / "CMakeCache.txt"
    try:
        lines = cache.read_text().splitlines()
    except OSError:
        return
    home = next((ln.split("=", 1)[1] for ln in lines if ln.startswith("CMAKE_HOME_DIRECTORY:")), "")
    if not (home and os.path.isdir(home) and os.path.samefile(home, ROOT)):
        shutil.rmtree(BUILD_DIR)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    check_parser = commands.add_parser("check")
    check_parser.add_argument("--quiet", action="store_true")
    check_parser.add_argument("--module", action="store_true")
    check_parser.add_argument("extras", nargs="*")
    commands.add_parser("install").add_argument("extras", nargs="*")
    commands.add_parser("build")
    args = parser.parse_args()
    try:
        if args.command == "check":
            return check(args.extras, args.module, args.quiet)
        if args.command == "install":
            return install(args.extras)
        return build()
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())

"""scripts/setup.sh run as a user runs it, in scratch checkouts.

A scratch checkout holds the real scripts, pyproject.toml, README and LICENSE around a two-file
extension module written against the plain C API, so that a build takes seconds, not minutes.
One is set up once per session; each test copies it, breaks it the way an interrupted run, a
careless uninstall or an edit would, and runs setup.sh again. (`pytest -m "not setup"` leaves
these tests out.)
"""

import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.setup

ROOT = Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("setup_venv", ROOT / "scripts" / "setup_venv.py")
setup_venv = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(setup_venv)

# The interpreter running the tests is a CPython 3.12 venv; setup.sh needs the real one.
PYTHON312 = os.path.realpath(sys._base_executable)

CMAKE_LISTS = """\
cmake_minimum_required(VERSION 3.20)
project(scratch LANGUAGES CXX)
find_package(Python 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
file(GLOB SOURCES CONFIGURE_DEPENDS src/*.cpp)
Python_add_library(_morvane MODULE WITH_SOABI ${SOURCES})
install(TARGETS _morvane LIBRARY DESTINATION .)
"""

MODULE_CPP = """\
#include <Python.h>

int answer();

static PyObject* getAnswer(PyObject*, PyObject*) { return PyLong_FromLong(answer()); }

static PyMethodDef methods[] = {{"answer", getAnswer, METH_NOARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};
static PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "_morvane", nullptr, -1, methods};

PyMODINIT_FUNC PyInit__morvane() { return PyModule_Create(&moduleDef); }
"""


def answer_cpp(value):
    return f"int answer() {{ return {value}; }}\n"


def clean_env(**extra):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in {"MORVANE_PYTHON", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME"}
    }
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "2"
    return env | extra


def setup(checkout, *args, env=None, expect=0):
    """Runs setup.sh in checkout; returns what it printed, stdout and stderr together."""
    run = subprocess.run(
        [str(checkout / "scripts" / "setup.sh"), *args],
        env=env or clean_env(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    assert run.returncode == expect, run.stdout
    return run.stdout


def venv_run(checkout, code):
    """Runs Python code with the checkout's venv, isolated from the working directory."""
    python = checkout / ".venv" / "bin" / "python"
    run = subprocess.run([python, "-I", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def site_packages(checkout):
    return Path(venv_run(checkout, "import sysconfig; print(sysconfig.get_path('purelib'))"))


def answer(checkout):
    return int(venv_run(checkout, "import _morvane; print(_morvane.answer())"))


def assert_settled(checkout, *args):
    """A second run finds nothing to do and says nothing."""
    assert setup(checkout, *args) == ""


@pytest.fixture(scope="session")
def template(tmp_path_factory):
    """A scratch checkout, committed to git, set up and built once; with what the build said."""
    checkout = tmp_path_factory.mktemp("template") / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    for name in [
        "scripts/setup.sh",
        "scripts/setup_venv.py",
        "pyproject.toml",
        "README.md",
        "LICENSE",
    ]:
        shutil.copy2(ROOT / name, checkout / name)
    (checkout / "CMakeLists.txt").write_text(CMAKE_LISTS)
    (checkout / "src").mkdir()
    (checkout / "src" / "module.cpp").write_text(MODULE_CPP)
    (checkout / "src" / "answer.cpp").write_text(answer_cpp(42))
    (checkout / "tests").mkdir()
    (checkout / "tests" / "test_answer.py").write_text("def test_answer():\n    pass\n")
    (checkout / ".gitignore").write_text((ROOT / ".gitignore").read_text())
    git = ["git", "-C", str(checkout), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "."], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "scratch"], check=True)
    output = setup(checkout)
    yield checkout, output
    # Session fixtures' folders outlive the session; this one holds a venv.
    shutil.rmtree(checkout.parent, ignore_errors=True)


@pytest.fixture
def checkout(template, tmp_path):
    copy = tmp_path / "checkout"
    shutil.copytree(template[0], copy, symlinks=True)
    return copy


@pytest.fixture
def fresh_checkout(checkout):
    """A copy that was never set up: no .venv."""
    shutil.rmtree(checkout / ".venv")
    return checkout


def test_first_build_shows_progress_and_works(template):
    checkout, output = template
    assert "Creating .venv with" in output
    assert "Building morvane" in output
    # Ninja's counter and the compile lines, not silence.
    assert "[1/" in output and "Building CXX object" in output
    assert answer(checkout) == 42
    assert_settled(checkout)


# --- Which interpreter a new .venv is made with ---


def bare_path(folder, **pythons):
    """A PATH holding only the tools setup.sh needs and the named interpreter links."""
    folder.mkdir()
    for tool in ["bash", "dirname", "env"]:
        (folder / tool).symlink_to(shutil.which(tool))
    for name, target in pythons.items():
        (folder / name).symlink_to(target)
    return str(folder)


def fake_pyenv(tmp_path):
    root = tmp_path / "pyenv"
    bin_dir = root / "versions" / "3.12.99" / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "python3.12").symlink_to(PYTHON312)
    return root


def find_python(checkout, env, expect=0):
    return setup(checkout, "--find-python", env=env, expect=expect).strip()


def test_interpreter_search_prefers_path_then_pyenv(template, tmp_path):
    checkout = template[0]
    pyenv_root = fake_pyenv(tmp_path)
    on_path = bare_path(tmp_path / "with", **{"python3.12": PYTHON312})
    env = clean_env(PATH=on_path, PYENV_ROOT=str(pyenv_root), HOME=str(tmp_path))
    assert find_python(checkout, env) == f"{on_path}/python3.12"
    env["PATH"] = bare_path(tmp_path / "without")
    assert find_python(checkout, env) == f"{pyenv_root}/versions/3.12.99/bin/python3.12"
    env["MORVANE_PYTHON"] = PYTHON312
    assert find_python(checkout, env) == PYTHON312


def test_no_python312_is_a_clear_error(template, tmp_path):
    env = clean_env(PATH=bare_path(tmp_path / "bin"), PYENV_ROOT=str(tmp_path), HOME=str(tmp_path))
    output = find_python(template[0], env, expect=1)
    assert "Morvane needs CPython 3.12, and none was found on PATH or under pyenv" in output
    assert "MORVANE_PYTHON" in output


def other_python():
    for candidate in ["python3.11", "python3.13", "python3.10", "/usr/bin/python3"]:
        found = shutil.which(candidate)
        if found:
            run = subprocess.run(
                [found, "-c", "import sys; print(sys.version_info[:2])"],
                capture_output=True,
                text=True,
            )
            if run.returncode == 0 and run.stdout.strip() != "(3, 12)":
                return found
    return None


@pytest.mark.parametrize(
    ("named", "message"),
    [
        ("other-python", "Morvane needs CPython 3.12"),
        ("/bin/true", "is not a Python interpreter; Morvane needs CPython 3.12"),
        ("/no/such/python3.12", "is not an executable file"),
    ],
    ids=["another version", "not Python", "missing"],
)
def test_rejects_morvane_python_that_is_not_cpython312(template, named, message):
    if named == "other-python":
        named = other_python()
        if named is None:
            pytest.skip("no Python other than 3.12 on this machine")
    output = setup(template[0], "--deps-only", env=clean_env(MORVANE_PYTHON=named), expect=1)
    assert f"error: MORVANE_PYTHON={named}" in output and message in output


def second_installation(folder):
    """Another CPython 3.12 installation, as far as a venv can tell: its own prefix with a copy
    of the interpreter binary, sharing the standard library with the real one."""
    real = Path(PYTHON312).parent.parent
    (folder / "bin").mkdir(parents=True)
    (folder / "lib").mkdir()
    shutil.copy2(PYTHON312, folder / "bin" / "python3.12")
    (folder / "lib" / "python3.12").symlink_to(real / "lib" / "python3.12")
    return folder / "bin" / "python3.12"


def test_morvane_python_remakes_a_venv_from_another_installation(checkout, tmp_path):
    named = second_installation(tmp_path / "python")
    output = setup(checkout, "--deps-only", env=clean_env(MORVANE_PYTHON=str(named)))
    assert f"not from MORVANE_PYTHON={named}" in output
    assert f"Creating .venv with {named}" in output
    base = venv_run(checkout, "import sys; print(sys.base_prefix)")
    assert os.path.samefile(base, tmp_path / "python")
    # Another name for the same installation is no reason to make .venv again.
    link = tmp_path / "my-python"
    link.symlink_to(named)
    assert setup(checkout, "--deps-only", env=clean_env(MORVANE_PYTHON=str(link))) == ""


# --- A .venv left broken ---


def remove_pip(checkout):
    shutil.rmtree(site_packages(checkout) / "pip")


def cut_pip_short(checkout):
    victim = site_packages(checkout) / "pip" / "_internal" / "commands" / "install.py"
    victim.write_bytes(victim.read_bytes()[:100])


def lose_interpreter(checkout):
    for name in ["python", "python3", "python3.12"]:
        link = checkout / ".venv" / "bin" / name
        link.unlink()
        link.symlink_to("/no/such/python3.12")


@pytest.mark.parametrize("damage", [remove_pip, cut_pip_short, lose_interpreter])
def test_broken_venv_is_made_anew(checkout, damage):
    damage(checkout)
    output = setup(checkout, "--deps-only")
    assert "Creating .venv with" in output
    assert venv_run(checkout, "import pip, scikit_build_core; print('ok')") == "ok"
    assert_settled(checkout, "--deps-only")


def interrupt_when(checkout, ready):
    """Starts setup.sh, sends Ctrl-C to it and its children once ready() is true."""
    process = subprocess.Popen(
        [str(checkout / "scripts" / "setup.sh"), "--deps-only"],
        env=clean_env(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    deadline = time.monotonic() + 120
    while not ready() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert process.poll() is None, "setup.sh finished before it could be interrupted"
    os.killpg(process.pid, signal.SIGINT)
    assert process.wait(timeout=60) != 0


@pytest.mark.parametrize(
    "moment",
    ["making the venv", "installing the build tools"],
)
def test_ctrl_c_during_first_setup_is_recovered(fresh_checkout, moment):
    venv = fresh_checkout / ".venv"
    if moment == "making the venv":
        interrupt_when(fresh_checkout, lambda: (venv / "bin" / "python").exists())
    else:
        lib = venv / "lib" / "python3.12" / "site-packages"
        interrupt_when(fresh_checkout, lambda: any(lib.glob("cmake*")))
    setup(fresh_checkout, "--deps-only")
    assert venv_run(fresh_checkout, "import cmake, ninja, scikit_build_core; print('ok')") == "ok"
    assert_settled(fresh_checkout, "--deps-only")


def test_concurrent_first_runs_take_turns(fresh_checkout):
    command = [str(fresh_checkout / "scripts" / "setup.sh"), "--deps-only"]
    runs = [
        subprocess.Popen(
            command, env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        for _ in range(2)
    ]
    outputs = [run.communicate(timeout=300)[0] for run in runs]
    assert [run.returncode for run in runs] == [0, 0], outputs
    joined = "".join(outputs)
    assert joined.count("Creating .venv") == 1, outputs
    assert "Waiting for another set-up of this checkout to finish" in joined
    assert_settled(fresh_checkout, "--deps-only")


# --- Requirements that went missing ---


def pip_uninstall(checkout, name):
    python = checkout / ".venv" / "bin" / "python"
    subprocess.run([python, "-m", "pip", "uninstall", "-q", "-y", name], check=True)


def delete(path):
    path.unlink()


def cut_short(path):
    path.write_bytes(path.read_bytes()[:10])


@pytest.mark.parametrize(
    ("damage", "target", "proof"),
    [
        (pip_uninstall, "ninja", "import ninja"),  # a requirement
        (pip_uninstall, "pathspec", "import pathspec"),  # a dependency of one
        (delete, "pybind11/share/cmake/pybind11/pybind11Config.cmake", None),
        (cut_short, "scikit_build_core/build/wheel.py", "import scikit_build_core.build.wheel"),
    ],
    ids=["requirement uninstalled", "dependency uninstalled", "file deleted", "file cut short"],
)
def test_damaged_requirement_is_repaired_without_rebuilding(checkout, damage, target, proof):
    if damage is pip_uninstall:
        damage(checkout, target)
    else:
        size = (site_packages(checkout) / target).stat().st_size
        damage(site_packages(checkout) / target)
    output = setup(checkout)
    assert "Building" not in output
    if damage is not pip_uninstall:
        assert (site_packages(checkout) / target).stat().st_size == size
    if proof:
        venv_run(checkout, proof)
    assert_settled(checkout)


def test_unknown_extra_is_an_error(checkout):
    output = setup(checkout, "nonsense", expect=1)
    assert "unknown extra nonsense" in output and "test" in output


# --- When the module is rebuilt ---


def test_changed_source_is_rebuilt(checkout):
    (checkout / "src" / "answer.cpp").write_text(answer_cpp(43))
    output = setup(checkout)
    assert "the sources changed since the last build" in output and "Building CXX" in output
    assert answer(checkout) == 43
    assert_settled(checkout)


@pytest.mark.parametrize(
    "change",
    ["new untracked source", "module uninstalled", "installed module overwritten"],
)
def test_module_not_matching_the_sources_is_rebuilt(checkout, change):
    if change == "new untracked source":
        (checkout / "src" / "extra.cpp").write_text("int extra() { return 1; }\n")
    elif change == "module uninstalled":
        pip_uninstall(checkout, "morvane")
    else:
        (built,) = site_packages(checkout).glob("_morvane*.so")
        built.write_bytes(built.read_bytes() + b"\0")
    output = setup(checkout)
    assert "Building morvane" in output
    assert answer(checkout) == 42
    assert_settled(checkout)


def test_changes_outside_the_wheel_need_no_rebuild(checkout):
    (checkout / "tests" / "test_answer.py").write_text("def test_other():\n    pass\n")
    (checkout / "scripts" / "notes.txt").write_text("not part of the module\n")
    assert_settled(checkout)


@pytest.mark.parametrize("moment", ["Configuring CMake", "Building CXX object", "Making wheel"])
def test_ctrl_c_during_a_build_is_recovered(checkout, tmp_path, moment):
    (checkout / "src" / "answer.cpp").write_text(answer_cpp(44))
    log = tmp_path / "setup.log"
    with open(log, "w") as out:
        process = subprocess.Popen(
            [str(checkout / "scripts" / "setup.sh")],
            env=clean_env(),
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        deadline = time.monotonic() + 120
        while moment not in log.read_text() and process.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.005)
        assert process.poll() is None, "setup.sh finished before it could be interrupted"
        os.killpg(process.pid, signal.SIGINT)
        assert process.wait(timeout=60) != 0
    setup(checkout)
    assert answer(checkout) == 44
    assert_settled(checkout)


# --- A read-only checkout ---

MOUNT_READ_ONLY = 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" "$1"'


@pytest.fixture(scope="session")
def read_only_mounts(tmp_path_factory):
    """Whether this system lets the tests mount a folder read-only in a private namespace."""
    folder = tmp_path_factory.mktemp("read-only-probe")
    probe = f'{MOUNT_READ_ONLY} && ! touch "$1/probe" 2>/dev/null'
    command = ["unshare", "--mount", "sh", "-c", probe, "sh", str(folder)]
    return bool(shutil.which("unshare")) and subprocess.run(command).returncode == 0


def setup_read_only(checkout, read_only_mounts):
    """setup.sh with the checkout mounted read-only, or as it is where mounting is not allowed
    (root writes anywhere, so there the snapshot comparison alone tells a write)."""
    if read_only_mounts:
        script = f'{MOUNT_READ_ONLY} && exec "$1/scripts/setup.sh"'
        command = ["unshare", "--mount", "sh", "-c", script, "sh", str(checkout)]
    else:
        command = [str(checkout / "scripts" / "setup.sh")]
    return subprocess.run(
        command, env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


def snapshot(folder):
    """Every path under folder with its type, size and modification time."""
    return {
        str(p): (p.lstat().st_mode, p.lstat().st_size, p.lstat().st_mtime_ns)
        for p in folder.rglob("*")
    }


def test_read_only_built_checkout_works_and_writes_nothing(checkout, read_only_mounts):
    before = snapshot(checkout)
    run = setup_read_only(checkout, read_only_mounts)
    assert (run.returncode, run.stdout) == (0, "")
    assert snapshot(checkout) == before
    assert answer(checkout) == 42


def test_read_only_checkout_that_needs_a_build_says_so(checkout, read_only_mounts):
    if not read_only_mounts:
        pytest.skip("this system does not allow a read-only mount")
    (checkout / "src" / "answer.cpp").write_text(answer_cpp(45))
    run = setup_read_only(checkout, read_only_mounts)
    assert run.returncode == 1
    assert "the sources changed since the last build" in run.stdout
    assert "this checkout is read-only" in run.stdout


# --- Packaging ---


def test_pip_install_leaves_the_tree_clean_and_carries_the_license(checkout):
    before = {path: entry for path, entry in snapshot(checkout).items() if "/.venv" not in path}
    python = checkout / ".venv" / "bin" / "python"
    subprocess.run(
        [
            python,
            "-m",
            "pip",
            "install",
            "-q",
            "--no-build-isolation",
            "--no-deps",
            "--force-reinstall",
            ".",
        ],
        cwd=checkout,
        check=True,
        env=clean_env(),
    )
    after = {path: entry for path, entry in snapshot(checkout).items() if "/.venv" not in path}
    assert after == before
    metadata = venv_run(
        checkout,
        "import importlib.metadata as m; d = m.distribution('morvane');"
        "print(d.metadata['License-Expression']);"
        "print(d.read_text('licenses/LICENSE'));"
        "print(*d.metadata.get_all('Classifier'), sep='\\n')",
    )
    assert metadata.startswith("MIT\nMIT License\n")
    assert "Copyright (c) " in metadata and " The Morvane developers\n" in metadata
    assert "Programming Language :: Python :: 3.12" in metadata
    # setup.sh cannot vouch for a module it did not install.
    assert "reinstalled by something else" in setup(checkout)
    assert answer(checkout) == 42


def test_git_listing_and_tree_walk_hash_the_same_files(checkout):
    """A checkout read by someone git refuses to serve still finds its build current."""
    listed = setup_venv.wheel_inputs(checkout)
    assert {"CMakeLists.txt", "pyproject.toml", "src/answer.cpp", "LICENSE"} <= set(listed)
    assert not any(p.startswith(("tests/", "scripts/", ".")) for p in listed)
    shutil.rmtree(checkout / ".git")
    assert setup_venv.wheel_inputs(checkout) == listed

"""A saver killed or interrupted at any moment: the file is always the whole previous content or
the whole new one, nothing more readable than the file appears beside it, and the next save of it
leaves nothing else in the directory. For both savers, which share the code that replaces a file.

A child process saves two networks in turn, over and over, and is stopped at random moments."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import morvane as mv
import pytest

safetensors_numpy = pytest.importorskip("safetensors.numpy")

SAVE = {
    "saveWeights": lambda net, path: net.saveWeights(str(path)),
    "save_safetensors": mv.save_safetensors,
}

SAVE_IN_TURN = textwrap.dedent(
    """
    import sys
    import morvane as mv

    def network(seed):
        net = mv.NeuralNetwork([mv.Linear(300, 300)])
        mv.seed_weights(net, seed)
        return net

    nets = [network(1), network(0)]
    if sys.argv[1] == "saveWeights":
        save = lambda net, path: net.saveWeights(path)
    else:
        save = mv.save_safetensors
    while True:
        try:
            print("saving", flush=True)
            while True:
                for net in nets:
                    save(net, sys.argv[2])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            if sys.stdin.readline() != "go\\n":
                break
    """
)


def network(seed):
    net = mv.NeuralNetwork([mv.Linear(300, 300)])
    mv.seed_weights(net, seed)
    return net


def held(saver, path):
    """What the file holds, comparable between saves (a safetensors header lists its metadata
    in no fixed order); reading a partial file fails."""
    data = path.read_bytes()
    if saver == "saveWeights":
        return data
    return {key: value.tobytes() for key, value in safetensors_numpy.load(data).items()}


@pytest.fixture(params=sorted(SAVE))
def saver(request):
    return request.param


@pytest.fixture
def target(saver, tmp_path):
    """The file, holding network 0 and readable by its owner only; and the two contents it may
    hold."""
    path = tmp_path / "net.bin"
    contents = []
    for seed in (1, 0):
        SAVE[saver](network(seed), path)
        contents.append(held(saver, path))
    path.chmod(0o600)
    return path, contents


def start_saver(saver, path):
    child = subprocess.Popen(
        [sys.executable, "-c", SAVE_IN_TURN, saver, str(path)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline() == "saving\n"
    return child


def assert_whole_and_private(saver, path, contents):
    assert held(saver, path) in contents
    for name in os.listdir(path.parent):  # nothing more readable than the file itself
        assert (path.parent / name).stat().st_mode & 0o777 == 0o600, name


def fork_saver(saver, path):
    """A copy of this process that saves networks 1 and 0 in turn until it is killed (a fork
    starts in a millisecond, so a test can kill many)."""
    nets = [network(1), network(0)]
    # Python warns that a lock held by another thread of the suite stays held in the child: such a
    # child would only wait until it is killed, which is all it is for.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            while True:
                for net in nets:
                    SAVE[saver](net, path)
        finally:
            os._exit(1)
    return pid


def test_a_saver_killed_at_random_moments(saver, target):
    path, contents = target
    chance = random.Random(0)
    for _ in range(40):
        pid = fork_saver(saver, path)
        time.sleep(chance.uniform(0.0, 0.03))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        assert_whole_and_private(saver, path, contents)
        SAVE[saver](network(0), path)
        assert os.listdir(path.parent) == [path.name]


def test_a_saver_interrupted_at_random_moments_cleans_up_itself(saver, target):
    path, contents = target
    chance = random.Random(1)
    child = start_saver(saver, path)
    try:
        for _ in range(20):
            time.sleep(chance.uniform(0.0, 0.05))
            child.send_signal(signal.SIGINT)
            assert child.stdout.readline() == "interrupted\n"
            assert_whole_and_private(saver, path, contents)
            assert os.listdir(path.parent) == [path.name]
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.stdout.readline() == "saving\n"
    finally:
        child.kill()
        child.wait()
        child.stdin.close()
        child.stdout.close()

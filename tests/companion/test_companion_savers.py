"""The two savers, NeuralNetwork.saveWeights and morvane.save_safetensors, replace a file the same
way: links followed, pipes refused, permissions kept, nothing planted in the directory
obeyed, and a failed save leaves the previous file whole."""

import json
import os
import stat
import struct
import subprocess
import sys
import textwrap
import threading

import morvane as mv
import pytest

pytest.importorskip("safetensors")

SAVERS = {
    "saveWeights": lambda net, path: net.saveWeights(str(path)),
    "save_safetensors": mv.save_safetensors,
}


@pytest.fixture(params=sorted(SAVERS))
def save(request):
    return SAVERS[request.param]


def content(data):
    """What a saved file holds, comparable between saves: a safetensors header is JSON whose
    metadata comes in no fixed order; a weights file is its bytes."""
    (length,) = struct.unpack_from("<Q", data)
    if data[8:9] == b"{":
        return json.loads(data[8 : 8 + length]), data[8 + length :]
    return data


def network(seed=0):
    net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 2)])
    mv.seed_weights(net, seed)
    return net


def saved_content(save, tmp_path_factory, seed=0):
    path = tmp_path_factory.mktemp("reference") / "file"
    save(network(seed), path)
    return content(path.read_bytes())


def test_links_planted_at_the_names_a_save_could_use_are_not_followed(save, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"not yours")
    path = tmp_path / "net.bin"
    planted = [f".net.bin.{os.getpid()}.partial", ".net.bin.saving", ".net.bin.tmp"]
    for name in planted:
        (tmp_path / name).symlink_to(victim)
    for seed in (0, 1):  # a new file, then a replaced one
        save(network(seed), path)
    assert victim.read_bytes() == b"not yours"
    assert sorted(os.listdir(tmp_path)) == sorted([*planted, "net.bin", "victim.txt"])


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664])
def test_a_replaced_file_keeps_its_permissions(save, tmp_path, mode):
    path = tmp_path / "net.bin"
    path.write_bytes(b"old")
    path.chmod(mode)
    save(network(), path)
    assert stat.S_IMODE(path.stat().st_mode) == mode


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_a_new_file_gets_what_the_umask_allows(save, tmp_path, umask):
    old = os.umask(umask)
    try:
        save(network(), tmp_path / "net.bin")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "net.bin").stat().st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "dangling"])
def test_a_symbolic_link_is_followed_and_stays_a_link(save, tmp_path, tmp_path_factory, existing):
    (tmp_path / "sub").mkdir()
    target = tmp_path / "sub" / "target.bin"
    if existing:
        target.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to("sub/target.bin")
    save(network(), link)
    assert link.is_symlink()
    assert content(target.read_bytes()) == saved_content(save, tmp_path_factory)
    assert os.listdir(tmp_path / "sub") == ["target.bin"]


def test_a_named_pipe_is_refused_even_while_it_is_read(save, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with pytest.raises((RuntimeError, OSError), match="Failed to open file|named pipe"):
            save(network(), fifo)
        assert os.read(reader, 1 << 16) == b""  # nothing was written
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["pipe"]


# --- failures ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("where", "error"),
    [("missing/net.bin", FileNotFoundError), ("directory", IsADirectoryError)],
)
def test_a_path_that_cannot_be_written_is_an_os_error_naming_it(tmp_path, where, error):
    (tmp_path / "directory").mkdir()
    with pytest.raises(error) as raised:
        mv.save_safetensors(network(), tmp_path / where)
    assert raised.value.filename == str(tmp_path / where)
    assert sorted(os.listdir(tmp_path)) == ["directory"]


FAILING_SAVE = textwrap.dedent(
    """
    import resource, signal, sys
    import morvane as mv

    net = mv.NeuralNetwork([mv.Linear(40, 40)])  # over 13 kB, over the limit below
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        mv.save_safetensors(net, sys.argv[1])
    except OSError as error:
        print(type(error).__name__)
    """
)


@pytest.mark.parametrize("old", [b"previous checkpoint " * 10, None], ids=["replace", "new"])
def test_a_failed_write_keeps_the_previous_file_and_leaves_nothing(tmp_path, old):
    path = tmp_path / "net.safetensors"
    if old is not None:
        path.write_bytes(old)
    result = subprocess.run(
        [sys.executable, "-c", FAILING_SAVE, str(path)], capture_output=True, text=True, timeout=60
    )
    assert (result.returncode, result.stdout) == (0, "OSError\n"), result.stderr
    assert os.listdir(tmp_path) == ([] if old is None else ["net.safetensors"])
    if old is not None:
        assert path.read_bytes() == old


def test_concurrent_saves_of_one_file_each_leave_a_whole_file(save, tmp_path, tmp_path_factory):
    path = tmp_path / "net.bin"
    expected = [saved_content(save, tmp_path_factory, seed) for seed in (0, 1)]
    nets = [network(0), network(1)]
    failures = []

    def keep_saving(net):
        try:
            for _ in range(20):
                save(net, path)
        except Exception as error:  # reported below: a thread's exception is otherwise lost
            failures.append(error)

    threads = [threading.Thread(target=keep_saving, args=(net,)) for net in nets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert content(path.read_bytes()) in expected
    assert os.listdir(tmp_path) == ["net.bin"]

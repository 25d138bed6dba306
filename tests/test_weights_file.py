"""The weights file written by NeuralNetwork.saveWeights and read by NeuralNetwork.loadWeights."""

import fcntl
import math
import os
import stat
import struct
import subprocess
import sys
import textwrap
import time

import _morvane
import pytest
from _morvane import ELU, Linear, Matrix, NeuralNetwork, ReLU, Sigmoid, Softmax

W1 = [[0.5, -1.25, 3.0], [1e-300, -0.0, 2.5]]
B1 = [[0.125, -7.0, 1e10]]
W2 = [[1.0], [-2.0], [math.pi]]
B2 = [[-0.375]]


def fill(m, rows):
    for i, row in enumerate(rows):
        for j, v in enumerate(row):
            m[i, j].val = v


def values(m):
    return [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]


def block(rows):
    flat = [v for row in rows for v in row]
    return struct.pack("<ii", len(rows), len(rows[0])) + struct.pack(f"<{len(flat)}d", *flat)


def parse(data):
    """Reads a weights file back with '<i' and '<d': the layer count and the list of matrices."""
    (count,) = struct.unpack_from("<i", data, 0)
    offset, matrices = 4, []
    while offset < len(data):
        rows, cols = struct.unpack_from("<ii", data, offset)
        offset += 8
        flat = struct.unpack_from(f"<{rows * cols}d", data, offset)
        offset += 8 * rows * cols
        matrices.append([list(flat[i * cols : (i + 1) * cols]) for i in range(rows)])
    assert offset == len(data)
    return count, matrices


def linears(net):
    return [layer for layer in net.layers if isinstance(layer, Linear)]


def snapshot(net):
    """The bit pattern of every parameter, so that -0.0 and NaN compare exactly."""
    return [
        struct.pack("<d", m[i, j].val)
        for layer in linears(net)
        for m in (layer.W, layer.b)
        for i in range(m.rows)
        for j in range(m.cols)
    ]


def example_network():
    first, second = Linear(2, 3), Linear(3, 1)
    fill(first.W, W1)
    fill(first.b, B1)
    fill(second.W, W2)
    fill(second.b, B2)
    return NeuralNetwork([first, ReLU(), second])


EXAMPLE_BYTES = struct.pack("<i", 3) + block(W1) + block(B1) + block(W2) + block(B2)


@pytest.fixture
def example_file(tmp_path):
    path = tmp_path / "example.bin"
    path.write_bytes(EXAMPLE_BYTES)
    return path


@pytest.fixture
def fresh():
    """A network of the example's architecture with other (random) weights."""
    return NeuralNetwork([Linear(2, 3), ReLU(), Linear(3, 1)])


def patched(data, *patches):
    data = bytearray(data)
    for offset, value in patches:
        struct.pack_into("<i", data, offset, value)
    return bytes(data)


def raises_exactly(error, message):
    return pytest.raises(error, match=f"^{message}$")


# --- the layout --------------------------------------------------------------------------------


def test_example_file_is_byte_for_byte_the_layout(tmp_path):
    path = tmp_path / "out.bin"
    example_network().saveWeights(str(path))
    data = path.read_bytes()
    assert len(data) == 140
    assert data == EXAMPLE_BYTES
    count, matrices = parse(data)
    assert count == 3
    assert matrices == [W1, B1, W2, B2]
    assert struct.unpack_from("<ii", data, 92) == (3, 1)  # the second layer's block at 4 + 88


@pytest.mark.parametrize(
    ("layers", "count"),
    [([], 0), ([ReLU()], 1), ([Sigmoid(), ELU(1.0), Softmax()], 3)],
)
def test_network_without_linear_layers_writes_only_its_count(tmp_path, layers, count):
    path = tmp_path / "count.bin"
    net = NeuralNetwork(layers)
    net.saveWeights(str(path))
    assert path.read_bytes() == struct.pack("<i", count)
    path.write_bytes(struct.pack("<i", 99) + b"anything at all")
    net.loadWeights(str(path))


def test_layer_listed_twice_is_written_and_read_twice(tmp_path):
    layer = Linear(2, 2)
    fill(layer.W, [[1.0, 2.0], [3.0, 4.0]])
    net = NeuralNetwork([layer, ReLU(), layer])
    path = tmp_path / "twice.bin"
    net.saveWeights(str(path))
    assert path.read_bytes() == struct.pack("<i", 3) + 2 * (
        block([[1.0, 2.0], [3.0, 4.0]]) + block([[0.0, 0.0]])
    )

    first_w, first_b = [[9.0, 9.0], [9.0, 9.0]], [[9.0, 9.0]]
    second_w, second_b = [[-1.0, -2.0], [-3.0, -4.0]], [[0.5, 0.25]]
    path.write_bytes(
        struct.pack("<i", 3) + block(first_w) + block(first_b) + block(second_w) + block(second_b)
    )
    net.loadWeights(str(path))
    assert (values(layer.W), values(layer.b)) == (second_w, second_b)


def test_save_truncates_a_longer_file(tmp_path):
    path = tmp_path / "long.bin"
    path.write_bytes(b"\xff" * 1000)
    example_network().saveWeights(str(path))
    assert path.read_bytes() == EXAMPLE_BYTES


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "dangling"])
@pytest.mark.parametrize("relative", [True, False], ids=["relative", "absolute"])
def test_save_through_a_symbolic_link_writes_its_target(tmp_path, existing, relative):
    (tmp_path / "sub").mkdir()
    target = tmp_path / "sub" / "target.bin"
    if existing:
        target.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to("sub/target.bin" if relative else target)
    example_network().saveWeights(str(link))
    assert link.is_symlink()
    assert target.read_bytes() == EXAMPLE_BYTES
    assert sorted(os.listdir(tmp_path / "sub")) == ["target.bin"]


def test_save_into_a_named_pipe_is_refused_even_while_it_is_read(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with pytest.raises(RuntimeError, match="^Failed to open file$"):
            example_network().saveWeights(str(fifo))
        assert os.read(reader, 1000) == b""  # nothing was written
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_path_is_passed_as_utf8(tmp_path):
    name = "wéights ü €.bin"
    example_network().saveWeights(str(tmp_path / name))
    assert os.listdir(os.fsencode(tmp_path)) == [name.encode("utf-8")]
    net = NeuralNetwork([Linear(2, 3), Linear(3, 1)])
    net.loadWeights(str(tmp_path / name))
    assert snapshot(net) == snapshot(example_network())


# --- round trips -------------------------------------------------------------------------------


def test_round_trip_into_the_same_network_is_bit_exact(tmp_path):
    net = NeuralNetwork([Linear(5, 4), Sigmoid(), Linear(4, 3, "xavier")])
    before = snapshot(net)
    path = tmp_path / "w.bin"
    net.saveWeights(str(path))
    for layer in linears(net):
        fill(layer.W, [[1.0] * layer.W.cols] * layer.W.rows)
    assert snapshot(net) != before
    net.loadWeights(str(path))
    assert snapshot(net) == before


def test_round_trip_into_a_second_network(tmp_path, fresh):
    original = example_network()
    path = tmp_path / "w.bin"
    original.saveWeights(str(path))
    fresh.loadWeights(str(path))
    assert snapshot(fresh) == snapshot(original)
    x = Matrix(4, 2)
    for i, row in enumerate([[1.0, -2.0], [0.5, 0.5], [-3.0, 7.0], [1e-3, 2.0]]):
        x[i] = row
    assert values(fresh.forward(x)) == values(original.forward(x))


def test_unusual_doubles_survive_load_and_save_bit_for_bit(tmp_path):
    patterns = [
        0x8000000000000000,  # -0.0
        0x0000000000000001,  # smallest subnormal
        0x7FF0000000000000,  # +inf
        0xFFF0000000000000,  # -inf
        0x7FF8000000000ABC,  # quiet NaN with a payload
        0xFFF8000000000000,  # negative NaN
    ]
    data = bytearray(struct.pack("<iii", 1, 2, 3))
    for p in patterns:
        data += p.to_bytes(8, "little")
    data += struct.pack("<ii", 1, 3) + struct.pack(
        "<3d", 1.0 / 3.0, -1e-310, 1.7976931348623157e308
    )
    source, copy = tmp_path / "in.bin", tmp_path / "out.bin"
    source.write_bytes(bytes(data))

    net = NeuralNetwork([Linear(2, 3)])
    net.loadWeights(str(source))
    net.saveWeights(str(copy))
    assert copy.read_bytes() == bytes(data)
    assert math.isinf(net.layers[0].W[0, 2].val)


@pytest.mark.parametrize("count", [-7, 0, 1, 2**31 - 1])
def test_layer_count_and_trailing_bytes_are_ignored(example_file, fresh, count):
    example_file.write_bytes(patched(EXAMPLE_BYTES, (0, count)) + b"\x00trailing junk" * 3)
    fresh.loadWeights(str(example_file))
    assert snapshot(fresh) == snapshot(example_network())


def test_load_writes_into_the_existing_nodes(example_file, fresh):
    first = fresh.layers[0]
    other = NeuralNetwork([first])
    view = first.W[0, 1]
    row = first.W[1]  # a copy of the row's handles, sharing the layer's nodes
    view.grad = 2.5
    row[0, 0].grad = -1.0
    first.b[0, 2].grad = 4.0

    fresh.loadWeights(str(example_file))
    assert view.val == W1[0][1]
    assert values(row) == W1[1:]
    assert values(other.layers[0].b) == B1
    assert (view.grad, row[0, 0].grad, first.b[0, 2].grad) == (2.5, -1.0, 4.0)
    assert first.W[0, 0].grad == 0.0


# --- refused loads change nothing --------------------------------------------------------------


@pytest.mark.parametrize(
    ("patches", "message"),
    [
        ([(4, 3)], "Weight shape mismatch"),
        ([(8, 2)], "Weight shape mismatch"),
        ([(60, 2)], "Bias shape mismatch"),
        ([(64, 1)], "Bias shape mismatch"),
        ([(92, 1)], "Weight shape mismatch"),
        ([(96, 3)], "Weight shape mismatch"),
        ([(124, 0)], "Bias shape mismatch"),
        ([(128, 2)], "Bias shape mismatch"),
        ([(60, 2), (92, 1)], "Bias shape mismatch"),
        ([(92, 1), (124, 2)], "Weight shape mismatch"),
        ([(4, -1), (128, 0)], "Weight shape mismatch"),
        ([(64, 9), (96, 9)], "Bias shape mismatch"),
    ],
)
def test_mismatched_header_fails_in_block_order_and_changes_nothing(
    example_file, fresh, patches, message
):
    example_file.write_bytes(patched(EXAMPLE_BYTES, *patches))
    before = snapshot(fresh)
    with raises_exactly(RuntimeError, message):
        fresh.loadWeights(str(example_file))
    assert snapshot(fresh) == before


@pytest.mark.parametrize(
    "layers",
    [
        [Linear(3, 3), ReLU(), Linear(3, 1)],
        [Linear(2, 3), ReLU(), Linear(3, 2)],
        [Linear(2, 3), Linear(2, 1)],
    ],
)
def test_network_of_other_shapes_is_refused_whole(example_file, layers):
    net = NeuralNetwork(layers)
    before = snapshot(net)
    with raises_exactly(RuntimeError, "Weight shape mismatch"):
        net.loadWeights(str(example_file))
    assert snapshot(net) == before


@pytest.mark.parametrize(
    "length",
    [0, 2, 4, 6, 10, 12, 40, 59, 60, 63, 66, 68, 91, 92, 99, 100, 124, 130, 132, 139],
)
def test_truncated_file_is_refused_and_changes_nothing(example_file, fresh, length):
    example_file.write_bytes(EXAMPLE_BYTES[:length])
    before = snapshot(fresh)
    with raises_exactly(RuntimeError, "Weights file is truncated"):
        fresh.loadWeights(str(example_file))
    assert snapshot(fresh) == before


def test_mismatch_before_the_end_is_reported_as_mismatch(example_file, fresh):
    example_file.write_bytes(patched(EXAMPLE_BYTES, (92, 7))[:100])
    with raises_exactly(RuntimeError, "Weight shape mismatch"):
        fresh.loadWeights(str(example_file))


def test_load_needs_no_more_than_the_network_uses(example_file):
    first = Linear(2, 3)
    example_file.write_bytes(EXAMPLE_BYTES[:92])  # only the first layer's blocks
    NeuralNetwork([first, Sigmoid()]).loadWeights(str(example_file))
    assert (values(first.W), values(first.b)) == (W1, B1)


# --- files that cannot be opened ---------------------------------------------------------------


@pytest.mark.parametrize("method", ["saveWeights", "loadWeights"])
@pytest.mark.parametrize("where", ["missing-dir", "directory", "empty", "nul"])
def test_unusable_path_fails_to_open(tmp_path, method, where):
    path = {
        "missing-dir": str(tmp_path / "no such dir" / "w.bin"),
        "directory": str(tmp_path),
        "empty": "",
        "nul": str(tmp_path / "w.bin\0tail"),
    }[where]
    net = example_network()
    before = snapshot(net)
    with raises_exactly(RuntimeError, "Failed to open file"):
        getattr(net, method)(path)
    assert snapshot(net) == before
    assert os.listdir(tmp_path) == []


def test_missing_file_fails_to_open(tmp_path):
    with raises_exactly(RuntimeError, "Failed to open file"):
        example_network().loadWeights(str(tmp_path / "absent.bin"))


# --- a save that fails while writing -----------------------------------------------------------

FAILING_SAVE = textwrap.dedent(
    """
    import resource, signal, sys
    sys.path.insert(0, sys.argv[1])
    from _morvane import Linear, NeuralNetwork

    net = NeuralNetwork([Linear(40, 40)])  # 13136 bytes, over the limit below
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        net.saveWeights(sys.argv[2])
    except RuntimeError as error:
        print(error)
    else:
        print("saved")
    """
)


@pytest.mark.parametrize("old", [b"previous weights " * 10, None], ids=["replace", "new"])
def test_failed_write_keeps_the_previous_file_and_leaves_nothing(tmp_path, old):
    path = tmp_path / "weights.bin"
    if old is not None:
        path.write_bytes(old)
    module_dir = os.path.dirname(_morvane.__file__)
    result = subprocess.run(
        [sys.executable, "-c", FAILING_SAVE, module_dir, str(path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Failed to write file\n"
    if old is None:
        assert os.listdir(tmp_path) == []
    else:
        assert os.listdir(tmp_path) == ["weights.bin"]
        assert path.read_bytes() == old


# --- replacing a file: links, long names, owners, crashes ----------------------------------------


@pytest.mark.parametrize("method", ["saveWeights", "loadWeights"])
def test_loop_of_links_fails_to_open(tmp_path, method):
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    with raises_exactly(RuntimeError, "Failed to open file"):
        getattr(example_network(), method)(str(tmp_path / "a"))
    assert (tmp_path / "a").is_symlink() and (tmp_path / "b").is_symlink()
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


@pytest.mark.parametrize("name", ["x" * 300, "d" * 300 + "/w.bin"], ids=["file", "directory"])
def test_name_too_long_fails_to_open(tmp_path, name):
    with raises_exactly(RuntimeError, "Failed to open file"):
        example_network().saveWeights(str(tmp_path / name))
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
def test_root_replacing_another_users_file_keeps_its_owner_and_mode(tmp_path):
    path = tmp_path / "theirs.bin"
    path.write_bytes(b"old")
    os.chown(path, 4321, 4322)
    path.chmod(0o640)
    example_network().saveWeights(str(path))
    info = path.stat()
    assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (4321, 4322, 0o640)
    assert len(path.read_bytes()) == 140


SAVE_FOREVER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    from _morvane import Linear, NeuralNetwork

    net = NeuralNetwork([Linear(600, 600)])  # about 2.9 MB a save
    print("ready", flush=True)
    while True:
        net.saveWeights(sys.argv[2])
    """
)


def test_saver_killed_mid_write_leaves_the_file_whole_and_nothing_readable(tmp_path):
    path = tmp_path / "weights.bin"
    net = NeuralNetwork([Linear(600, 600)])
    net.saveWeights(str(path))
    path.chmod(0o600)
    module_dir = os.path.dirname(_morvane.__file__)
    for attempt in range(12):
        saver = subprocess.Popen(
            [sys.executable, "-c", SAVE_FOREVER, module_dir, str(path)],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert saver.stdout.readline() == "ready\n"
        time.sleep(0.02 + 0.013 * attempt)
        saver.kill()
        saver.wait()
        saver.stdout.close()
        net.loadWeights(str(path))  # whole: it loads
        for name in os.listdir(tmp_path):  # nothing more readable than the file itself
            assert (tmp_path / name).stat().st_mode & 0o777 == 0o600


def test_what_a_save_killed_between_link_and_rename_leaves_goes_with_the_next_save(tmp_path):
    # The one instant a hidden name exists: the complete new file is linked under it and the
    # rename over the target has not happened yet. Stand in for such a leftover by hand.
    path = tmp_path / "weights.bin"
    example_network().saveWeights(str(path))
    leftover = tmp_path / ".weights.bin.saving"
    leftover.write_bytes(path.read_bytes())
    leftover.chmod(0o600)
    example_network().saveWeights(str(path))
    assert os.listdir(tmp_path) == ["weights.bin"]


def test_a_hidden_file_in_use_by_another_save_is_left_alone(tmp_path):
    path = tmp_path / "weights.bin"
    example_network().saveWeights(str(path))
    busy = tmp_path / ".weights.bin.saving"
    busy.write_bytes(b"another save's content")
    with open(busy, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        example_network().saveWeights(str(path))
        assert busy.read_bytes() == b"another save's content"
    assert len(path.read_bytes()) == 140

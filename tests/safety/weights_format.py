"""The weights file, read independently of the module, and a structure-aware mutator for it.

Format: int32 layer count (never checked), then for every Linear entry of the layer list its
weight block and its bias block; a block is int32 rows, int32 columns, then rows x columns
binary64 values row by row. Everything little-endian. Loading checks each block's shape against
the layer before reading its values, fails with "Weights file is truncated" when the file ends
before a block the network needs, ignores bytes after the last needed block, and is all or
nothing: a failed load leaves every value as it was.
"""

import os
import random
import struct

import _morvane as mv


def scratch_dir():
    """Where the fuzzers write their files: memory, when the system offers it. Saving syncs the
    file to disk, and thousands of syncs on a busy disk would take most of the time budget."""
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


class FormatError(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, size):
        if self.pos + size > len(self.data):
            raise FormatError("Weights file is truncated")
        chunk = self.data[self.pos : self.pos + size]
        self.pos += size
        return chunk

    def int32(self):
        return struct.unpack("<i", self.take(4))[0]


def read_weights(data, shapes):
    """shapes: per Linear entry ((W rows, W cols), (b rows, b cols)). Returns per entry the
    W and b values as raw 8-byte patterns, or raises FormatError with the module's message."""
    reader = Reader(data)
    reader.int32()
    blocks = []
    for w_shape, b_shape in shapes:
        loaded = []
        for shape, mismatch in (
            (w_shape, "Weight shape mismatch"),
            (b_shape, "Bias shape mismatch"),
        ):
            rows, cols = reader.int32(), reader.int32()
            if (rows, cols) != shape:
                raise FormatError(mismatch)
            raw = reader.take(8 * rows * cols)
            loaded.append([raw[k : k + 8] for k in range(0, len(raw), 8)])
        blocks.append(tuple(loaded))
    return blocks


def encode(layer_count, blocks):
    """blocks: per Linear entry ((rows, cols, values), (rows, cols, values))."""
    out = [struct.pack("<i", layer_count)]
    for block in blocks:
        for rows, cols, vals in block:
            out.append(struct.pack("<ii", rows, cols))
            out.append(b"".join(struct.pack("<d", v) for v in vals))
    return b"".join(out)


# --- networks the fuzzer loads into -------------------------------------------------------------


def _linear(in_dim, out_dim, start):
    layer = mv.Linear(in_dim, out_dim)
    for m in (layer.W, layer.b):
        for i in range(m.rows):
            for j in range(m.cols):
                m[i, j].val = start
                start += 0.25
    return layer


def networks():
    """Architectures with the edge cases that matter: activations between blocks, an empty W, a
    layer listed twice (its later block wins), and no Linear layer at all."""
    shared = _linear(2, 2, 1.0)
    return {
        "two layers": mv.NeuralNetwork([_linear(2, 3, 0.5), mv.ReLU(), _linear(3, 1, -2.0)]),
        "one weight": mv.NeuralNetwork([_linear(1, 1, 3.0)]),
        "no inputs": mv.NeuralNetwork([_linear(0, 2, 0.0), mv.Sigmoid()]),
        "shared twice": mv.NeuralNetwork([shared, mv.Tanh(), shared]),
        "activations only": mv.NeuralNetwork([mv.ReLU(), mv.Softmax()]),
    }


def linears(net):
    return [layer for layer in net.getLayers() if isinstance(layer, mv.Linear)]


def shapes_of(net):
    return [((lin.W.rows, lin.W.cols), (lin.b.rows, lin.b.cols)) for lin in linears(net)]


def snapshot(net):
    """Every parameter value as its 8-byte pattern (NaN payloads and -0.0 included)."""
    return [
        struct.pack("<d", m[i, j].val)
        for lin in linears(net)
        for m in (lin.W, lin.b)
        for i in range(m.rows)
        for j in range(m.cols)
    ]


def check_load(net, data, path):
    """Loads `data` into `net` and checks the outcome against the independent reader."""
    before = snapshot(net)
    try:
        expected = read_weights(data, shapes_of(net))
    except FormatError as error:
        expected, message = None, str(error)
    with open(path, "wb") as f:
        f.write(data)
    try:
        net.loadWeights(path)
    except RuntimeError as error:
        assert expected is None, f"rejected a valid file: {error}"
        assert str(error) == message
        assert snapshot(net) == before, "a failed load changed values"
        return message
    assert expected is not None, f"accepted an invalid file ({message})"
    # A layer listed twice keeps the values of its later block.
    final = {}
    for lin, (w, b) in zip(linears(net), expected, strict=True):
        final[id(lin)] = (lin, w + b)
    for lin, raw in final.values():
        got = [
            struct.pack("<d", m[i, j].val)
            for m in (lin.W, lin.b)
            for i in range(m.rows)
            for j in range(m.cols)
        ]
        assert got == raw, f"{lin.name} loaded other values"
    return "loaded"


# --- the mutator --------------------------------------------------------------------------------

INTERESTING_INT32 = [0, 1, -1, 2, 3, 2**31 - 1, -(2**31), 2**16, 2**29, -7]
INTERESTING_DOUBLES = [
    float("nan"),
    float("inf"),
    -float("inf"),
    -0.0,
    5e-324,
    1.7976931348623157e308,
]


def header_offsets(data):
    """Offsets of the integers a well-formed prefix of `data` has: the layer count and every
    block's rows and columns, found by walking the blocks as far as they parse."""
    offsets = [0] if len(data) >= 4 else []
    pos = 4
    while pos + 8 <= len(data):
        offsets += [pos, pos + 4]
        rows, cols = struct.unpack_from("<ii", data, pos)
        if rows < 0 or cols < 0 or rows * cols > len(data):
            break
        pos += 8 + 8 * rows * cols
    return offsets


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = rng.randrange(8)
        if kind == 0 and data:  # bit flip
            k = rng.randrange(len(data))
            data[k] ^= 1 << rng.randrange(8)
        elif kind == 1:  # truncation
            del data[rng.randrange(len(data) + 1) :]
        elif kind == 2:  # extension
            data += bytes(rng.randrange(256) for _ in range(rng.choice([1, 4, 8, 16, 100])))
        elif kind in (3, 4):  # a count or shape set to something interesting
            offsets = header_offsets(bytes(data))
            if offsets:
                k = rng.choice(offsets)
                old = struct.unpack_from("<i", data, k)[0]
                new = rng.choice(INTERESTING_INT32 + [old + 1, old - 1, -old])
                struct.pack_into("<i", data, k, max(-(2**31), min(2**31 - 1, new)))
        elif kind == 5 and len(data) >= 12:  # a value set to a special double
            k = 4 + 8 * rng.randrange((len(data) - 4) // 8)
            if k + 8 <= len(data):
                struct.pack_into("<d", data, k, rng.choice(INTERESTING_DOUBLES))
        elif kind == 6 and len(data) > 4:  # a slice repeated or removed (a block duplicated)
            a = rng.randrange(4, len(data))
            b = rng.randrange(a, len(data) + 1)
            if rng.random() < 0.5:
                data[b:b] = data[a:b]
            else:
                del data[a:b]
        elif kind == 7:  # swap two header integers (rows and columns of a block, say)
            offsets = header_offsets(bytes(data))
            if len(offsets) >= 2:
                p, q = rng.sample(offsets, 2)
                data[p : p + 4], data[q : q + 4] = data[q : q + 4], data[p : p + 4]
    return bytes(data)


def seeds(nets, path):
    """A valid file per architecture (saved by the module itself), plus hand-made edge cases."""
    out = []
    for net in nets.values():
        net.saveWeights(path)
        with open(path, "rb") as f:
            out.append(f.read())
    out += [b"", b"\x00\x00\x00", encode(0, []), encode(1, [((1, 1, [7.5]), (1, 1, [-1.0]))])]
    return out


def fuzz(iterations, path, rng, corpus=None, on_new=None):
    """Mutates seeds (and whatever the corpus gathered) and checks every input against every
    architecture. Returns how many inputs loaded and how many were rejected, per outcome."""
    nets = networks()
    pool = list(corpus or []) + seeds(nets, path)
    outcomes = {}
    for _ in range(iterations):
        data = mutate(rng.choice(pool), rng)
        signature = []
        for name, net in nets.items():
            result = check_load(net, data, path)
            signature.append((name, result))
            outcomes[result] = outcomes.get(result, 0) + 1
        signature = tuple(signature)
        if on_new is not None and on_new(signature, data):
            pool.append(data)
    return outcomes


def new_rng(seed):
    return random.Random(seed)

"""Hostile inputs for the loaders, and the child process that loads them under a memory limit.

The mutator starts from valid safetensors files (with a layer list in their metadata and without)
and valid descriptions, and changes one or a few things: header JSON edits (shapes, dtypes,
offsets, tensor names, huge positions), layer lists in the metadata (sizes of every type and
magnitude, junk entries, JSON that is not a list or nests without end), raw bytes (flips,
truncation, the header's length) and, in descriptions, fields, state arrays, and arrays that
declare a huge shape while holding one number (numpy broadcast views).

An input is never bigger than a few kilobytes, so whatever it declares, loading it must stay within
an address-space limit of a gigabyte or two and finish quickly; it must either build a network or
raise ValueError or TypeError. run_batch runs the cases in a child under RLIMIT_AS and a timeout
and reports every case that broke that rule, crashes and hangs included.
"""

from __future__ import annotations

import copy
import json
import os
import pickle
import random
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy as np
from limited_child import run_limited

HERE = Path(__file__).resolve().parent

# Sizes a mutation may declare: the edges of what is valid, and what no input of a few kilobytes
# could hold.
SIZES = [0, 1, 2, 3, -1, 10_000, 100_000, 2**31 - 1, 2**31, 2**40, 2**63, 10**30]
POSITIONS = [0, 1, 2, 3, 5, 64, 10**8, 2**31, 10**30]
DTYPES = ["F64", "F32", "F16", "BF16", "I64", "I8", "U8", "BOOL", "F8_E4M3", "C64", "XYZ", 7]
JUNK = [None, True, False, "5", "", 5, -5, 0, 2.5, float("nan"), [], {}, [1], {"type": "ReLU"}]


# --- valid starting points -------------------------------------------------------------------


def starting_networks():
    import morvane as mv

    nets = [
        mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 2)]),
        mv.NeuralNetwork([mv.Linear(2, 2), mv.LeakyReLU(0.1), mv.Linear(2, 2), mv.ELU(0.5)]),
        mv.NeuralNetwork([mv.Linear(1, 3), mv.Linear(3, 1)]),
    ]
    shared = mv.Linear(2, 2)
    nets.append(mv.NeuralNetwork([shared, mv.ReLU(), shared, mv.Softmax()]))
    for seed, net in enumerate(nets):
        mv.seed_weights(net, seed)
    return nets


def starting_files():
    """Bytes of safetensors files: each network saved with its layer list and without."""
    import morvane as mv
    import safetensors.numpy

    files = []
    for net in starting_networks():
        state = mv.state_dict(net)
        layers = json.dumps(mv.describe_network(net)["layers"])
        files.append(safetensors.numpy.save(state, metadata={"morvane.layers": layers}))
        files.append(safetensors.numpy.save(state))
    return files


def starting_descriptions():
    import morvane as mv

    return [mv.describe_network(net) for net in starting_networks()]


# --- safetensors files -----------------------------------------------------------------------


def split_file(data):
    """The header as a dict and the tensor bytes; ValueError when that is not what `data` is."""
    if len(data) < 8:
        raise ValueError("no header length")
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + length])  # UnicodeDecodeError is a ValueError
    if not isinstance(header, dict):
        raise ValueError("the header is not a dict")
    return header, data[8 + length :]


def join_file(header, body):
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + body


def mutate_layer(rng, layer):
    """One change to one layer description (a dict, changed in place, or returned replaced)."""
    choice = rng.randrange(5)
    if choice == 0:
        return rng.choice(JUNK)
    keys = [k for k in layer if k != "type"]
    if choice == 1 and keys:
        del layer[rng.choice(keys)]
    elif choice == 2 and keys:
        layer[rng.choice(keys)] = rng.choice(SIZES + JUNK)
    elif choice == 3:
        layer["type"] = rng.choice(["Linear", "ReLU", "ELU", "Repeat", "Conv", 5, None])
    else:
        layer[rng.choice(["in_dim", "out_dim", "index", "alpha", "extra"])] = rng.choice(SIZES)
    return layer


def mutate_layer_list(rng, text):
    """The metadata's layer list, changed."""
    choice = rng.randrange(6)
    if choice == 0:
        return rng.choice(["", "[", "Linear(3, 4)", "null", "{}", "5", '"x"', "[[]]"])
    if choice == 1:
        depth = rng.choice([50, 2_000, 50_000])
        return "[" * depth + "]" * rng.choice([0, depth])
    try:
        layers = json.loads(text)
    except (ValueError, RecursionError):
        layers = None
    if not isinstance(layers, list):  # an earlier mutation broke it: start over
        return json.dumps([{"type": "Linear", "in_dim": rng.choice(SIZES), "out_dim": 2}])
    if choice == 2:  # a huge Linear, in front or replacing one
        huge = {"type": "Linear", "in_dim": rng.choice(SIZES), "out_dim": rng.choice(SIZES)}
        layers.insert(rng.randrange(len(layers) + 1), huge)
    elif choice == 3:  # many copies of one entry
        layers = layers * rng.choice([2, 1000, 100_000])
    elif layers:
        k = rng.randrange(len(layers))
        layers[k] = mutate_layer(rng, layers[k])
    return json.dumps(layers)


def mutate_header(rng, header, body):
    names = [k for k in header if k != "__metadata__"]
    name = rng.choice(names) if names else None
    entry = header.get(name) if name else None
    choice = rng.randrange(9)
    if choice == 8 and name:  # a whole layer moved: its weight and bias to another position
        position = name.split(".")[0]
        target = rng.choice(POSITIONS)
        for part in ("weight", "bias"):
            if f"{position}.{part}" in header:
                header[f"{target}.{part}"] = header.pop(f"{position}.{part}")
    elif choice == 0 and entry:
        entry["shape"] = [rng.choice(SIZES) for _ in range(rng.choice([0, 1, 2, 2, 3]))]
    elif choice == 1 and entry:
        entry["dtype"] = rng.choice(DTYPES)
    elif choice == 2 and entry:
        entry["data_offsets"] = [rng.choice([0, 8, len(body)]), rng.choice(SIZES + [len(body)])]
    elif choice == 3 and name:  # renamed: another position, possibly far away
        header[f"{rng.choice(POSITIONS)}.{rng.choice(['weight', 'bias'])}"] = header.pop(name)
    elif choice == 4 and name:
        del header[name]
    elif choice == 5 and name:  # the same bytes under a second name
        header[f"{rng.choice(POSITIONS)}.{name.split('.')[-1]}"] = copy.deepcopy(entry)
    else:
        metadata = header.setdefault("__metadata__", {})
        if "morvane.layers" in metadata and rng.random() < 0.8:
            metadata["morvane.layers"] = mutate_layer_list(rng, metadata["morvane.layers"])
        elif metadata:
            metadata.pop("morvane.layers", None)
        else:
            metadata["morvane.layers"] = mutate_layer_list(rng, '[{"type": "ReLU"}]')
    return header


def mutate_file(rng, data):
    try:
        header, body = split_file(data)
    except ValueError:  # bytes an earlier mutation broke: only byte edits apply
        header = None
    if header is not None and rng.random() < 0.75:
        for _ in range(rng.choice([1, 1, 2, 3])):
            header = mutate_header(rng, header, body)
        return join_file(header, body)
    raw = bytearray(data)
    choice = rng.randrange(4)
    if choice == 0:
        for _ in range(rng.randint(1, 4)):
            raw[rng.randrange(len(raw))] ^= 1 << rng.randrange(8)
    elif choice == 1:
        del raw[rng.randrange(len(raw)) :]
    elif choice == 2:
        raw += bytes(rng.randrange(64))
    else:
        raw[:8] = struct.pack("<Q", rng.choice([0, 1, 2**20, 2**40, 2**63, len(raw)]))
    return bytes(raw)


# --- descriptions ----------------------------------------------------------------------------


class Broadcast:
    """An array of one number in a huge shape: made in the child as a numpy broadcast view,
    which holds one value; copied or pickled as a view it would be materialised."""

    def __init__(self, value, shape):
        self.value, self.shape = value, shape

    def __repr__(self):
        return f"Broadcast({self.value}, {self.shape})"

    def array(self):
        return np.broadcast_to(self.value, self.shape)


def mutate_description(rng, description):
    layers, state = description.get("layers"), description.get("state")
    if not isinstance(layers, list) or not isinstance(state, dict):
        return description  # already broken at the top
    # Arrays are replaced, never changed: the state is copied, not its arrays.
    layers, state = copy.deepcopy(layers), dict(state)
    description = {**description, "layers": layers, "state": state}
    choice = rng.randrange(6)
    if choice == 0 and layers:
        k = rng.randrange(len(layers))
        layers[k] = mutate_layer(rng, layers[k])
    elif choice == 1:  # a huge Linear whose state holds one number, shown as the declared shape
        out_dim, in_dim = rng.choice([2, 10_000, 100_000]), rng.choice([3, 10_000, 2**20])
        position = len(layers)
        layers.append({"type": "Linear", "in_dim": in_dim, "out_dim": out_dim})
        state[f"{position}.weight"] = Broadcast(0.5, (out_dim, in_dim))
        state[f"{position}.bias"] = Broadcast(0.5, (out_dim,))
    elif choice == 2 and state:
        key = rng.choice(sorted(state))
        state[key] = rng.choice([*JUNK, np.zeros((2, 2, 2)), Broadcast(1.0, (2**31, 2))])
    elif choice == 3:
        description[rng.choice(["layers", "state"])] = rng.choice(JUNK)
    elif choice == 4:
        layers.extend([{"type": "Repeat", "index": 0}] * rng.choice([1, 1000, 100_000]))
    else:
        del description[rng.choice(["layers", "state"])]
    return description


def cases(count, rng):
    """`count` mutated inputs: ("file", bytes) or ("description", dict), valid ones mixed in."""
    files, descriptions = starting_files(), starting_descriptions()
    made = []
    for _ in range(count):
        if rng.random() < 0.6:
            data = rng.choice(files)
            for _ in range(rng.choice([0, 1, 1, 2])):
                data = mutate_file(rng, data)
            made.append(("file", data))
        else:
            description = rng.choice(descriptions)
            for _ in range(rng.choice([0, 1, 1, 2])):
                description = mutate_description(rng, description)
            made.append(("description", description))
    return made


# --- the child -------------------------------------------------------------------------------

ALLOWED = (ValueError, TypeError)


def load(kind, value, scratch):
    import morvane as mv

    if kind == "description":
        state = value.get("state") if isinstance(value, dict) else None
        if isinstance(state, dict):
            state = {k: v.array() if isinstance(v, Broadcast) else v for k, v in state.items()}
            value = {**value, "state": state}
        return mv.network_from_description(value)
    Path(scratch).write_bytes(value)
    return mv.network_from_safetensors(scratch, activation=mv.ReLU)


def child_main(cases_path, scratch):
    """Runs in the limited child: one line per case, written before and after it, so the parent
    knows which case was running when a crash or a hang ended the child."""
    with open(cases_path, "rb") as f:
        batch = pickle.load(f)
    for index, (kind, value) in enumerate(batch):
        print(f"start {index}", flush=True)
        try:
            load(kind, value, scratch)
            outcome = "built"
        except ALLOWED as error:
            outcome = type(error).__name__
        except BaseException as error:  # what must never come out of a loader
            outcome = f"BAD {type(error).__name__}: {str(error)[:200]}"
        print(f"done {index} {outcome}", flush=True)


CHILD = """
import sys
sys.path[:0] = [{here!r}, {tests!r}]
import loader_inputs
loader_inputs.child_main(sys.argv[1], sys.argv[2])
"""


def run_batch(batch, *, allowance=2**30, timeout=120):
    """Outcome per case index ("built", "ValueError", "TypeError", or "BAD ..." naming what else
    came out, or the crash or hang that ended the child while that case ran) after loading every
    case in a child under the limits. A crash after the last case is put at index len(batch)."""
    with tempfile.TemporaryDirectory(dir=_scratch_dir()) as tmp:
        cases_path = Path(tmp) / "cases.pickle"
        cases_path.write_bytes(pickle.dumps(batch))
        program = CHILD.format(here=str(HERE), tests=str(HERE.parent))
        args = [cases_path, Path(tmp) / "input.safetensors"]
        try:
            result = run_limited(program, allowance=allowance, timeout=timeout, args=args)
            stdout, clean = result.stdout, result.returncode == 0
            ending = f"BAD exit {result.returncode}: {result.stderr[-300:]}"
        except subprocess.TimeoutExpired as expired:
            stdout, clean, ending = (expired.stdout or b"").decode(), False, "BAD hang"
    outcomes, running = {}, len(batch)
    for line in stdout.splitlines():
        word, index, *rest = line.split(" ", 2)
        if word == "start":
            running = int(index)
        else:
            outcomes[int(index)], running = rest[0], len(batch)
    if not clean:
        outcomes[running] = ending
    return outcomes


def _scratch_dir():
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


def new_rng(seed):
    return random.Random(seed)

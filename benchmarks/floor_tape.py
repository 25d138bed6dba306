"""The floor for the engine's figures: tape/tape.cpp, a bare structure-of-arrays tape that records
the same nodes as the engine, compiled here with the engine's floating-point flags and loaded with
ctypes so that both run in one process.

The library is rebuilt when its source changes, into build/bench-tape/ under the repository root.
The compiler is $CXX, else c++.
"""

import ctypes
import hashlib
import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "benchmarks" / "tape" / "tape.cpp"
# The engine's release flags (CMake's Release -O3, no fused multiply-add, no fast-math).
FLAGS = ["-std=c++20", "-O3", "-ffp-contract=off", "-fno-fast-math", "-fPIC", "-shared"]

_library = None


def compiler():
    found = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not found:
        raise SystemExit("the floor tape needs a C++ compiler: set CXX or install c++")
    return found


def library():
    """The compiled tape, built on first use."""
    global _library
    if _library is not None:
        return _library
    cxx = compiler()
    digest = hashlib.sha256(SOURCE.read_bytes() + " ".join([cxx, *FLAGS]).encode()).hexdigest()
    target = ROOT / "build" / "bench-tape" / f"libtape-{digest[:16]}.so"
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        partial = target.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run([cxx, *FLAGS, str(SOURCE), "-o", str(partial)], check=True)
        partial.replace(target)
    lib = ctypes.CDLL(str(target))
    double_p = ctypes.POINTER(ctypes.c_double)
    i32 = ctypes.c_int32
    lib.tape_mlp_new.restype = ctypes.c_void_p
    lib.tape_mlp_new.argtypes = [i32] * 5 + [double_p] * 6 + [ctypes.c_double, i32]
    lib.tape_mlp_step.restype = ctypes.c_double
    lib.tape_mlp_step.argtypes = [ctypes.c_void_p]
    lib.tape_mlp_parameters.restype = None
    lib.tape_mlp_parameters.argtypes = [ctypes.c_void_p, double_p]
    lib.tape_mlp_free.restype = None
    lib.tape_mlp_free.argtypes = [ctypes.c_void_p]
    lib.tape_chain_new.restype = ctypes.c_void_p
    lib.tape_chain_new.argtypes = [ctypes.c_int64]
    lib.tape_chain_backward.restype = ctypes.c_double
    lib.tape_chain_backward.argtypes = [ctypes.c_void_p, double_p]
    lib.tape_chain_free.restype = None
    lib.tape_chain_free.argtypes = [ctypes.c_void_p]
    _library = lib
    return lib


def _doubles(values):
    values = list(values)
    return (ctypes.c_double * len(values))(*values)


class TapeMlp:
    """Linear, activation, Linear and MSE on the tape, trained by plain gradient descent.

    `weights` is [(W1, b1), (W2, b2)] with each W a list of rows (n_in x n_out) and b a list.
    `counts` is what the tape keeps besides, as the engine keeps it: "none", "pending" (the
    pending counts) or "both" (the reference and pending counts)."""

    COUNTS = ("none", "pending", "both")

    def __init__(self, weights, relu, inputs, targets, learning_rate, counts="none"):
        (w1, b1), (w2, b2) = weights
        self.sizes = (len(w1), len(b1), len(b2))
        self.count = sum(len(w) * len(b) + len(b) for w, b in weights)
        lib = library()
        flat = [_doubles(v for row in w1 for v in row), _doubles(b1)]
        flat += [_doubles(v for row in w2 for v in row), _doubles(b2)]
        flat += [_doubles(v for row in inputs for v in row)]
        flat += [_doubles(v for row in targets for v in row)]
        n0, n1, n2 = self.sizes
        self._handle = lib.tape_mlp_new(
            n0,
            n1,
            n2,
            int(relu),
            len(inputs),
            *flat,
            float(learning_rate),
            self.COUNTS.index(counts),
        )
        self.step = lambda: lib.tape_mlp_step(self._handle)

    def parameters(self):
        out = (ctypes.c_double * self.count)()
        library().tape_mlp_parameters(self._handle, out)
        return list(out)

    def __del__(self):
        if getattr(self, "_handle", None):
            library().tape_mlp_free(self._handle)


class TapeChain:
    """x = x + one, `length` times, on the tape."""

    def __init__(self, length):
        self._handle = library().tape_chain_new(length)

    def backward(self):
        """(seconds for one backward sweep, d(out)/d(one))."""
        grad_one = ctypes.c_double()
        seconds = library().tape_chain_backward(self._handle, ctypes.byref(grad_one))
        return seconds, grad_one.value

    def __del__(self):
        if getattr(self, "_handle", None):
            library().tape_chain_free(self._handle)

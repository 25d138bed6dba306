"""Programs a user may write that the binding layer must survive: views written back into their
own slot, objects made by __new__ alone, classes with two of the module's classes as bases,
views that outlive their owners, sequences that change the matrix while it is being written.

Each runs in a child interpreter, because a fault here ends the process rather than raising.
The child may raise any Python exception (the program may be wrong); it must not crash. Under
scripts/sanitize.sh the child inherits the sanitizer runtime, so a memory error in it fails too.
"""

import subprocess
import sys
import textwrap

import pytest

PROGRAMS = {
    "view written into its own slot": """
        M = mv.Matrix(2, 2)
        M[0, 1] = 3.0
        v = M[0, 1]
        M[0, 1] = v
        M[0, 1] = M[0, 1]
        assert v.val == 3.0 and M[0, 1].val == 3.0
        M[0] = [M[0, 1], M[0, 0]]
        assert (M[0, 0].val, M[0, 1].val) == (3.0, 0.0)
    """,
    "objects made by __new__ alone": """
        for make in [
            lambda: mv.Var.__new__(mv.Var).getVal(),
            lambda: mv.Var.__new__(mv.Var).backward(),
            lambda: repr(mv.Var.__new__(mv.Var)),
            lambda: mv.Var(1.0) + mv.Var.__new__(mv.Var),
            lambda: mv.Var.__new__(mv.Var) * 2.0,
            lambda: -mv.Var.__new__(mv.Var),
            lambda: 2.0 - mv.Var.__new__(mv.Var),
            lambda: mv.Matrix.__new__(mv.Matrix).rows,
            lambda: mv.Matrix.__new__(mv.Matrix)[0, 0],
            lambda: mv.Matrix(1, 1).add(mv.Matrix.__new__(mv.Matrix)),
            lambda: mv.Linear.__new__(mv.Linear).W,
            lambda: mv.Linear.__new__(mv.Linear).forward(mv.Matrix(1, 1)),
            lambda: mv.NeuralNetwork.__new__(mv.NeuralNetwork).forward(mv.Matrix(1, 1)),
            lambda: mv.NeuralNetwork([mv.ReLU.__new__(mv.ReLU)]),
            lambda: mv.SGDOptimizer.__new__(mv.SGDOptimizer).optimize(),
            lambda: mv.SGDOptimizer(0.1, mv.NeuralNetwork.__new__(mv.NeuralNetwork)).optimize(),
            lambda: mv.MSELoss(mv.Matrix.__new__(mv.Matrix), mv.Matrix(1, 1)),
        ]:
            attempt(make)
    """,
    "two of the module's classes as bases": """
        for bases in [(mv.NeuralNetwork, mv.Var), (mv.Var, mv.Matrix), (mv.Matrix, mv.Var),
                      (mv.Linear, mv.Var), (mv.Var, mv.SGDOptimizer)]:
            def build(bases=bases):
                class Both(*bases):
                    def __init__(self):
                        for base in bases:
                            args = {mv.NeuralNetwork: ([],), mv.Var: (1.0,), mv.Matrix: (1, 1),
                                    mv.Linear: (1, 1)}.get(base)
                            if args is not None:
                                base.__init__(self, *args)
                return Both()
            x = attempt(build)
            if x is None:
                continue
            for use in [lambda: mv.Var(1.0) + x, lambda: x + mv.Var(1.0), lambda: x * 2.0,
                        lambda: x.getVal(), lambda: x.sin(), lambda: mv.Matrix(1, 1) + x,
                        lambda: x.rows, lambda: x.forward(mv.Matrix(1, 1)), lambda: repr(x)]:
                attempt(use)
    """,
    "views that outlive their owners": """
        v = mv.Matrix(2, 2)[1, 1]
        w = mv.Linear(2, 3).W
        b = mv.Linear(2, 3).b[0, 2]
        row = mv.Matrix(3, 3)[2]
        opt = mv.SGDOptimizer(0.1, mv.NeuralNetwork([mv.Linear(1, 1)]), momentum=0.9)
        layers = mv.NeuralNetwork([mv.Linear(2, 2), mv.ReLU()]).layers
        gc.collect()
        assert v.val == 0.0 and w.rows == 2 and b.val == 0.0 and row.cols == 3
        w[0, 0] = 1.5
        opt.optimize()
        opt.resetGrad()
        assert layers[0].W.rows == 2
    """,
    "a sequence that changes the matrix while it is written": """
        M = mv.Matrix(2, 2)
        class Sneaky:
            def __len__(self):
                M[0, 0] = 9.0
                return 2
            def __getitem__(self, k):
                if k >= 2:
                    raise IndexError(k)
                M[0] = [k, k]
                return M[0, k]
        attempt(lambda: M.__setitem__(0, Sneaky()))
        class BadFloat:
            def __float__(self):
                M[0] = [1.0, 2.0]
                raise ValueError("no")
        attempt(lambda: M.__setitem__(0, [BadFloat(), 1.0]))
        attempt(lambda: M.__setitem__((0, 0), BadFloat()))
        M[0, 0].val
    """,
    "operands of the wrong kinds": """
        M, v = mv.Matrix(2, 2), mv.Var(1.0)
        for make in [lambda: M[None], lambda: M[0, 0, 0], lambda: M["a"], lambda: M[0.5, 0],
                     lambda: M.__setitem__((0, 0), M), lambda: v + M, lambda: M + v,
                     lambda: v ** 2.0, lambda: v ** (2**40), lambda: mv.Matrix(-1, 2),
                     lambda: mv.Linear(-1, 2), lambda: mv.Var(1) - "a", lambda: copy.copy(v),
                     lambda: copy.deepcopy(M), lambda: pickle.dumps(v),
                     lambda: mv.NeuralNetwork([None]), lambda: mv.NeuralNetwork([1]),
                     lambda: mv.CrossEntropyLoss(mv.Matrix(1, 1), mv.Matrix(1, 0)),
                     lambda: mv.CrossEntropyLossWithLogits(mv.Matrix(1, 1), mv.Matrix(1, 0)),
                     lambda: mv.Matrix(1, 0).softmax(), lambda: mv.Matrix(2, 3) @ mv.Matrix(2, 3)]:
            attempt(make)
    """,
}

PRELUDE = """
import copy, gc, pickle
import _morvane as mv

def attempt(make):
    try:
        return make()
    except Exception:
        return None
"""


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_program_does_not_crash_the_interpreter(name):
    source = PRELUDE + textwrap.dedent(PROGRAMS[name]) + "\ngc.collect()\nprint('survived')\n"
    child = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", source],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0 and child.stdout.strip() == "survived", (
        f"exit status {child.returncode}\n{child.stderr[-3000:]}"
    )

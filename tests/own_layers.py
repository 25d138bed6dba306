"""Layers of one's own for the tests, in a module other processes can import (the Ray workers
import it as tests.own_layers from the repository's root)."""

import morvane as mv
import numpy as np


class Affine(mv.CustomLayer):
    """x W + b, W of shape (in, out) and b (1, out): checked against numpy."""

    def __init__(self, n_in, n_out, seed=0):
        super().__init__()
        rng = np.random.default_rng(seed)
        self.register_parameter("W", mv.to_matrix(rng.normal(size=(n_in, n_out))))
        self.register_parameter("b", mv.to_matrix(rng.normal(size=(1, n_out))))

    def forward(self, x):
        return mv.matmul(x, self.W).add(self.b)


class LayerNorm(mv.CustomLayer):
    """Each row scaled to mean 0 and variance 1, then times gain and plus shift, element by
    element."""

    def __init__(self, width, eps=1e-5):
        super().__init__()
        self.eps = eps
        self.register_parameter("gain", mv.to_matrix(np.ones((1, width))))
        self.register_parameter("shift", mv.to_matrix(np.zeros((1, width))))

    def forward(self, x):
        out = mv.Matrix(x.rows, x.cols)
        for i in range(x.rows):
            row = [x[i, j] for j in range(x.cols)]
            mean = sum(row[1:], row[0]) / x.cols
            centred = [v - mean for v in row]
            variance = sum((c * c for c in centred[1:]), centred[0] * centred[0]) / x.cols
            scale = mv.power(variance + self.eps, -0.5)
            for j, c in enumerate(centred):
                out[i, j] = c * scale * self.gain[0, j] + self.shift[0, j]
        return out


class Residual(mv.CustomLayer):
    """x + relu(x W1 + b1) W2 + b2."""

    def __init__(self, width, hidden, seed=0):
        super().__init__()
        rng = np.random.default_rng(seed)
        for name, shape in [("W1", (width, hidden)), ("b1", (1, hidden)),
                            ("W2", (hidden, width)), ("b2", (1, width))]:  # fmt: skip
            self.register_parameter(name, mv.to_matrix(0.5 * rng.normal(size=shape)))

    def forward(self, x):
        hidden = mv.matmul(x, self.W1).add(self.b1).relu()
        return x + mv.matmul(hidden, self.W2).add(self.b2)

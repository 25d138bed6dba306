"""A small problem for sweep tests, importable by the tests and by driver scripts in other
processes: two classes of points split by the signs of their coordinates."""

import morvane as mv
import numpy as np


def xor_data(rows: int = 160, seed: int = 0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(rows, 2))
    y = (x[:, 0] * x[:, 1] > 0).astype(float)
    split = rows * 3 // 4
    return (x[:split], y[:split]), (x[split:], y[split:])


def build(config):
    width = config.get("width", 8)
    net = mv.NeuralNetwork([mv.Linear(2, width), mv.Tanh(), mv.Linear(width, 2)])
    mv.seed_weights(net, 0)
    optimizer = mv.SGDOptimizer(config["lr"], net, momentum=config.get("momentum", 0.0))
    return net, optimizer, mv.CrossEntropyLossWithLogits


def plain_fit(config, data, epochs, seed, batch_size=32):
    """The run a trial of `config` stands for, in this process, without Ray."""
    (x, y), validation = data
    net, optimizer, loss = build(config)
    return mv.fit(
        net,
        optimizer,
        x,
        y,
        loss,
        epochs=epochs,
        batch_size=batch_size,
        seed=seed,
        validation_data=validation,
        metrics={"accuracy": mv.accuracy},
        verbose=0,
    )

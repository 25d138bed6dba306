"""Morvane for everyday use: the _morvane module's classes, plus what every program needs.

    import morvane as mv

    mv.backward(loss)                     # from 1.0, through every node below loss
    mv.graph(loss, max_nodes=100)         # the graph below loss: operations, values, gradients
    mv.draw(loss), mv.draw_network(net, x, y, mv.MSELoss)   # ...and its picture (SVG)
    mv.backward_steps(loss)               # the pass step by step, on a copy of the graph
    mv.animate_backward(loss)             # ...played over its drawing (HTML, .save(path))
    x = mv.to_matrix(images)              # numpy or lists -> Matrix, and mv.to_numpy(m) back
    mv.seed_weights(net, seed=0)          # the same run twice, to the bit
    opt = mv.Adam(net, lr=1e-3)           # also mv.AdamW, mv.RMSprop; mv.optimizer_state(opt)
    history = mv.fit(net, opt, x, y, mv.CrossEntropyLossWithLogits, epochs=10, seed=0)
    probs = mv.predict(net, x_test)       # plain numbers, no graph: memory stays small
    with mv.no_grad(): y = net.forward(x) # values only, every result a leaf
    mv.release_memory()                   # memory kept for later graphs, back to the system now
    mv.save_safetensors(net, "net.safetensors")   # loads into a PyTorch nn.Sequential
    plain = mv.describe_network(net)      # picklable; mv.network_from_description(plain) rebuilds
    mv.gradcheck(lambda a, b: (a * b).sin(), [0.3, -1.2])
    mv.softplus(x), mv.power(x, 2.5)      # sqrt, power, log1p, expm1, softplus: Var or Matrix
    f = mv.scalar_function(value_and_derivatives)   # a function of one's own, one node per call
    mv.table(m), mv.summary(net)          # in a notebook: HTML tables; mv.plot_history(history)
    mv.layer_stats(net, x, y, mv.MSELoss, opt)    # per layer: outputs, dead/saturated, updates
    class Block(mv.CustomLayer): ...      # a layer of one's own: forward(x) and its parameters

Everything of _morvane is here under the same name; the module itself is unchanged. mv.Layer
stands for _morvane.Layer (isinstance and issubclass hold for every layer) but refuses subclasses,
naming mv.CustomLayer instead.
"""

from typing import TYPE_CHECKING

from _morvane import (
    ELU,
    BCELoss,
    CrossEntropyLoss,
    CrossEntropyLossWithLogits,
    GradientDescentOptimizer,
    LeakyReLU,
    Linear,
    MAELoss,
    Matrix,
    MSELoss,
    NeuralNetwork,
    Optimizer,
    ReLU,
    SGDOptimizer,
    Sigmoid,
    SiLU,
    Softmax,
    Tanh,
    Var,
    matmul,
    operations,
)

from morvane._native import Adam, AdamW, RMSprop
from morvane.autodiff import BlockedNodes, backward, blocked_nodes
from morvane.backward_steps import BackwardStep, BackwardSteps, backward_steps
from morvane.callbacks import BatchStart, Callback, EarlyStopping
from morvane.custom_layer import CustomLayer

if TYPE_CHECKING:
    from _morvane import Layer
else:
    from morvane.custom_layer import Layer
from morvane.checkpoint import load_safetensors, network_from_safetensors, save_safetensors
from morvane.data import to_matrix, to_numpy
from morvane.description import (
    NetworkDescription,
    clone,
    describe_network,
    network_from_description,
)
from morvane.draw import Drawing, draw, draw_network
from morvane.functions import (
    ScalarFunction,
    expm1,
    log1p,
    power,
    scalar_function,
    softplus,
    sqrt,
)
from morvane.gradcheck import GradcheckError, gradcheck
from morvane.graph import Graph, GraphEdge, GraphNode, graph
from morvane.inference import predict
from morvane.init import seed_weights
from morvane.layer_stats import LayerStats, LayerStatsRecorder, layer_stats
from morvane.memory import PoolMemory, pool_memory, release_memory
from morvane.no_grad import no_grad, recording
from morvane.notebook import (
    MatrixTable,
    NetworkSummary,
    plot_history,
    register_formatters,
    summary,
    table,
)
from morvane.optimizers import OptimizerState, load_optimizer_state, optimizer_state
from morvane.player import BackwardPlayer, animate_backward
from morvane.resume import RunState, load_checkpoint, save_checkpoint
from morvane.state import load_state_dict, state_dict
from morvane.training import TrainingDiverged, accuracy, fit, learning_rate, set_learning_rate


def _installed_version() -> str:
    # The native module carries no version of its own; the distribution that installed both does.
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("morvane")
    except PackageNotFoundError:  # run from a build directory, not installed
        return "0+unknown"


__version__ = _installed_version()

# A notebook shows the module's objects through IPython's formatters; a plain script never
# imports IPython for this (register_formatters only looks for a running shell).
register_formatters()

__all__ = [
    "__version__",
    # the module's own classes and functions
    "Var",
    "Matrix",
    "Layer",
    "Linear",
    "ReLU",
    "LeakyReLU",
    "Sigmoid",
    "Tanh",
    "SiLU",
    "ELU",
    "Softmax",
    "NeuralNetwork",
    "Optimizer",
    "GradientDescentOptimizer",
    "SGDOptimizer",
    "matmul",
    "MSELoss",
    "MAELoss",
    "BCELoss",
    "CrossEntropyLoss",
    "CrossEntropyLossWithLogits",
    "operations",
    # back-propagation that side consumers cannot block
    "backward",
    "blocked_nodes",
    "BlockedNodes",
    # a pass followed step by step, and played
    "backward_steps",
    "BackwardSteps",
    "BackwardStep",
    "animate_backward",
    "BackwardPlayer",
    # the graph below a value, as data
    "graph",
    "Graph",
    "GraphNode",
    "GraphEdge",
    "draw",
    "draw_network",
    "Drawing",
    # more functions, and functions of one's own
    "sqrt",
    "power",
    "log1p",
    "expm1",
    "softplus",
    "scalar_function",
    "ScalarFunction",
    # layers of one's own
    "CustomLayer",
    # data
    "to_matrix",
    "to_numpy",
    # reproducibility
    "seed_weights",
    # inference
    "predict",
    "no_grad",
    "recording",
    "release_memory",
    "pool_memory",
    "PoolMemory",
    # parameters and checkpoints
    "state_dict",
    "load_state_dict",
    "save_safetensors",
    "load_safetensors",
    "network_from_safetensors",
    # moving a network between processes
    "NetworkDescription",
    "describe_network",
    "network_from_description",
    "clone",
    # training
    "fit",
    "save_checkpoint",
    "load_checkpoint",
    "RunState",
    "Callback",
    "BatchStart",
    "EarlyStopping",
    "TrainingDiverged",
    "accuracy",
    "learning_rate",
    "set_learning_rate",
    # adaptive optimizers, and any optimizer's state
    "Adam",
    "AdamW",
    "RMSprop",
    "OptimizerState",
    "optimizer_state",
    "load_optimizer_state",
    # checking gradients
    "gradcheck",
    "GradcheckError",
    # what a notebook shows
    "table",
    "MatrixTable",
    "summary",
    "NetworkSummary",
    "plot_history",
    # what a step does to each layer
    "layer_stats",
    "LayerStats",
    "LayerStatsRecorder",
]

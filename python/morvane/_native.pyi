"""
Native helpers of the morvane package; use the functions of morvane instead.
"""
from __future__ import annotations
import _morvane
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['Adam', 'AdamW', 'CustomLayer', 'RMSprop', 'RecordedNetwork', 'activation_alpha', 'backward', 'blocked', 'check_backward', 'custom_node', 'expm1', 'graph', 'learning_rate', 'load_optimizer_state', 'log1p', 'matrix_from_array', 'matrix_to_array', 'node_address', 'node_addresses', 'optimizer_settings', 'optimizer_state', 'optimizes', 'parent_count', 'pause_recording', 'pool_memory', 'power', 'predict_rows', 'recording', 'release_memory', 'replace_file_contents', 'resume_recording', 'set_learning_rate', 'set_matrix_grads', 'set_matrix_values', 'softplus', 'sqrt']
class RecordedNetwork:
    """
    A network's graph for one batch shape, recorded once and re-run in place; see morvane.recorded_step.
    """
    @staticmethod
    def supports(network: _morvane.NeuralNetwork) -> bool:
        """
        Whether every layer's graph can be re-run.
        """
    @staticmethod
    def use_kernels(path: str) -> bool:
        """
        Selects the dense loops' instruction set ('best', 'portable' or 'avx2') for every later step; False, changing nothing, where this processor lacks it. Every path gives the same bits.
        """
    def __init__(self, network: _morvane.NeuralNetwork, x: numpy.typing.NDArray[numpy.float64], dense: bool = True) -> None:
        """
        Records network.forward() on leaves holding x (2-D, float64, C order). With dense, a graph the dense loops can re-run is re-run by them.
        """
    def backward(self, loss: _morvane.Var, leaves: _morvane.Matrix, seed: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> str:
        """
        The backward pass from loss, seeded with seed, recorded on the leaves forward() returned: 'done', 'refused' (nothing ran) or 'order changed' (only the loss's part ran).
        """
    def capture(self, loss: _morvane.Var, seed: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> bool:
        """
        The first step's backward pass from loss, seeded with seed, keeping its order. False when it did not run: the caller runs the ordinary pass.
        """
    def forward(self, network: _morvane.NeuralNetwork, x: numpy.typing.NDArray[numpy.float64]) -> _morvane.Matrix | None:
        """
        Re-runs the forward pass on x; fresh leaves holding the predictions, or None (the graph released) when the network no longer matches it.
        """
    def matches(self, network: _morvane.NeuralNetwork) -> bool:
        """
        Whether the network still has the recorded layers and parameter nodes.
        """
    def optimize_dense(self, optimizer: _morvane.Optimizer, descend: bool) -> bool:
        """
        After a dense re-run's backward: with descend, the gradient-descent step, then resetGrad(), along the parameters in place. False, having done nothing, unless the graph is re-run dense for the optimizer's network (and, with descend, the optimizer is a GradientDescentOptimizer).
        """
    def predictions(self) -> _morvane.Matrix:
        """
        The recorded predictions, sharing the graph's nodes.
        """
    def release(self) -> None:
        """
        Releases the graph.
        """
    @property
    def captured(self) -> bool:
        """
        Whether later steps can re-run the graph.
        """
    @property
    def cols(self) -> int:
        ...
    @property
    def dense(self) -> bool:
        """
        Whether later steps re-run it as dense loops over arrays.
        """
    @property
    def rows(self) -> int:
        ...
class CustomLayer(_morvane.Layer):
    """
    Base of layers written in Python; subclass morvane.CustomLayer, which wraps it.
    """
    def __init__(self, name: str) -> None:
        """
        A layer without parameters, shown as `name`.
        """
    def _add_parameter(self, name: str, values: _morvane.Matrix) -> _morvane.Matrix:
        """
        Declare `values`' nodes a parameter named `name`; returns the layer's own matrix of them.
        """
    def _hold(self) -> None:
        """
        Keep this object alive for as long as a network (or any native owner) holds the layer; called once by morvane.CustomLayer's __init__.
        """
    def _parameter(self, name: str) -> _morvane.Matrix:
        """
        The parameter named `name`; KeyError when there is none.
        """
    def _parameter_names(self) -> list[str]:
        """
        The parameters' names, in declaration order.
        """
class Adam(_morvane.Optimizer):
    """
    Adam: steps scaled by running averages of each gradient and its square.
    """
    def __init__(self, model: _morvane.NeuralNetwork, lr: typing.SupportsFloat | typing.SupportsIndex = 0.001, betas: tuple[typing.SupportsFloat | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex] = (0.9, 0.999), eps: typing.SupportsFloat | typing.SupportsIndex = 1e-08, weight_decay: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Adam on every parameter of `model`; weight_decay adds weight_decay * value to each gradient.
        """
class AdamW(_morvane.Optimizer):
    """
    Adam with weight decay decoupled from the gradient.
    """
    def __init__(self, model: _morvane.NeuralNetwork, lr: typing.SupportsFloat | typing.SupportsIndex = 0.001, betas: tuple[typing.SupportsFloat | typing.SupportsIndex, typing.SupportsFloat | typing.SupportsIndex] = (0.9, 0.999), eps: typing.SupportsFloat | typing.SupportsIndex = 1e-08, weight_decay: typing.SupportsFloat | typing.SupportsIndex = 0.01) -> None:
        """
        AdamW on every parameter of `model`: each step first multiplies every value by 1 - lr * weight_decay.
        """
class RMSprop(_morvane.Optimizer):
    """
    RMSprop: steps divided by a running root mean square of the gradient.
    """
    def __init__(self, model: _morvane.NeuralNetwork, lr: typing.SupportsFloat | typing.SupportsIndex = 0.001, alpha: typing.SupportsFloat | typing.SupportsIndex = 0.99, eps: typing.SupportsFloat | typing.SupportsIndex = 1e-08, weight_decay: typing.SupportsFloat | typing.SupportsIndex = 0.0, momentum: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        RMSprop on every parameter of `model`.
        """
def activation_alpha(layer: _morvane.Layer) -> float:
    """
    The exact alpha of a LeakyReLU or ELU layer.
    """
def backward(output: _morvane.Var, seed: typing.SupportsFloat | typing.SupportsIndex) -> None:
    """
    Back-propagate from output, seeded with seed, through every node below it, counting only the consumers inside that graph.
    """
def blocked(output: _morvane.Var, limit: typing.SupportsInt | typing.SupportsIndex) -> tuple[list[_morvane.Var], int, int, int]:
    """
    (first limit blocking nodes, blocking count, nodes output.backward() would not expand, nodes already traversed) for the graph below output as it is now.
    """
def check_backward(output: _morvane.Var) -> None:
    """
    Raise what backward(output, seed) would raise before its pass; changes nothing.
    """
def custom_node(value: typing.SupportsFloat | typing.SupportsIndex, edges: collections.abc.Sequence[tuple[_morvane.Var, typing.SupportsFloat | typing.SupportsIndex]]) -> _morvane.Var:
    """
    A new node holding value, with one edge per (parent, local derivative), in order.
    """
@typing.overload
def expm1(x: _morvane.Var) -> _morvane.Var:
    """
    e^x - 1, d/dx = e^x.
    """
@typing.overload
def expm1(x: _morvane.Matrix) -> _morvane.Matrix:
    """
    e^x - 1, d/dx = e^x.
    """
@typing.overload
def graph(start: _morvane.Var, max_nodes: typing.SupportsInt | typing.SupportsIndex) -> tuple[list[tuple[float, float, str, float | None, int, int]], list[tuple[int, int, float]], int, int, list[int], list[int]]:
    """
    (nodes, edges, starts, node count, addresses, owners) of the graph below start, the first max_nodes nodes.
    """
@typing.overload
def graph(start: _morvane.Matrix, max_nodes: typing.SupportsInt | typing.SupportsIndex) -> tuple[list[tuple[float, float, str, float | None, int, int]], list[tuple[int, int, float]], int, int, list[int], list[int]]:
    """
    (nodes, edges, starts, node count, addresses, owners) of the graph below every element of start, row by row.
    """
def learning_rate(optimizer: _morvane.Optimizer) -> float:
    """
    The optimizer's current learning rate.
    """
def load_optimizer_state(optimizer: _morvane.Optimizer, step: typing.SupportsInt | typing.SupportsIndex | None, arrays: list[numpy.typing.NDArray[numpy.float64]]) -> None:
    """
    Replace the optimizer's state with float64 arrays in the order optimizer_state gives them; nothing changes unless all fit.
    """
@typing.overload
def log1p(x: _morvane.Var) -> _morvane.Var:
    """
    ln(1 + x), d/dx = 1 / (1 + x).
    """
@typing.overload
def log1p(x: _morvane.Matrix) -> _morvane.Matrix:
    """
    ln(1 + x), d/dx = 1 / (1 + x).
    """
def matrix_from_array(array: numpy.typing.NDArray[numpy.float64]) -> _morvane.Matrix:
    """
    A Matrix of fresh leaves holding a 2-D C-contiguous float64 array.
    """
def matrix_to_array(matrix: _morvane.Matrix, grad: bool = False) -> numpy.typing.NDArray[numpy.float64]:
    """
    The values (or, with grad, the gradients) of a Matrix as a new float64 array.
    """
def node_address(v: _morvane.Var) -> int:
    """
    The address of v's node, as graph() gives it: unique among living nodes.
    """
def node_addresses(m: _morvane.Matrix) -> list[int]:
    """
    The addresses of m's nodes, row by row.
    """
def optimizer_settings(optimizer: _morvane.Optimizer) -> tuple[str, dict[str, float]]:
    """
    (kind, {setting: value}) of one of the module's optimizers, the learning rate as 'lr'.
    """
def optimizer_state(optimizer: _morvane.Optimizer) -> tuple[int | None, list[tuple[int, str, bool, str, numpy.typing.NDArray[numpy.float64]]]]:
    """
    (step or None, [(layer position, parameter name, whether a Linear layer's, buffer name, array)]), each array in its parameter's (rows, cols) layout.
    """
def optimizes(optimizer: _morvane.Optimizer, network: _morvane.NeuralNetwork) -> bool:
    """
    Whether the optimizer steps this very network.
    """
def parent_count(v: _morvane.Var) -> int:
    """
    How many operands v's node has edges to: 0 for a leaf, as is every result computed where nothing is recorded.
    """
def pause_recording() -> None:
    """
    Open a block without recording in this thread (morvane.no_grad's entry); blocks nest.
    """
def pool_memory() -> tuple[int, int]:
    """
    (bytes the node pool has mapped, of them bytes kept empty for later graphs).
    """
@typing.overload
def power(x: _morvane.Var, exponent: typing.SupportsFloat | typing.SupportsIndex) -> _morvane.Var:
    """
    x^p, d/dx = p x^(p-1), d/dp = x^p ln x when p is a Var.
    """
@typing.overload
def power(x: _morvane.Var, exponent: _morvane.Var) -> _morvane.Var:
    """
    x^p, d/dx = p x^(p-1), d/dp = x^p ln x when p is a Var.
    """
@typing.overload
def power(x: _morvane.Matrix, exponent: typing.SupportsFloat | typing.SupportsIndex) -> _morvane.Matrix:
    """
    x^p, d/dx = p x^(p-1), d/dp = x^p ln x when p is a Var.
    """
@typing.overload
def power(x: _morvane.Matrix, exponent: _morvane.Var) -> _morvane.Matrix:
    """
    x^p, d/dx = p x^(p-1), d/dp = x^p ln x when p is a Var.
    """
def predict_rows(network: _morvane.NeuralNetwork, x: numpy.typing.NDArray[numpy.float64], batch_size: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
    """
    The network's outputs for every row of a 2-D C-contiguous float64 array, evaluated batch_size rows at a time without recording a graph.
    """
def recording() -> bool:
    """
    Whether operations in this thread record edges to their operands (False inside morvane.no_grad).
    """
def release_memory() -> int:
    """
    Give every chunk of the node pool that holds no live node back to the system now; returns the bytes given back.
    """
def replace_file_contents(path: bytes, data: bytes) -> None:
    """
    Make `data` the whole content of the file at `path` in one step, as NeuralNetwork.saveWeights does; OSError when it cannot.
    """
def resume_recording() -> None:
    """
    Close one block this thread opened with pause_recording; RuntimeError when it has none.
    """
def set_learning_rate(optimizer: _morvane.Optimizer, learning_rate: typing.SupportsFloat | typing.SupportsIndex) -> None:
    """
    Change the learning rate used by later steps; momentum is kept.
    """
def set_matrix_grads(matrix: _morvane.Matrix, array: numpy.typing.NDArray[numpy.float64]) -> None:
    """
    Write a float64 array of the matrix's shape into its nodes' gradients, as a backward pass leaves them.
    """
def set_matrix_values(matrix: _morvane.Matrix, array: numpy.typing.NDArray[numpy.float64]) -> None:
    """
    Write a float64 array of the matrix's shape into its existing nodes.
    """
@typing.overload
def softplus(x: _morvane.Var) -> _morvane.Var:
    """
    ln(1 + e^x), d/dx = sigmoid x.
    """
@typing.overload
def softplus(x: _morvane.Matrix) -> _morvane.Matrix:
    """
    ln(1 + e^x), d/dx = sigmoid x.
    """
@typing.overload
def sqrt(x: _morvane.Var) -> _morvane.Var:
    """
    sqrt x, d/dx = 1 / (2 sqrt x).
    """
@typing.overload
def sqrt(x: _morvane.Matrix) -> _morvane.Matrix:
    """
    sqrt x, d/dx = 1 / (2 sqrt x).
    """

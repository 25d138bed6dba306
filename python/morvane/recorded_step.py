"""A training step whose graph is recorded once and re-run in place.

The ordinary step records the network's graph for every batch (forward, loss, backward, optimizer
step, reset) and frees it again. `RecordedStep` records the network's part once per batch shape and
then, for every later batch of that shape, writes the inputs into the recorded input leaves and
evaluates values, local derivatives and gradients again through the same nodes: nothing is
allocated or freed there. The loss is recorded afresh every step by the loss function itself, on
leaves holding the predictions, so labels that change the loss's graph (the class a cross-entropy
reads) are recorded exactly as in the ordinary step. Weights and losses are those of the ordinary
step to the bit, for every loss and optimizer.

Where the graph cannot be re-run, the step is the ordinary one: a network with a Softmax layer
(whose graph depends on the values), a loss that reaches into the network other than through the
predictions or holds nodes made outside it, and labels that make the engine's pass reach the
predictions in another order than when the graph was recorded (CrossEntropyLoss, whose graph
depends on each row's class: the graph is then recorded again, and after repeated changes that
batch shape goes the ordinary way).

Where the graph is the one the layers record and the captured pass takes an order the dense loops
reproduce (every supported network with MSE, MAE, BCE or CrossEntropyLossWithLogits), later steps
do not go through the nodes at all: each matrix product, bias addition and activation is re-run as
loops over arrays, vectorised across independent outputs, with every value and gradient the same to
the bit (docs/dense-rerun.md). The recorded graph is then released at once: nothing reads it again,
and handles kept to its nodes (the predictions of the recording step) hold what that step left
there. `dense=False` keeps the re-run node by node.

The recorded graph trains the parameter nodes the network held when it was recorded. Replacing a
node of a Linear layer's W or b (`layer.W[i, j] = Var(...)`) or adding a layer is detected at the
next step, which releases the graph and records again; writing values (`.val`, loadWeights,
set_matrix_values) needs nothing. The graphs are released by `release()` or when the step is
dropped.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt
from _morvane import Matrix, NeuralNetwork, Optimizer, Var

from morvane import _native
from morvane.autodiff import backward
from morvane.data import as_float_array, to_matrix
from morvane.no_grad import NOTHING_RECORDED, check_recorded

Loss = Callable[[Matrix, Matrix], Var]
# (the batch loss, the predictions, the step that applies the gradients)
Computed = tuple[Var, Matrix, Callable[[], None]]

# Order changes in a row (without a re-run between them) after which a batch shape stops being
# recorded again: its labels change the graph at nearly every step.
ORDER_CHANGES_TOLERATED = 2


def _native_method(kind: type, name: str) -> bool:
    """Whether `kind`'s method `name` is the native one, not one a Python class defines."""
    for cls in kind.__mro__:
        if name in cls.__dict__:
            return cls.__module__ in NATIVE_MODULES
    return False


NATIVE_MODULES = {"_morvane", "morvane._native"}


class RecordedStep:
    """Training steps of `network` with `optimizer` and `loss`, re-running a recorded graph."""

    def __init__(
        self,
        network: NeuralNetwork,
        optimizer: Optimizer | None,
        loss: Loss,
        *,
        dense: bool = True,
    ) -> None:
        self.network, self.optimizer, self.loss = network, optimizer, loss
        self.dense = dense
        self._graphs: dict[int, _native.RecordedNetwork] = {}  # captured, by batch rows
        self._ordinary: set[int] = set()  # batch rows that take the ordinary step from now on
        self._order_changes: dict[int, int] = {}
        self._supported = _native.RecordedNetwork.supports(network)
        # Steps taken each way, for whoever wants to know whether the graph was re-run.
        self.counts = {"recorded": 0, "replayed": 0, "ordinary": 0}

    def compute(self, x: npt.ArrayLike, y: npt.ArrayLike, *, grad: float = 1.0) -> Computed:
        """The batch loss and predictions for inputs `x` and labels `y`, and the step that applies
        its gradients (backward pass, optimizer.optimize(), optimizer.resetGrad()), as fit takes
        it: the loss is computed before anything is applied. RuntimeError, with nothing applied,
        when the loss recorded nothing (computed inside no_grad()).

        The backward pass starts from `grad`, as morvane.backward(loss, grad) does. Without an
        optimizer (None), the step ends there: the parameters hold their gradients for the
        caller, as a data-parallel worker sends them to be summed with the other shards'."""
        computed = self._compute(x, y, float(grad))
        check_recorded(computed[0])
        return computed

    def _compute(self, x: npt.ArrayLike, y: npt.ArrayLike, grad: float) -> Computed:
        inputs = as_float_array(x, "x")
        labels = np.asarray(y, dtype=np.float64)
        rows = len(inputs)
        if not self._supported or rows in self._ordinary:
            return self._ordinary_step(inputs, labels, grad)
        graph = self._graphs.get(rows)
        if graph is None:
            return self._record(inputs, labels, grad)
        preds = graph.forward(self.network, inputs)
        if preds is None:  # the network changed under the graph, which is released now
            del self._graphs[rows]
            return self._record(inputs, labels, grad)
        batch_loss = self.loss(to_matrix(labels), preds)

        def apply() -> None:
            outcome = graph.backward(batch_loss, preds, grad)
            if outcome == "done":
                self._order_changes[rows] = 0
                self.counts["replayed"] += 1
                self._optimize(graph)
                return
            # Nothing of the network ran: this batch is taken again, the ordinary way or recorded
            # anew in the order its labels give.
            del self._graphs[rows]
            graph.release()
            changes = self._order_changes.get(rows, 0) + 1
            self._order_changes[rows] = changes
            if outcome == "refused" or changes >= ORDER_CHANGES_TOLERATED:
                self._ordinary.add(rows)
                self._ordinary_step(inputs, labels, grad)[2]()
            else:
                self._record(inputs, labels, grad)[2]()

        return batch_loss, preds, apply

    def step(self, x: npt.ArrayLike, y: npt.ArrayLike) -> float:
        """One whole training step; the batch loss."""
        batch_loss, _, apply = self.compute(x, y)
        value = batch_loss.val
        apply()
        return value

    def release(self) -> None:
        """Release every recorded graph; later steps record again."""
        for graph in self._graphs.values():
            graph.release()
        self._graphs.clear()

    def _optimize(self, graph: _native.RecordedNetwork | None = None) -> None:
        if self.optimizer is None:
            return
        # A dense re-run steps and resets the parameters along their columns in place where the
        # optimizer's own methods are the native ones (none overridden in Python): the same bits.
        kind = type(self.optimizer)
        dense = graph if graph is not None and graph.dense else None
        native_reset = dense is not None and _native_method(kind, "resetGrad")
        if dense is not None and native_reset and _native_method(kind, "optimize"):
            if dense.optimize_dense(self.optimizer, descend=True):
                return
        self.optimizer.optimize()
        if dense is not None and native_reset and dense.optimize_dense(self.optimizer, False):
            return
        self.optimizer.resetGrad()

    def _ordinary_step(
        self, inputs: npt.NDArray[np.float64], labels: npt.NDArray[np.float64], grad: float
    ) -> Computed:
        preds = self.network.forward(to_matrix(inputs))
        batch_loss = self.loss(to_matrix(labels), preds)

        def apply() -> None:
            backward(batch_loss, grad)
            self.counts["ordinary"] += 1
            self._optimize()

        return batch_loss, preds, apply

    def _record(
        self, inputs: npt.NDArray[np.float64], labels: npt.NDArray[np.float64], grad: float
    ) -> Computed:
        rows = len(inputs)
        if not _native.RecordedNetwork.supports(self.network):  # a layer added since
            self._supported = False
            return self._ordinary_step(inputs, labels, grad)
        if not _native.recording():
            raise RuntimeError(NOTHING_RECORDED)  # as the loss would be
        graph = _native.RecordedNetwork(self.network, inputs, dense=self.dense)
        preds = graph.predictions()
        batch_loss = self.loss(to_matrix(labels), preds)

        def apply() -> None:
            if not graph.capture(batch_loss, grad):
                backward(batch_loss, grad)  # the ordinary pass, on the same freshly recorded graph
            if graph.captured:
                self._graphs[rows] = graph
            else:
                self._ordinary.add(rows)
            self.counts["recorded"] += 1
            self._optimize()

        return batch_loss, preds, apply

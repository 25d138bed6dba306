"""Loss functions: exact values and gradients, shape and label errors, and numerical edge cases.

Expected values are computed in Python with the same floating-point steps, in the same order, as
the graph each loss builds, so results are compared with ==.
"""

import math

import _morvane as mv
import pytest
from helpers import from_rows, grads, values

NAN = math.nan
INF = math.inf


def zeros_like(rows):
    return [[0.0] * len(r) for r in rows]


def run_backward(loss):
    loss.grad = 1.0
    loss.backward()


def clog(x):
    """ln as the C library computes it, without Python's domain errors."""
    if x == 0.0:
        return -math.inf
    if x < 0.0 or math.isnan(x):
        return NAN
    return math.log(x)


# Each mirror returns (value, label grads, prediction grads) for one backward pass with grad 1.0.
# A node's grad is localGrad * (consumer's grad) + (its grad so far).


def mirror_mse(Y, P):
    n = len(Y) * len(Y[0])
    g = (1.0 / n) * 1.0
    loss, gy, gp = 0.0, zeros_like(Y), zeros_like(P)
    for i, row in enumerate(Y):
        for j, y in enumerate(row):
            d = y - P[i][j]
            loss = loss + math.pow(d, 2.0)
            gd = (math.pow(d, 1.0) * 2.0) * g
            gy[i][j] = 1.0 * gd
            gp[i][j] = -1.0 * gd
    return loss / n, gy, gp


def mirror_mae(Y, P):
    n = len(Y) * len(Y[0])
    g = (1.0 / n) * 1.0
    loss, gy, gp = 0.0, zeros_like(Y), zeros_like(P)
    for i, row in enumerate(Y):
        for j, y in enumerate(row):
            d = y - P[i][j]
            loss = loss + abs(d)
            gd = (1.0 if d > 0 else -1.0 if d < 0 else 0.0) * g
            gy[i][j] = 1.0 * gd
            gp[i][j] = -1.0 * gd
    return loss / n, gy, gp


def mirror_bce(Y, P, eps=1e-07):
    n = len(Y) * len(Y[0])
    g = (1.0 / n) * 1.0
    loss, gy, gp = 0.0, zeros_like(Y), zeros_like(P)
    for i, row in enumerate(Y):
        for j, y in enumerate(row):
            p = P[i][j]
            a = p + eps
            q = 1.0 - p
            r = q + eps
            la, lb = clog(a), clog(r)
            t1 = y * la
            w = 1.0 - y
            t2 = w * lb
            loss = loss - (t1 + t2)
            gterm = -1.0 * g
            gt1 = gt2 = 1.0 * gterm
            gy[i][j] = la * gt1 + (-1.0 * (lb * gt2))
            ga = (1.0 / a) * (y * gt1)
            gr = (1.0 / r) * (w * gt2)
            gp[i][j] = 1.0 * ga + (-1.0 * gr)
    return loss / n, gy, gp


def mirror_ce(labels, P, eps=1e-09):
    n = len(labels)
    g = (1.0 / n) * 1.0
    loss, gp = 0.0, zeros_like(P)
    for i, label in enumerate(labels):
        k = int(label)
        s = P[i][k] + eps
        loss = loss - clog(s)
        gp[i][k] = (1.0 / s) * (-1.0 * g)
    return loss / n, gp


def mirror_ce_logits(labels, Z):
    n = len(labels)
    g = (1.0 / n) * 1.0
    loss, gz = 0.0, zeros_like(Z)
    for i, label in enumerate(labels):
        k = int(label)
        z = Z[i]
        m = z[0]
        for x in z:
            if x > m:
                m = x
        s = 0.0
        for x in z:
            s = s + math.exp(x - m)
        lse = math.log(s) + m
        loss = loss - (z[k] - lse)
        glp = -1.0 * g
        gs = (1.0 / s) * (1.0 * (-1.0 * glp))
        for j, x in enumerate(z):
            gz[i][j] = math.exp(x - m) * gs
        gz[i][k] = gz[i][k] + 1.0 * glp
    return loss / n, gz


Y23 = [[0.5, -1.25, 3.0], [2.0, 0.0, -0.75]]
P23 = [[0.1, -1.25, 2.5], [2.75, 0.3, 1.5]]
Y_BIN = [[1.0, 0.0, 1.0], [0.0, 0.25, 1.0]]
P_PROB = [[0.9, 0.2, 0.35], [0.6, 0.5, 0.999]]


@pytest.mark.parametrize(
    ("loss", "mirror", "Y", "P", "kwargs"),
    [
        (mv.MSELoss, mirror_mse, Y23, P23, {}),
        (mv.MAELoss, mirror_mae, Y23, P23, {}),
        (mv.BCELoss, mirror_bce, Y_BIN, P_PROB, {}),
        (mv.BCELoss, mirror_bce, Y_BIN, P_PROB, {"eps": 1e-3}),
        (mv.BCELoss, mirror_bce, [[0.0], [0.0], [1.0]], [[0.0], [1.0], [0.0]], {}),
    ],
)
def test_elementwise_loss_value_and_gradients(loss, mirror, Y, P, kwargs):
    labels, preds = from_rows(Y), from_rows(P)
    expected, gy, gp = mirror(Y, P, **kwargs)
    result = loss(labels, preds, **kwargs)
    assert result.val == expected
    run_backward(result)
    assert grads(preds) == gp
    assert grads(labels) == gy
    assert values(labels) == Y and values(preds) == P


def test_mse_of_single_element():
    y, p = from_rows([[3.0]]), from_rows([[1.0]])
    loss = mv.MSELoss(y, p)
    assert loss.val == 4.0
    run_backward(loss)
    assert p[0, 0].grad == -4.0
    assert y[0, 0].grad == 4.0


@pytest.mark.parametrize("loss", [mv.MSELoss, mv.MAELoss])
def test_equal_matrices_give_zero_loss_and_zero_gradients(loss):
    rows = [[1.5, -2.0], [0.0, 7.25]]
    y, p = from_rows(rows), from_rows(rows)
    result = loss(y, p)
    assert result.val == 0.0
    run_backward(result)
    assert grads(y) == zeros_like(rows)
    assert grads(p) == zeros_like(rows)


@pytest.mark.parametrize(
    ("p", "expected"),
    [(0.0, -math.log(1.0 + 1e-07)), (1.0, -math.log(1e-07))],
)
def test_bce_at_the_ends_of_the_probability_range(p, expected):
    result = mv.BCELoss(from_rows([[0.0]]), from_rows([[p]]))
    assert result.val == expected
    if p == 0.0:
        assert result.val < 0.0


def test_cross_entropy_picks_the_labelled_probability():
    assert mv.CrossEntropyLoss(from_rows([[1]]), from_rows([[0.2, 0.8]])).val == -math.log(
        0.8 + 1e-09
    )


CE_PROBS = [[0.1, 0.2, 0.7], [0.5, 0.25, 0.25], [0.3, 0.3, 0.4]]
LOGITS = [[1.5, -0.5, 3.25, 0.0], [0.0, 0.0, 0.0, 0.0], [-2.0, 40.0, 39.5, -60.0]]


@pytest.mark.parametrize(
    ("loss", "mirror", "scores", "labels", "kwargs"),
    [
        (mv.CrossEntropyLoss, mirror_ce, CE_PROBS, [2, 0, 1], {}),
        (mv.CrossEntropyLoss, mirror_ce, CE_PROBS, [1, 1, 2], {"eps": 0.01}),
        # Whole numbers held as floats are classes, -0.0 among them.
        (mv.CrossEntropyLoss, mirror_ce, CE_PROBS, [2.0, -0.0, 1.0], {}),
        (mv.CrossEntropyLossWithLogits, mirror_ce_logits, LOGITS, [2, 3, 1], {}),
        (mv.CrossEntropyLossWithLogits, mirror_ce_logits, LOGITS, [3.0, -0.0, 2.0], {}),
    ],
)
def test_cross_entropy_value_and_gradients(loss, mirror, scores, labels, kwargs):
    y, s = from_rows([[k] for k in labels]), from_rows(scores)
    for i in range(y.rows):
        y[i, 0].grad = 0.5
    expected, gs = mirror(labels, scores, **kwargs)
    result = loss(y, s, **kwargs)
    assert result.val == expected
    run_backward(result)
    assert grads(s) == gs
    # Labels are read as values only: no gradient reaches them.
    assert grads(y) == [[0.5]] * len(labels)


@pytest.mark.parametrize(
    ("logits", "label", "expected"),
    [([[0.0, 0.0]], 0, math.log(2.0)), ([[1000.0, 0.0]], 1, 1000.0)],
)
def test_logits_loss_is_stable_and_ignores_eps(logits, label, expected):
    y, z = from_rows([[label]]), from_rows(logits)
    for eps in ((), (1e-09,), (0.5,), (NAN,)):
        assert mv.CrossEntropyLossWithLogits(y, z, *eps).val == expected
    assert mv.CrossEntropyLossWithLogits(labels=y, logits=z, eps=123.0).val == expected


def test_logits_gradient_is_softmax_minus_one_hot():
    z = [[0.5, -1.0, 2.0], [3.0, 3.0, -3.0]]
    logits = from_rows(z)
    loss = mv.CrossEntropyLossWithLogits(from_rows([[2], [0]]), logits)
    run_backward(loss)
    for i, k in enumerate((2, 0)):
        total = sum(math.exp(x) for x in z[i])
        for j, x in enumerate(z[i]):
            expected = (math.exp(x) / total - (j == k)) / 2
            assert logits[i, j].grad == pytest.approx(expected, abs=1e-15)


CE_LOSSES = [
    (mv.CrossEntropyLoss, "CrossEntropyLoss", "preds"),
    (mv.CrossEntropyLossWithLogits, "CrossEntropyLossWithLogits", "logits"),
]


@pytest.mark.parametrize(("loss", "name", "scores_name"), CE_LOSSES)
@pytest.mark.parametrize(
    ("labels", "bad_row"),
    [
        ([0, 3], 1),  # equal to the class count
        ([-1.0, 0], 0),
        ([1e10, 0], 0),
        ([-3e9, 0], 0),
        ([0, INF], 1),
        ([0, 7, -1], 1),  # the first bad row is reported
        ([1, 3, 0.5], 1),  # ...whichever its fault
    ],
)
def test_class_index_out_of_range(loss, name, scores_name, labels, bad_row):
    scores = from_rows([[0.2, 0.3, 0.5]] * len(labels))
    with pytest.raises(RuntimeError) as err:
        loss(from_rows([[k] for k in labels]), scores)
    assert str(err.value) == f"{name} class index out of range at row {bad_row}"


@pytest.mark.parametrize(("loss", "name", "scores_name"), CE_LOSSES)
@pytest.mark.parametrize(
    ("labels", "bad_row"),
    [
        # Truncated, these would be classes 1, 0, 0 and 2: trained on, though nobody meant them.
        ([1.7, 0], 0),
        ([0, 0.5], 1),
        ([0, 1, -0.2], 2),
        ([2.9, 0], 0),
        ([1, 2, NAN], 2),
        ([0, -1.2], 1),  # out of range too, but first of all no class
        ([1, -0.5, 7], 1),  # the first bad row is reported
    ],
)
def test_class_index_must_be_a_whole_number(loss, name, scores_name, labels, bad_row):
    scores = from_rows([[0.2, 0.3, 0.5]] * len(labels))
    with pytest.raises(RuntimeError) as err:
        loss(from_rows([[k] for k in labels]), scores)
    assert str(err.value) == f"{name} class index is not a whole number at row {bad_row}"


@pytest.mark.parametrize(("loss", "name", "scores_name"), CE_LOSSES)
@pytest.mark.parametrize(
    ("label_shape", "score_shape", "message"),
    [
        # The row check comes first, even when the labels also have the wrong column count.
        ((3, 2), (2, 4), "Dimension mismatch in {name} - labels rows: (3) {scores} rows: (2)"),
        ((1, 1), (2, 4), "Dimension mismatch in {name} - labels rows: (1) {scores} rows: (2)"),
        ((2, 2), (2, 4), "{name} expects labels shape (N, 1) with class indices"),
        ((2, 0), (2, 4), "{name} expects labels shape (N, 1) with class indices"),
    ],
)
def test_cross_entropy_shape_errors(loss, name, scores_name, label_shape, score_shape, message):
    with pytest.raises(RuntimeError) as err:
        loss(mv.Matrix(*label_shape), mv.Matrix(*score_shape))
    assert str(err.value) == message.format(name=name, scores=scores_name)


@pytest.mark.parametrize("loss", [mv.CrossEntropyLoss, mv.CrossEntropyLossWithLogits])
def test_failed_cross_entropy_leaves_the_predictions_untouched(loss):
    # Predictions computed from leaves x: a node left behind with a pending consumer by the failed
    # call would stop the later backward pass before it reaches x.
    x = [[mv.Var(0.1 * (i + j + 1)) for j in range(3)] for i in range(2)]
    preds = mv.Matrix(2, 3)
    for i in range(2):
        for j in range(3):
            preds[i, j] = x[i][j] * 2.0
    with pytest.raises(RuntimeError, match="out of range at row 1"):
        loss(from_rows([[1], [5]]), preds)
    total = preds[0, 0]
    for i in range(2):
        for j in range(3):
            if (i, j) != (0, 0):
                total = total + preds[i, j]
    run_backward(total)
    assert [[v.grad for v in row] for row in x] == [[2.0] * 3] * 2


@pytest.mark.parametrize("loss", [mv.MSELoss, mv.MAELoss, mv.BCELoss])
@pytest.mark.parametrize(("labels", "preds"), [((2, 3), (2, 4)), ((3, 3), (2, 3))])
def test_elementwise_shape_mismatch(loss, labels, preds):
    with pytest.raises(RuntimeError) as err:
        loss(mv.Matrix(*labels), mv.Matrix(*preds))
    assert str(err.value) == (
        "Dimension mismatch when attempting to compute loss - "
        f"labels: ({labels[0]}, {labels[1]}) preds: ({preds[0]}, {preds[1]})"
    )


@pytest.mark.parametrize(
    ("loss", "labels", "preds"),
    [
        (mv.MSELoss, (0, 3), (0, 3)),
        (mv.MAELoss, (2, 0), (2, 0)),
        (mv.BCELoss, (0, 0), (0, 0)),
        (mv.CrossEntropyLoss, (0, 1), (0, 4)),
        (mv.CrossEntropyLossWithLogits, (0, 1), (0, 4)),
    ],
)
def test_empty_matrices_give_nan(loss, labels, preds):
    assert math.isnan(loss(mv.Matrix(*labels), mv.Matrix(*preds)).val)


@pytest.mark.parametrize(
    "loss",
    [mv.MSELoss, mv.MAELoss, mv.BCELoss, mv.CrossEntropyLoss, mv.CrossEntropyLossWithLogits],
)
def test_non_matrix_argument_is_a_type_error(loss):
    with pytest.raises(TypeError):
        loss(None, from_rows([[1.0]]))
    with pytest.raises(TypeError):
        loss(from_rows([[0.0]]), [[1.0]])


def test_keywords_and_defaults():
    y, p = from_rows([[1.0, 0.0]]), from_rows([[0.7, 0.4]])
    assert mv.MSELoss(labels=y, preds=p).val == mv.MSELoss(y, p).val
    assert mv.BCELoss(labels=y, preds=p).val == mv.BCELoss(y, p, 1e-07).val
    assert mv.BCELoss(y, p, eps=0.1).val == mirror_bce([[1.0, 0.0]], [[0.7, 0.4]], 0.1)[0]
    k = from_rows([[1]])
    assert mv.CrossEntropyLoss(labels=k, preds=p).val == mv.CrossEntropyLoss(k, p, 1e-09).val


@pytest.mark.parametrize(
    ("loss", "doc"),
    [
        (mv.MSELoss, "Compute the Mean Squared Error (MSE) Loss given a matrix of labels"),
        (mv.MAELoss, "Compute the Mean Absolute Error (MAE) Loss given a matrix of labels"),
        (mv.BCELoss, "Compute the Binary Cross-Entropy (BCE) Loss given a matrix of labels"),
        (mv.CrossEntropyLoss, "Compute the Cross Entropy Loss given a matrix of labels and a"),
        (mv.CrossEntropyLossWithLogits, "Compute the Cross Entropy with Logits Loss given a"),
    ],
)
def test_docstrings(loss, doc):
    assert doc in loss.__doc__


# --- every layer of a network learns from the cross-entropy of its probabilities ------------------


def network_loss(net, x, labels, loss):
    return loss(from_rows(labels), net.forward(from_rows(x))).val


@pytest.mark.parametrize("softmax", [False, True], ids=["probabilities", "after-softmax"])
def test_cross_entropy_reaches_the_first_layer(softmax):
    # The loss reads one prediction per row; the rest of the row must still be reached by the
    # backward pass, or every node below it keeps a pending consumer and gets no gradient.
    layers = [mv.Linear(3, 5), mv.Tanh(), mv.Linear(5, 3)]
    if softmax:
        layers.append(mv.Softmax())
    else:
        layers.append(mv.Sigmoid())  # values in (0, 1), so the logarithm is defined
    net = mv.NeuralNetwork(layers)
    x = [[0.5, -1.0, 2.0], [1.5, 0.25, -0.75]]
    labels = [[2.0], [0.0]]
    loss = mv.CrossEntropyLoss(from_rows(labels), net.forward(from_rows(x)))
    run_backward(loss)

    first = layers[0]
    analytic = grads(first.W)
    h = 1e-6
    for i in range(3):
        for j in range(5):
            w = first.W[i, j]
            start = w.val
            w.val = start + h
            up = network_loss(net, x, labels, mv.CrossEntropyLoss)
            w.val = start - h
            down = network_loss(net, x, labels, mv.CrossEntropyLoss)
            w.val = start
            numeric = (up - down) / (2 * h)
            assert analytic[i][j] == pytest.approx(numeric, rel=1e-5, abs=1e-8)
    assert max(abs(g) for row in analytic for g in row) > 1e-3

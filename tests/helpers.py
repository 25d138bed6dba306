"""Small conversions between Python lists and matrices, shared by the tests."""

from _morvane import Matrix


def from_rows(rows):
    """A matrix holding `rows` (a list of equal-length lists of numbers or Vars)."""
    m = Matrix(len(rows), len(rows[0]) if rows else 0)
    for i, row in enumerate(rows):
        m[i] = row
    return m


def values(m):
    return [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]


def grads(m):
    return [[m[i, j].grad for j in range(m.cols)] for i in range(m.rows)]


def linear_by_hand(x, layer):
    """x W + b of a Linear layer as it sums it: from 0.0, term by term, then the bias."""
    w, b = values(layer.W), values(layer.b)[0]
    out = []
    for row in x:
        out_row = []
        for k, bias in enumerate(b):
            acc = 0.0
            for xv, w_row in zip(row, w, strict=True):
                acc = acc + xv * w_row[k]
            out_row.append(acc + bias)
        out.append(out_row)
    return out

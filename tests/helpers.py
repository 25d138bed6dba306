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

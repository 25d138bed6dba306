"""Matrix container: construction, indexing, views and row copies, bulk operations, text dumps."""

import gc
import sys

import pytest
from _morvane import Matrix, Var


def filled(rows, cols, start=1.0):
    """A rows x cols matrix holding start, start + 1, ... row by row."""
    m = Matrix(rows, cols)
    for i in range(rows):
        for j in range(cols):
            m[i, j] = start + i * cols + j
    return m


def values(m):
    return [[m[i, j].val for j in range(m.cols)] for i in range(m.rows)]


def inner(value):
    """An inner node (value * 1.0) over a fresh leaf: gradient flows past it only once every
    consumer of it has been back-propagated."""
    leaf = Var(value)
    return leaf, leaf * 1.0


# --- construction and shape ---------------------------------------------------------------------


def test_construction_gives_distinct_zero_leaves():
    m = Matrix(rows=2, cols=3)
    assert (m.rows, m.cols) == (2, 3)
    assert values(m) == [[0.0] * 3] * 2
    assert all(m[i, j].grad == 0.0 for i in range(2) for j in range(3))
    m[0, 0].setVal(5.0)
    assert values(m) == [[5.0, 0.0, 0.0], [0.0, 0.0, 0.0]]


@pytest.mark.parametrize(("rows", "cols"), [(0, 5), (0, 0), (0, -3), (3, 0)])
def test_empty_shapes_are_kept_as_given(rows, cols):
    m = Matrix(rows, cols)
    assert (m.rows, m.cols) == (rows, cols)


@pytest.mark.parametrize(("rows", "cols"), [(-1, 2), (2, -1), (-1, -1)])
def test_negative_count_that_must_be_sized_raises_value_error(rows, cols):
    with pytest.raises(ValueError):
        Matrix(rows, cols)


@pytest.mark.parametrize("args", [(1.5, 2), (2, 2.0), (2**31, 1), (1, -(2**31) - 1), ("2", 2)])
def test_constructor_takes_only_32_bit_ints(args):
    with pytest.raises(TypeError):
        Matrix(*args)


@pytest.mark.parametrize("name", ["rows", "cols"])
def test_shape_is_read_only(name):
    m = Matrix(2, 2)
    with pytest.raises(AttributeError):
        setattr(m, name, 3)


# --- index rules and messages -------------------------------------------------------------------


def test_negative_indices_count_from_the_end():
    m = filled(3, 2)
    assert values(m[-1]) == [[5.0, 6.0]]
    assert values(m[-3]) == [[1.0, 2.0]]
    assert m[-1, -2].val == 5.0
    assert m[-3, 1].val == 2.0
    m[-1, -1] = 9.0
    m[-2] = [7.0, 8.0]
    assert values(m) == [[1.0, 2.0], [7.0, 8.0], [5.0, 9.0]]


@pytest.mark.parametrize("index", [3, -4, -6, 7, 2**31 - 1, -(2**31)])
def test_row_index_out_of_range_names_the_index_as_passed(index):
    m = filled(3, 2)
    message = f"Matrix row index {index} out of range"
    with pytest.raises(IndexError) as read:
        m[index]
    assert str(read.value) == message
    with pytest.raises(IndexError) as write:
        m[index] = [0.0, 0.0]
    assert str(write.value) == message
    assert values(m) == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]


@pytest.mark.parametrize(
    ("i", "j"), [(0, 5), (-3, 0), (2, 0), (0, 2), (0, -3), (-4, 1), (5, -5), (-(2**31), 0)]
)
def test_element_index_out_of_range_names_both_indices_as_passed(i, j):
    m = filled(2, 2)
    message = f"Matrix indices {i} and {j} out of range"
    with pytest.raises(IndexError) as read:
        m[i, j]
    assert str(read.value) == message
    for value in (7.0, Var(7.0)):
        with pytest.raises(IndexError) as write:
            m[i, j] = value
        assert str(write.value) == message
    assert values(m) == [[1.0, 2.0], [3.0, 4.0]]


@pytest.mark.parametrize("key", [(0, 0, 0), (), (0,), (0, 0, 0, 0)])
def test_element_key_must_be_a_pair(key):
    m = filled(2, 2)
    with pytest.raises(RuntimeError, match=r"^Use M\[i, j\]$"):
        m[key]
    with pytest.raises(RuntimeError, match=r"^Use M\[i, j\]$"):
        m[key] = 1.0
    assert values(m) == [[1.0, 2.0], [3.0, 4.0]]


@pytest.mark.parametrize(
    ("key", "type_name"),
    [
        ((0.5, 1), "<class 'float'>"),
        ((0, "1"), "<class 'str'>"),
        ((None, 0), "<class 'NoneType'>"),
        # item 0 is converted before item 1, and both before the range check
        ((1.5, "x"), "<class 'float'>"),
        ((9, 0.5), "<class 'float'>"),
    ],
)
def test_element_index_cast_error_names_the_python_type(key, type_name):
    m = filled(2, 2)
    with pytest.raises(RuntimeError) as read:
        m[key]
    assert type_name in str(read.value)
    with pytest.raises(RuntimeError) as write:
        m[key] = 3.0
    assert type_name in str(write.value)
    assert values(m) == [[1.0, 2.0], [3.0, 4.0]]


@pytest.mark.parametrize(("key", "value"), [("0", [1.0]), (0.5, [1.0]), (0, 5.0), ((0, 0), "x")])
def test_key_or_value_of_no_accepted_type_raises_type_error(key, value):
    m = Matrix(1, 1)
    with pytest.raises(TypeError):
        m[key] = value


@pytest.mark.parametrize("key", ["0", 0.5, None])
def test_read_key_of_no_accepted_type_raises_type_error(key):
    with pytest.raises(TypeError):
        Matrix(1, 1)[key]


# --- row writes ---------------------------------------------------------------------------------


def test_row_write_stores_new_leaves_for_numbers_and_shares_a_given_var():
    m = filled(2, 3)
    old = m[1, 0] * 1.0  # an expression on the old node of slot (1, 0)
    v = Var(3.0)
    m[1] = [1, 2.5, v]
    assert values(m) == [[1.0, 2.0, 3.0], [1.0, 2.5, 3.0]]
    v.setVal(-4.0)
    assert m[1, 2].val == -4.0
    m[1, 1].setVal(8.0)
    assert m[1, 0].val == 1.0  # every number got its own node
    assert old.val == 1.0 * 4.0  # the node replaced in slot (1, 0) is untouched
    m[0] = (True, 6, 0.25)  # any sequence; ints and bools become floats
    assert values(m)[0] == [1.0, 6.0, 0.25]


def test_row_write_reads_every_item_before_storing_any():
    m = filled(1, 3)
    a, b, c = m[0, 0], m[0, 1], m[0, 2]  # views into the row being written
    m[0] = [c, a, b]
    assert values(m) == [[3.0, 1.0, 2.0]]


@pytest.mark.parametrize("row", [[1, 2], [1, 2, 3, 4], [], "ab"])
def test_row_write_of_wrong_length_changes_nothing(row):
    m = filled(2, 3)
    with pytest.raises(RuntimeError) as error:
        m[0] = row
    assert str(error.value) == f"Row size mismatch: {len(row)} is not equal to 3"
    assert values(m) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]


@pytest.mark.parametrize(
    ("row", "type_name"),
    [
        ([1, "x", 3], "<class 'str'>"),
        ([Var(9.0), 2.0, None], "<class 'NoneType'>"),
        ([1.0, 2.0, [3.0]], "<class 'list'>"),
        ("abc", "<class 'str'>"),
    ],
)
def test_row_write_with_an_unconvertible_item_stores_nothing(row, type_name):
    m = filled(2, 3)
    before = [m[0, j] * 1.0 for j in range(3)]  # expressions on the nodes the row holds now
    with pytest.raises(RuntimeError) as error:
        m[0] = row
    assert type_name in str(error.value)
    assert values(m) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    # the slots still hold their old nodes: a change through them shows in the old expressions'
    # gradients after backward
    for j in range(3):
        before[j].grad = 1.0
        before[j].backward()
        assert m[0, j].grad == 1.0


def test_row_write_propagates_sequence_protocol_errors():
    class Broken:
        def __len__(self):
            raise ZeroDivisionError("no length")

        def __getitem__(self, index):
            return 1.0

    m = Matrix(1, 1)
    with pytest.raises(ZeroDivisionError, match="no length"):
        m[0] = Broken()


# --- element writes -----------------------------------------------------------------------------


def test_element_write_of_a_number_stores_a_fresh_leaf_and_leaves_the_old_node_alone():
    m = filled(1, 2)
    x, a = inner(2.0)
    m[0, 0] = a
    product = m[0, 0] * 3.0
    m[0, 0] = 4  # an int is taken as a float
    assert m[0, 0].val == 4.0 and a.val == 2.0 and product.val == 6.0
    product.grad = 1.0
    product.backward()
    assert (a.grad, x.grad, m[0, 0].grad) == (3.0, 3.0, 0.0)


def test_element_write_of_a_var_shares_its_node():
    m = Matrix(2, 2)
    x = Var(1.0)
    m[0, 0] = x
    x.setVal(7.0)
    assert m[0, 0].val == 7.0
    m[0, 0].grad = 2.5
    assert x.grad == 2.5
    assert m[0, 1].val == 0.0


# --- element views versus row copies ------------------------------------------------------------


def test_element_read_is_a_view_that_keeps_the_matrix_alive():
    m = filled(2, 2)
    before = sys.getrefcount(m)
    v = m[1, 1]
    assert sys.getrefcount(m) == before + 1
    del m
    gc.collect()
    churn = [filled(2, 2, start=100.0) for _ in range(200)]
    assert v.val == 4.0
    v.setVal(5.5)
    assert v.val == 5.5
    del v, churn


def test_view_into_a_temporary_row_keeps_that_row_alive():
    m = filled(2, 2)
    v = m[1][0, 1]
    gc.collect()
    churn = [filled(1, 2, start=50.0) for _ in range(200)]
    assert v.val == 4.0
    v.setVal(9.0)
    assert m[1, 1].val == 9.0  # the row copy shares its nodes with m
    del churn


def replace_by_element_float(m):
    m[1, 1] = 2.0


def replace_by_element_var(m):
    m[1, 1] = Var(2.0)


def replace_by_row_write(m):
    m[1] = [0.0, 2.0]


def replace_by_negative_row_write(m):
    m[-1] = [0.0, 2.0]


def replace_by_random_init(m):
    m.randomInit()


@pytest.mark.parametrize(
    "replace",
    [
        replace_by_element_float,
        replace_by_element_var,
        replace_by_row_write,
        replace_by_negative_row_write,
        replace_by_random_init,
    ],
)
def test_view_shows_the_node_that_replaced_the_slot(replace):
    m = filled(2, 2)
    v = m[1, 1]
    product = v * 3.0  # built on the old node
    replace(m)
    churn = [filled(1, 2, start=50.0) for _ in range(200)]
    assert v.val == m[1, 1].val
    v.setVal(0.125)
    assert m[1, 1].val == 0.125
    assert product.val == 12.0
    product.grad = 1.0
    product.backward()
    assert v.grad == 0.0  # the gradient went to the old node, which the view no longer shows
    del churn


def test_row_read_is_an_independent_copy_sharing_nodes():
    m = filled(3, 3)
    row = m[1]
    assert (row.rows, row.cols) == (1, 3)
    assert values(row) == [[4.0, 5.0, 6.0]]
    row[0, 1] = 50.0  # replaces a slot of the copy only
    m[0][0, 1] = 60.0  # likewise on a temporary copy
    assert values(m) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]
    row[0, 2].setVal(-6.0)  # a shared node: seen through both
    m[0][0, 1].setVal(-2.0)
    assert values(m) == [[1.0, -2.0, 3.0], [4.0, 5.0, -6.0], [7.0, 8.0, 9.0]]
    m[1, 0] = 40.0  # replacing m's slot leaves the copy on the old node
    assert values(row) == [[4.0, 50.0, -6.0]]
    assert values(Matrix(2, 0)[1]) == [[]]


# --- bulk operations ----------------------------------------------------------------------------


def test_random_init_draws_small_fresh_leaves():
    m = Matrix(8, 8)
    x, a = inner(3.0)
    m[0, 0] = a
    a.grad = 5.0
    m.randomInit()
    first = values(m)
    flat = [v for row in first for v in row]
    assert all(-0.01 <= v < 0.01 for v in flat)
    assert len(set(flat)) == len(flat)  # every element from its own freshly seeded engine
    assert all(m[i, j].grad == 0.0 for i in range(8) for j in range(8))
    assert (a.val, a.grad) == (3.0, 5.0)  # the replaced node is not modified
    m.randomInit()
    second = values(m)
    assert all(-0.01 <= v < 0.01 for row in second for v in row)
    assert second != first
    Matrix(0, 4).randomInit()
    Matrix(3, 0).randomInit()


def test_reset_grad_and_parents_cuts_the_graph_and_keeps_values():
    m = Matrix(1, 2)
    x, a = inner(2.0)
    y, b = inner(-1.5)
    m[0, 0] = a
    m[0, 1] = b
    out = (m * 3.0).add(m)
    for j in range(2):
        out[0, j].grad = 1.0
        out[0, j].backward()
    assert (a.grad, b.grad, x.grad, y.grad) == (4.0, 4.0, 4.0, 4.0)
    m.resetGradAndParents()
    assert values(m) == [[2.0, -1.5]]
    assert m.getGradsMatrix() == "0.000000 0.000000 \n"
    again = m * 5.0
    for j in range(2):
        again[0, j].grad = 1.0
        again[0, j].backward()
    assert (a.grad, b.grad) == (5.0, 5.0)
    assert (x.grad, y.grad) == (4.0, 4.0)  # the former parents are no longer reached


# --- text dumps ---------------------------------------------------------------------------------


def fixed(x):
    return f"{x:f}"  # the same text as printf's "%f"


@pytest.mark.parametrize(
    "row",
    [
        [0.0, -0.01, 2.5],
        [1e20, -123456.0000005, 0.0000004],
        [-0.0000004, -0.0, 0.1234565],
        [2.0**53, 1.0 / 3.0, -(2.0**-30)],
    ],
)
def test_values_and_gradients_are_written_as_fixed_point(row):
    m = Matrix(2, 3)
    m[0] = row
    for j, g in enumerate(row):
        m[1, j].grad = g
    vals = "".join(fixed(v) + " " for v in row) + "\n" + "0.000000 " * 3 + "\n"
    grads = "0.000000 " * 3 + "\n" + "".join(fixed(g) + " " for g in row) + "\n"
    assert m.getValsMatrix() == vals
    assert m.getGradsMatrix() == grads
    assert repr(m) == "Matrix(2, 3) = \n" + vals
    assert str(m) == repr(m)


@pytest.mark.parametrize(
    ("rows", "cols", "dump"),
    [
        (0, 5, ""),
        (0, -3, ""),
        (2, 0, "\n\n"),
        (1, 2, "0.000000 0.000000 \n"),
        (1, 1, "0.000000 \n"),
    ],
)
def test_dumps_of_fresh_and_empty_matrices(rows, cols, dump):
    m = Matrix(rows, cols)
    assert m.getValsMatrix() == dump
    assert m.getGradsMatrix() == dump
    assert repr(m) == f"Matrix({rows}, {cols}) = \n" + dump


def test_gradient_dump_after_backward():
    m = filled(2, 2)
    out = m.multiply(-0.5)
    for i in range(2):
        for j in range(2):
            out[i, j].grad = 1.0 + i
            out[i, j].backward()
    assert m.getGradsMatrix() == "-0.500000 -0.500000 \n-1.000000 -1.000000 \n"
    assert m.getValsMatrix() == "1.000000 2.000000 \n3.000000 4.000000 \n"

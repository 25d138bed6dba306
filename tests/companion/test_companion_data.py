"""Whole arrays in and out of a Matrix, checked against element-by-element access."""

import _morvane
import morvane as mv
import numpy as np
import pytest
from helpers import from_rows, grads, values
from morvane import _native

RNG = np.random.default_rng(7)
BASE = RNG.normal(size=(5, 3))


@pytest.mark.parametrize(
    "data",
    [
        BASE,
        BASE.tolist(),
        BASE.astype(np.float32),
        np.asfortranarray(BASE),
        BASE[::2, ::-1],  # strided and reversed: not contiguous
        BASE.T,
        np.arange(12, dtype=np.int64).reshape(3, 4) - 6,
        np.arange(12, dtype=np.uint8).reshape(4, 3),
        np.array([[True, False], [False, True]]),
        [[1, 2.5], [3, 4]],
    ],
    ids=["f64", "list", "f32", "fortran", "strided", "transposed", "i64", "u8", "bool", "mixed"],
)
def test_round_trip_matches_element_access(data):
    expected = np.asarray(data, dtype=np.float64)
    m = mv.to_matrix(data)
    assert isinstance(m, _morvane.Matrix)
    assert (m.rows, m.cols) == expected.shape
    assert values(m) == expected.tolist()
    back = mv.to_numpy(m)
    assert back.dtype == np.float64 and back.shape == expected.shape
    assert np.array_equal(back, expected)


def test_special_values_are_stored_exactly():
    data = np.array([[np.nan, np.inf, -np.inf], [-0.0, 5e-324, np.finfo(float).max]])
    back = mv.to_numpy(mv.to_matrix(data))
    assert np.array_equal(back, data, equal_nan=True)
    assert np.signbit(back[1, 0])  # -0.0 stays negative
    assert back.tobytes() == data.tobytes()


def test_values_read_from_a_matrix_built_by_rows():
    rows = [[1.5, -2.0], [0.25, 8.0], [3.0, 1e-300]]
    assert mv.to_numpy(from_rows(rows)).tolist() == rows


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_shapes(shape):
    m = mv.to_matrix(np.zeros(shape))
    assert (m.rows, m.cols) == shape
    assert mv.to_numpy(m).shape == shape
    assert mv.to_numpy(m, grad=True).shape == shape


def test_matrix_without_rows_and_negative_columns_gives_an_empty_array():
    # Matrix(0, -5) is a valid matrix (no row holds anything); numpy has no negative extent.
    assert mv.to_numpy(_morvane.Matrix(0, -5)).shape == (0, 0)


def test_gradients_match_element_access_after_backward():
    preds = mv.to_matrix(RNG.normal(size=(4, 3)))
    labels = RNG.normal(size=(4, 3))
    loss = mv.MSELoss(mv.to_matrix(labels), preds)
    loss.grad = 1.0
    loss.backward()
    g = mv.to_numpy(preds, grad=True)
    assert g.tolist() == grads(preds)
    # d/dp mean((y - p)^2) = 2 (p - y) / N
    np.testing.assert_allclose(g, 2 * (mv.to_numpy(preds) - labels) / labels.size, rtol=1e-12)


def test_conversions_copy_in_both_directions():
    data = np.ones((2, 2))
    m = mv.to_matrix(data)
    data[0, 0] = 9.0
    assert m[0, 0].val == 1.0
    out = mv.to_numpy(m)
    out[1, 1] = 7.0
    assert m[1, 1].val == 1.0


def test_every_slot_is_its_own_leaf():
    m = mv.to_matrix(np.zeros((2, 2)))
    m[0, 0].val = 3.0
    assert mv.to_numpy(m).tolist() == [[3.0, 0.0], [0.0, 0.0]]


@pytest.mark.parametrize(
    "data, error",
    [
        (np.zeros(3), ValueError),
        (np.zeros((2, 2, 2)), ValueError),
        (5.0, ValueError),
        ([[1.0, 2.0], [3.0]], ValueError),  # ragged
        (np.ones((2, 2), dtype=complex), TypeError),
        ([["a", "b"]], TypeError),
        ([[_morvane.Var(1.0)]], TypeError),
        (np.array([[None]]), TypeError),
    ],
    ids=["1-D", "3-D", "scalar", "ragged", "complex", "str", "Var", "object"],
)
def test_refuses_what_is_not_a_table_of_real_numbers(data, error):
    with pytest.raises(error):
        mv.to_matrix(data)


def test_to_numpy_refuses_other_objects():
    with pytest.raises(TypeError):
        mv.to_numpy(np.zeros((2, 2)))


# The native helpers defend themselves: whatever reaches them, nothing is reinterpreted.
@pytest.mark.parametrize(
    "array, error",
    [
        (np.zeros((2, 2), dtype=np.float32), TypeError),
        (np.zeros((2, 2), dtype=np.int64), TypeError),
        (np.asfortranarray(np.zeros((2, 3))), TypeError),
        (np.zeros(4), ValueError),
        (np.zeros((1, 2, 2)), ValueError),
    ],
)
def test_native_builder_takes_only_2d_c_order_float64(array, error):
    with pytest.raises(error):
        _native.matrix_from_array(array)


@pytest.mark.parametrize("shape", [(2**31, 0), (0, 2**31)])
def test_extents_beyond_32_bits_are_refused(shape):
    # numpy makes these without memory; a Matrix counts rows and columns in 32 bits.
    with pytest.raises(ValueError, match="too large for a Matrix"):
        mv.to_matrix(np.zeros(shape))


@pytest.mark.parametrize("shape", [(2, 3), (3, 3), (6, 1), (1, 6), (3, 1)])
def test_native_writer_refuses_another_shape_and_changes_nothing(shape):
    m = from_rows([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    with pytest.raises(ValueError):
        _native.set_matrix_values(m, np.zeros(shape))
    assert values(m) == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]


def test_native_writer_changes_values_in_the_existing_nodes():
    m = from_rows([[1.0, 2.0]])
    view = m[0, 1]
    _native.set_matrix_values(m, np.array([[5.0, 6.0]]))
    assert view.val == 6.0

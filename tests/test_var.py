"""Var: construction, its fields, the text form, and the backward pass over a recorded graph."""

import pickle
from fractions import Fraction

import pytest
from _morvane import Var


class AsFloat:
    def __float__(self):
        return 2.5


class AsIndex:
    def __index__(self):
        return 7


def backprop(out):
    out.grad = 1.0
    out.backward()


def inner(value):
    """A node with one parent (returned too), so tests can see whether a pass goes through it."""
    leaf = Var(value)
    return leaf * 1.0, leaf


@pytest.mark.parametrize(
    "initial, expected",
    [
        (2, 2.0),
        (-3.25, -3.25),
        (True, 1.0),
        (False, 0.0),
        (2**60, float(2**60)),
        (AsFloat(), 2.5),
        (AsIndex(), 7.0),
        (Fraction(1, 4), 0.25),
        (float("inf"), float("inf")),
    ],
)
def test_construction_converts_numbers(initial, expected):
    v = Var(initial)
    assert type(v.val) is float
    assert v.val == expected
    assert v.grad == 0.0


@pytest.mark.parametrize("args", [("2",), (None,), (), (1.0, 2.0), ([1.0],)])
def test_construction_rejects_non_numbers(args):
    with pytest.raises(TypeError):
        Var(*args)


def test_initial_by_keyword():
    assert Var(initial=4).val == 4.0


def test_val_and_grad_through_properties_and_methods():
    v = Var(1.0)
    v.val = 3
    assert v.getVal() == 3.0
    v.setVal(v=-2.5)
    assert v.val == -2.5
    v.grad = True
    assert v.getGrad() == 1.0
    v.setGrad(v=0.125)
    assert v.grad == 0.125
    with pytest.raises(TypeError):
        v.val = "1"
    with pytest.raises(TypeError):
        v.setGrad(None)


@pytest.mark.parametrize(
    "val, grad",
    [
        (2, 0),
        (-1.5, -0.25),
        (1e20, 0.0),
        (-1e20, 123.456789),
        (1e-7, -1e-7),
        (0.1234565, 2.5e-6),
        (1.7976931348623157e308, 0.0),
    ],
)
def test_text_form_is_fixed_point_with_six_decimals(val, grad):
    v = Var(val)
    v.grad = grad
    expected = f"Var(val={val:f}, grad={grad:f})"
    assert repr(v) == expected
    assert str(v) == expected


def test_text_form_examples():
    assert repr(Var(2)) == "Var(val=2.000000, grad=0.000000)"
    assert repr(Var(-0.5)) == "Var(val=-0.500000, grad=0.000000)"
    assert repr(Var(1e20)) == "Var(val=100000000000000000000.000000, grad=0.000000)"


def test_text_form_of_non_finite_values():
    v = Var(float("-inf"))
    v.grad = float("inf")
    assert repr(v) == "Var(val=-inf, grad=inf)"
    assert repr(Var(float("nan"))).startswith("Var(val=nan")


def test_identity_semantics_and_no_pickling():
    a, b = Var(1.0), Var(1.0)
    assert a != b
    assert a == a
    assert hash(a) == hash(a)
    with pytest.raises(TypeError):
        pickle.dumps(a)


@pytest.mark.parametrize(
    "call",
    [
        lambda: Var.getVal(None),
        lambda: Var.setGrad(None, 1.0),
        lambda: Var.val.fget(None),
        lambda: Var.grad.fset(None, 1.0),
        lambda: Var.sin(None),
        lambda: Var.add(None, 1.0),
        lambda: Var.backward(None),
        lambda: Var.resetGradAndParents(None),
        lambda: Var.__repr__(None),
    ],
)
def test_none_is_not_a_var(call):
    with pytest.raises(TypeError):
        call()


def test_backward_on_fresh_leaf_changes_nothing():
    v = Var(3.0)
    v.grad = 2.5
    v.backward()
    assert (v.val, v.grad) == (3.0, 2.5)


def test_square_collects_both_edges():
    x = Var(3)
    y = x * x
    assert y.val == 9.0
    backprop(y)
    assert x.grad == 6.0
    assert y.grad == 1.0


def test_shared_node_is_expanded_once_after_all_consumers():
    x, y = Var(2), Var(3)
    a = x * y
    s = a + a
    t = s * x
    backprop(t)
    assert a.grad == 4.0
    assert s.grad == 2.0
    assert x.grad == 24.0
    assert y.grad == 8.0


def test_value_with_outside_consumer_stops_the_flow():
    x = Var(5.0)
    a = x * 2
    u = a + 1
    w = a * 3
    backprop(u)
    assert a.grad == 1.0
    assert x.grad == 0.0
    # The last pending consumer releases a: it is expanded with everything collected so far.
    backprop(w)
    assert a.grad == 4.0
    assert x.grad == 8.0


def test_two_losses_accumulate():
    x = Var(1.5)
    first = x * 2
    second = x * 3
    backprop(first)
    backprop(second)
    assert x.grad == 5.0


def test_backward_with_zero_grad_still_consumes_counts():
    a, leaf = inner(2.0)
    out = a * 3
    out.backward()
    assert (a.grad, leaf.grad) == (0.0, 0.0)
    backprop(out)
    assert a.grad == 3.0
    assert leaf.grad == 0.0  # a's count went below zero in the first pass: only direct parents


def test_second_pass_reaches_only_direct_parents():
    a, leaf = inner(2.0)
    out = a * 3
    backprop(out)
    assert (a.grad, leaf.grad) == (3.0, 3.0)
    out.backward()
    assert (a.grad, leaf.grad) == (6.0, 3.0)


def test_depth_first_order_fixes_the_summation_order():
    # out = (a + b) + c with a, b, c all computed from x. The pass pushes (a + b) and then c, so c
    # is expanded first; then (a + b) pushes a and b, and b goes before a.
    x = Var(1.0)
    a, b, c = x * 0.1, x * 0.2, x * 0.3
    backprop((a + b) + c)
    # (A breadth-first pass would sum 0.2 + (0.1 + 0.3), which differs in the last bit.)
    assert x.grad == 0.1 * 1.0 + (0.2 * 1.0 + (0.3 * 1.0 + 0.0))


def test_start_grad_is_used_unchanged():
    x = Var(2.0)
    y = x * 4
    y.grad = 0.5
    y.backward()
    assert y.grad == 0.5
    assert x.grad == 2.0


def test_reset_on_inner_node_makes_it_a_leaf():
    x, leaf = inner(2.0)
    a = x * 2
    b = a * 3
    a.grad = 7.0
    a.resetGradAndParents()
    assert (a.val, a.grad) == (4.0, 0.0)
    backprop(b)
    assert a.grad == 3.0
    assert (x.grad, leaf.grad) == (0.0, 0.0)
    # x keeps the count that a's edge added, so a pass from another consumer stops at x.
    c = x * 5
    backprop(c)
    assert x.grad == 5.0
    assert leaf.grad == 0.0


def test_reset_then_rebuild_behaves_like_a_fresh_step():
    w = Var(0.5)
    for _ in range(3):
        loss = (w * w) * 2
        backprop(loss)
        assert w.grad == 2.0
        w.resetGradAndParents()


def test_set_val_does_not_touch_recorded_results():
    x, y = Var(2.0), Var(3.0)
    a = x * y
    x.setVal(10.0)
    y.val = -1.0
    assert a.val == 6.0
    backprop(a)
    assert x.grad == 3.0
    assert y.grad == 2.0


def test_operations_leave_operands_untouched():
    x, y = Var(2.0), Var(3.0)
    x.grad = 0.25
    (x / y).sin() + x.pow(2) * y
    assert (x.val, x.grad, y.val, y.grad) == (2.0, 0.25, 3.0, 0.0)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda v, w: v.add(other=w), 5.0),
        (lambda v, w: v.subtract(other=1.5), 0.5),
        (lambda v, w: v.multiply(other=w), 6.0),
        (lambda v, w: v.divide(other=4), 0.5),
        (lambda v, w: v.pow(power=3), 8.0),
        (lambda v, w: v.__pow__(power=2), 4.0),
        (lambda v, w: v.leakyRelu(alpha=0.2), 2.0),
        (lambda v, w: v.elu(alpha=0.5), 2.0),
    ],
)
def test_keyword_names(call, expected):
    assert call(Var(2.0), Var(3.0)).val == expected


def test_keyword_names_on_negative_branches():
    assert Var(-2.0).leakyRelu(alpha=0.25).val == -0.5
    assert Var(-1.0).elu(alpha=0.5).val == (Var(-1.0).exp().val - 1.0) * 0.5


def test_operator_operands_have_no_name():
    assert Var(1.0).__add__(other=Var(2.0)) is NotImplemented


def doc_text(member):
    """The hand-written part of a single-signature docstring (pybind11 puts the signature first)."""
    _, _, text = member.__doc__.partition("\n\n")
    return text


def test_class_docstring():
    assert Var.__doc__ == (
        "\nA scalar value used for reverse-mode automatic differentiation.\n\n"
        "Build expressions with Var objects, then call `backward()` on the final output after "
        "setting its gradient to 1.0 to accumulate gradients.\n"
        "Var supports basic arithmetic operations, exponential operations, trigonometric "
        "functions, and activation functions.\n"
    )


@pytest.mark.parametrize(
    "member, text",
    [
        (Var.__init__, "Create a Var with an initial value.\n"),
        (
            Var.resetGradAndParents,
            "Set the current gradient to 0.0 and clear any parent node references.\n",
        ),
        (
            Var.backward,
            "Perofrm backpropagation from the current variable, and accumulate gradients.\n",
        ),
        (Var.log, "Take the natural logarithm ln(x) of the current variable.\n"),
        (
            Var.leakyRelu,
            "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation "
            "function to the current variable.\n",
        ),
        (Var.getVal, ""),
        (Var.setGrad, ""),
        (Var.__repr__, ""),
        (Var.__pow__, ""),
    ],
)
def test_member_docstrings(member, text):
    assert doc_text(member) == text


def test_property_docstrings():
    assert Var.val.__doc__ == "Current value of the variable."
    assert Var.grad.__doc__ == "Current gradient of the variable"


def test_overload_docstrings_in_registration_order():
    doc = Var.add.__doc__
    first = doc.index("Add another variable to the current variable.")
    second = doc.index("Add a double to the current variable.")
    assert first < second
    assert "other: _morvane.Var" in doc[:first]
    assert "other: typing.SupportsFloat" in doc[first:second]
    assert "power: typing.SupportsInt" in Var.pow.__doc__


def test_members_in_registration_order():
    names = [
        name
        for name, member in vars(Var).items()
        if not name.startswith("_pybind11")  # the binding library's own hook
        and (isinstance(member, property) or type(member).__name__ == "instancemethod")
    ]
    assert names == [
        "__init__",
        "getVal",
        "setVal",
        "val",
        "getGrad",
        "setGrad",
        "grad",
        "add",
        "__add__",
        "__radd__",
        "subtract",
        "__sub__",
        "__rsub__",
        "multiply",
        "__mul__",
        "__rmul__",
        "__neg__",
        "divide",
        "__truediv__",
        "__rtruediv__",
        "pow",
        "__pow__",
        "sin",
        "cos",
        "tan",
        "sec",
        "csc",
        "cot",
        "log",
        "exp",
        "abs",
        "relu",
        "leakyRelu",
        "tanh",
        "sigmoid",
        "silu",
        "elu",
        "resetGradAndParents",
        "backward",
        "__repr__",
    ]


def test_ten_million_step_chain_backpropagates_and_frees():
    n = 10_000_000
    one = Var(1.0)
    start = Var(0.5)
    x = start
    for _ in range(n):
        x = x + one
    assert x.val == n + 0.5
    backprop(x)
    assert start.grad == 1.0
    assert one.grad == float(n)
    del x  # releases the whole chain; must not recurse once per node
    assert one.val == 1.0
    assert repr(start) == "Var(val=0.500000, grad=1.000000)"

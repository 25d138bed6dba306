from __future__ import annotations
import _morvane
import typing
__all__: list[str] = ['abs', 'cos', 'cot', 'csc', 'exp', 'log', 'sec', 'sin', 'tan']
@typing.overload
def abs(var: _morvane.Var) -> _morvane.Var:
    """
    Take the absolute value |x| of a variable.
    """
@typing.overload
def abs(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the absolute value |x| of each variable in a matrix.
    """
@typing.overload
def cos(var: _morvane.Var) -> _morvane.Var:
    """
    Take the cosine of a variable.
    """
@typing.overload
def cos(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the cosine of each variable in a matrix.
    """
@typing.overload
def cot(var: _morvane.Var) -> _morvane.Var:
    """
    Take the cotangent of a variable.
    """
@typing.overload
def cot(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the cotangent of each variable in a matrix.
    """
@typing.overload
def csc(var: _morvane.Var) -> _morvane.Var:
    """
    Take the cosecant of a variable.
    """
@typing.overload
def csc(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the cosecant of each variable in a matrix.
    """
@typing.overload
def exp(var: _morvane.Var) -> _morvane.Var:
    """
    Get the exponential value exp(var) of a variable.
    """
@typing.overload
def exp(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Get the exponential value exp(var) of each variable in a matrix.
    """
@typing.overload
def log(var: _morvane.Var) -> _morvane.Var:
    """
    Take the natural logarithm ln(x) of a variable.
    """
@typing.overload
def log(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the natural logarithm ln(x) of each variable in a matrix.
    """
@typing.overload
def sec(var: _morvane.Var) -> _morvane.Var:
    """
    Take the secant of a variable.
    """
@typing.overload
def sec(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the secant of each variable in a matrix.
    """
@typing.overload
def sin(var: _morvane.Var) -> _morvane.Var:
    """
    Take the sine of a variable.
    """
@typing.overload
def sin(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the sine of each variable in a matrix.
    """
@typing.overload
def tan(var: _morvane.Var) -> _morvane.Var:
    """
    Take the tangent of a variable.
    """
@typing.overload
def tan(matrix: _morvane.Matrix) -> _morvane.Matrix:
    """
    Take the tangent of each variable in a matrix.
    """

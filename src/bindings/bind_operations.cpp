#include "bindings/bindings.hpp"
#include "matrix/matrix.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {
// Each function twice in a row: the Var overload, then the Matrix one. The operand is taken by
// reference: bound as a member pointer it would arrive as a pointer, and None would become a null
// one instead of raising TypeError.
void bindPair(py::module_& ops, const char* name, Var (Var::*varOp)() const, const char* varDoc,
              Matrix (Matrix::*matrixOp)() const, const char* matrixDoc) {
  ops.def(name, [varOp](const Var& var) { return (var.*varOp)(); }, py::arg("var"), varDoc);
  ops.def(
      name, [matrixOp](const Matrix& matrix) { return (matrix.*matrixOp)(); }, py::arg("matrix"),
      matrixDoc);
}
}  // namespace

void bindOperations(py::module_& m) {
  py::module_ ops = m.def_submodule("operations");
  bindPair(ops, "sin", &Var::sin, "Take the sine of a variable.", &Matrix::sin,
           "Take the sine of each variable in a matrix.");
  bindPair(ops, "cos", &Var::cos, "Take the cosine of a variable.", &Matrix::cos,
           "Take the cosine of each variable in a matrix.");
  bindPair(ops, "tan", &Var::tan, "Take the tangent of a variable.", &Matrix::tan,
           "Take the tangent of each variable in a matrix.");
  bindPair(ops, "sec", &Var::sec, "Take the secant of a variable.", &Matrix::sec,
           "Take the secant of each variable in a matrix.");
  bindPair(ops, "csc", &Var::csc, "Take the cosecant of a variable.", &Matrix::csc,
           "Take the cosecant of each variable in a matrix.");
  bindPair(ops, "cot", &Var::cot, "Take the cotangent of a variable.", &Matrix::cot,
           "Take the cotangent of each variable in a matrix.");
  bindPair(ops, "log", &Var::log, "Take the natural logarithm ln(x) of a variable.", &Matrix::log,
           "Take the natural logarithm ln(x) of each variable in a matrix.");
  bindPair(ops, "exp", &Var::exp, "Get the exponential value exp(var) of a variable.", &Matrix::exp,
           "Get the exponential value exp(var) of each variable in a matrix.");
  bindPair(ops, "abs", &Var::abs, "Take the absolute value |x| of a variable.", &Matrix::abs,
           "Take the absolute value |x| of each variable in a matrix.");
}

}  // namespace morvane::bindings

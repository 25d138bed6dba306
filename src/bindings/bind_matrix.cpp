/*
 * Exposes Matrix to Python as a class whose indexing, element assignment, arithmetic, activation
 * and gradient methods forward to the native Matrix, and adds a module-level matmul. Indexing
 * takes two shapes: an integer addresses a row, and a pair of integers addresses one element
 * through element, which every pair-keyed getter and setter shares. pybind11 tries same-named
 * overloads in registration order, first without implicit conversion and then with it, so the row
 * forms registered before the pair forms are tried first. Row writes go through setRow, which
 * builds the whole new row before the matrix sees any of it.
 */
#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "bindings/bindings.hpp"  // first: the casters every binding file must share
#include "matrix/matrix.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {

// M[i, j]: the key must be a pair of integers.
Var& element(Matrix& matrix, const py::tuple& key) {
  // Any key tuple that is not of length two, such as M[1, 2, 3], stops here before a cast is
  // tried, and reaches Python as a RuntimeError with this message.
  if (key.size() != 2) throw std::runtime_error("Use M[i, j]");
  // A non-integer component makes the cast throw, so nothing in the matrix is read or written.
  const auto i = key[0].cast<int32_t>();
  const auto j = key[1].cast<int32_t>();
  // The returned reference is to the slot itself, so both the pair-keyed getter and the setters
  // below act on the stored Var and not on a copy.
  return matrix.at(i, j);
}

// M[i] = sequence: every item is converted before any slot changes, so a failed write stores
// nothing. A Var item is stored itself (its node shared); anything else becomes a new leaf.
void setRow(Matrix& matrix, int32_t index, const py::sequence& values) {
  // The index and the length are both handed to the matrix before any item is converted, so these
  // checks come before any conversion work.
  matrix.checkedRow(index);
  const std::size_t length = py::len(values);
  matrix.checkRowLength(length);
  // The new row is collected apart from the matrix, and the matrix stays untouched until every
  // item has converted.
  std::vector<Var> row;
  row.reserve(length);
  for (std::size_t j = 0; j < length; ++j) {
    // Indexing a Python sequence calls its own item lookup, so any sequence with a length and
    // indexing works, not only a list.
    const py::object item = values[j];
    // The Var test comes first so a Var item keeps its node and its graph; a plain number becomes
    // a fresh leaf, and an item that is neither makes the double cast throw with the matrix still
    // untouched.
    row.push_back(py::isinstance<Var>(item) ? item.cast<const Var&>() : Var(item.cast<double>()));
  }
  // The finished row is moved in with one call, so a failure earlier in the loop leaves the old
  // row whole.
  matrix.setRow(index, std::move(row));
}

}  // namespace

// Every method named both plainly and as an operator (add and __add__, matmul and __matmul__)
// binds the same native member. The __radd__ and __rmul__ entries let a number on the left, as in
// 2 + M, reach the same member.
void bindMatrix(py::module_& m) {
  using M = const Matrix&;
  // reference_internal on the pair-keyed getter ties the returned Var to this Matrix, so the
  // matrix stays alive while Python holds the element it returned.
  py::class_<Matrix>(m, "Matrix",
                     "\nA 2D Matrix of Var objects.\n\nMatrices support all the same operations as "
                     "Var objects and accumulate gradients on all variables in the matrix.\n",
                     keptAliveVisibleToCollector())
      .def(uniqueInit<Matrix, int32_t, int32_t>(), py::arg("rows"), py::arg("cols"),
           "Create a 2D Matrix of size (rows x cols) filled with 0s.")
      .def_property_readonly("rows", byRef(&Matrix::rows),
                             "Number of rows in the current 2D matrix.")
      .def_property_readonly("cols", byRef(&Matrix::cols),
                             "Number of columns in the current 2D matrix.")
      .def("__getitem__", byRef(&Matrix::getRow), "Get a row from the Matrix.")
      .def("__setitem__", &setRow, py::arg("index"), py::arg("value"), "Set a row in the Matrix.")
      .def("__getitem__", &element, py::return_value_policy::reference_internal,
           "Get an item from the Matrix.")
      .def(
          "__setitem__",
          [](Matrix& matrix, const py::tuple& index, double value) {
            // Assigning a new leaf drops the slot's old handle, so the slot no longer reaches the
            // graph it was part of.
            element(matrix, index) = Var(value);
          },
          py::arg("index"), py::arg("value"), "Set an item in the Matrix to a new double.")
      .def(
          "__setitem__",
          [](Matrix& matrix, const py::tuple& index, const Var& value) {
            // Copy assignment shares the given Var's node, so a later change to that Var's value
            // or gradient is seen through this slot too.
            element(matrix, index) = value;
          },
          py::arg("index"), py::arg("value"), "Set an item from the Matrix to a new variable.")
      .def("resetGradAndParents", byRef(&Matrix::resetGradAndParents),
           "Set all gradients in the matrix to 0.0 and clear any parent node references.")
      .def("randomInit", byRef(&Matrix::randomInit),
           "Randomly initialize all variables in the matrix with small values.")
      .def("getValsMatrix", byRef(&Matrix::getValsMatrix), "Get all of the values in the matrix.")
      .def("getGradsMatrix", byRef(&Matrix::getGradsMatrix),
           "Get all of the gradients in the matrix.")

      .def("add", byRef(py::overload_cast<M>(&Matrix::add, py::const_)), py::arg("other"),
           "Add another matrix to the current matrix.")
      .def("__add__", byRef(py::overload_cast<M>(&Matrix::add, py::const_)), py::arg("other"),
           py::is_operator())
      .def("add", byRef(py::overload_cast<double>(&Matrix::add, py::const_)), py::arg("other"),
           "Add a double to each variable in the current matrix.")
      .def("__add__", byRef(py::overload_cast<double>(&Matrix::add, py::const_)), py::arg("other"),
           py::is_operator())
      .def("__radd__", byRef(py::overload_cast<double>(&Matrix::add, py::const_)), py::arg("other"),
           py::is_operator())
      .def("subtract", byRef(py::overload_cast<M>(&Matrix::subtract, py::const_)), py::arg("other"),
           "Subtract another matrix from the current matrix.")
      .def("__sub__", byRef(py::overload_cast<M>(&Matrix::subtract, py::const_)), py::arg("other"),
           py::is_operator())
      .def("subtract", byRef(py::overload_cast<double>(&Matrix::subtract, py::const_)),
           py::arg("other"), "Subtract a double from each variable in the current matrix.")
      .def("__sub__", byRef(py::overload_cast<double>(&Matrix::subtract, py::const_)),
           py::arg("other"), py::is_operator())
      .def("multiply", byRef(&Matrix::multiply), py::arg("other"),
           "Multiply a double with each variable in the current matrix.")
      .def("__mul__", byRef(&Matrix::multiply), py::arg("other"), py::is_operator())
      .def("__rmul__", byRef(&Matrix::multiply), py::arg("other"), py::is_operator())
      .def("matmul", byRef(&Matrix::matmul), py::arg("other"),
           "Matrix multiply the current matrix with another matrix.")
      .def("__matmul__", byRef(&Matrix::matmul), py::arg("other"), py::is_operator())
      .def("divide", byRef(&Matrix::divide), py::arg("other"),
           "Divide a double from each variable in teh current matrix.")
      .def("__truediv__", byRef(&Matrix::divide), py::arg("other"), py::is_operator())
      .def("pow", byRef(&Matrix::pow), py::arg("power"),
           "Take the power of each variable in the current matrix to an integer.")
      .def("__pow__", byRef(&Matrix::pow), py::arg("power"), py::is_operator())
      .def("sin", byRef(&Matrix::sin), "Take the sine of each variable in the current matrix.")
      .def("cos", byRef(&Matrix::cos), "Take the cosine of each variable in the current matrix.")
      .def("tan", byRef(&Matrix::tan), "Take the tangent of each variable in the current matrix.")
      .def("sec", byRef(&Matrix::sec), "Take the secant of each variable in the current matrix.")
      .def("csc", byRef(&Matrix::csc), "Take the cosecant of each variable in the current matrix.")
      .def("cot", byRef(&Matrix::cot), "Take the cotangent of each variable in the current matrix.")
      .def("log", byRef(&Matrix::log),
           "Take the natural logarithm ln(x) of each variable in the current matrix.")
      .def("exp", byRef(&Matrix::exp),
           "Get the exponential value exp(var) of each variable in the current matrix.")
      .def("abs", byRef(&Matrix::abs),
           "Take the absolute value |x| of each variable in the current matrix.")
      .def("relu", byRef(&Matrix::relu),
           "Apply the Rectified Linear Unit (ReLU) activation function to each value in the "
           "current matrix.")
      .def("leakyRelu", byRef(&Matrix::leakyRelu), py::arg("alpha") = 0.01,
           "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function "
           "to each value in the current matrix.")
      .def("tanh", byRef(&Matrix::tanh),
           "Apply the Hyperbolic Tangent (Tanh) activation function to each value in the current "
           "matrix.")
      .def("sigmoid", byRef(&Matrix::sigmoid),
           "Apply the Sigmoid activation function to each value in the current matrix.")
      .def("silu", byRef(&Matrix::silu),
           "Apply the Sigmoid Linear Unit (SiLU) activation function to each value in the "
           "current matrix.")
      .def("elu", byRef(&Matrix::elu), py::arg("alpha") = 1.0,
           "Apply the Exponential Linear Unit (ELU) activation function to each value in the "
           "current matrix.")
      .def("softmax", byRef(&Matrix::softmax),
           "Apply the Softmax activation function to the current matrix.")
      .def("__repr__", byRef(&Matrix::toString));
}

// Lets Python write matmul(A, B) beside A @ B and A.matmul(B).
void bindMatmul(py::module_& m) {
  // overload_cast selects the matmul that takes two matrices, so only that form is bound here.
  m.def("matmul", py::overload_cast<const Matrix&, const Matrix&>(&matmul), py::arg("A"),
        py::arg("B"), "Matrix multiply a matrix with another matrix.");
}

}  // namespace morvane::bindings

/*
 * Exposes the autodiff scalar Var to Python: construction, value and gradient accessors, named
 * arithmetic with Var and float overloads, the matching Python operators, elementwise math and
 * activations, and backward. Members go through byRef, so a None self or operand raises TypeError.
 * The native operator slots are installed only after every overload below has been registered.
 */
#include "bindings/bindings.hpp"

namespace py = pybind11;

namespace morvane::bindings {

// Each arithmetic name is registered twice, the Var overload before the double one. pybind11 tries
// overloads in that order, first without conversions, and the double caster accepts an int even
// then. So v + 2 and v + 2.0 both reach the double overload on the first pass.
void bindVar(py::module_& m) {
  using V = const Var&;
  // keptAliveVisibleToCollector lets the cycle collector see and clear whatever a Var's Python
  // object keeps alive, so cycles through it can be freed.
  py::class_<Var> varClass(
      m, "Var",
      "\nA scalar value used for reverse-mode automatic differentiation.\n\n"
      "Build expressions with Var objects, then call `backward()` on the final output "
      "after setting its gradient to 1.0 to accumulate gradients.\n"
      "Var supports basic arithmetic operations, exponential operations, trigonometric "
      "functions, and activation functions.\n",
      keptAliveVisibleToCollector());
  // uniqueInit builds the Var inside the call, where bad_alloc becomes MemoryError. val and grad
  // are properties over the same getters and setters as the explicit methods. In the reflected
  // operators the float is on the left: __radd__ and __rmul__ reuse add and multiply, while
  // __rsub__ and __rtruediv__ first wrap the float in a Var. With v.val 2, 5 - v computes
  // Var(5).subtract(v) = 3, and 6 / v gives 3. Overloads marked is_operator return NotImplemented
  // when nothing matches, so Python then tries the other operand.
  varClass.def(uniqueInit<Var, double>(), py::arg("initial"), "Create a Var with an initial value.")
      .def("getVal", byRef(&Var::getVal))
      .def("setVal", byRef(&Var::setVal), py::arg("v"))
      .def_property("val", byRef(&Var::getVal), byRef(&Var::setVal),
                    "Current value of the variable.")
      .def("getGrad", byRef(&Var::getGrad))
      .def("setGrad", byRef(&Var::setGrad), py::arg("v"))
      .def_property("grad", byRef(&Var::getGrad), byRef(&Var::setGrad),
                    "Current gradient of the variable")

      .def("add", byRef(py::overload_cast<V>(&Var::add, py::const_)), py::arg("other"),
           "Add another variable to the current variable.")
      .def("add", byRef(py::overload_cast<double>(&Var::add, py::const_)), py::arg("other"),
           "Add a double to the current variable.")
      .def(
          "__add__", [](V a, V b) { return a.add(b); }, py::is_operator())
      .def(
          "__add__", [](V a, double d) { return a.add(d); }, py::is_operator())
      .def(
          "__radd__", [](V a, double d) { return a.add(d); }, py::is_operator())

      .def("subtract", byRef(py::overload_cast<V>(&Var::subtract, py::const_)), py::arg("other"),
           "Subtract another variable from the current variable.")
      .def("subtract", byRef(py::overload_cast<double>(&Var::subtract, py::const_)),
           py::arg("other"), "Subtract a double from the current variable.")
      .def(
          "__sub__", [](V a, V b) { return a.subtract(b); }, py::is_operator())
      .def(
          "__sub__", [](V a, double d) { return a.subtract(d); }, py::is_operator())
      .def(
          "__rsub__", [](V a, double d) { return Var(d).subtract(a); }, py::is_operator())

      .def("multiply", byRef(py::overload_cast<V>(&Var::multiply, py::const_)), py::arg("other"),
           "Multiply another variable with the current variable.")
      .def("multiply", byRef(py::overload_cast<double>(&Var::multiply, py::const_)),
           py::arg("other"), "Multiply a double with the current variable.")
      .def(
          "__mul__", [](V a, V b) { return a.multiply(b); }, py::is_operator())
      .def(
          "__mul__", [](V a, double d) { return a.multiply(d); }, py::is_operator())
      .def(
          "__rmul__", [](V a, double d) { return a.multiply(d); }, py::is_operator())
      .def(
          "__neg__", [](V a) { return a.multiply(Var(-1.0)); }, py::is_operator())

      .def("divide", byRef(py::overload_cast<V>(&Var::divide, py::const_)), py::arg("other"),
           "Divide another variable from the current variable.")
      .def("divide", byRef(py::overload_cast<double>(&Var::divide, py::const_)), py::arg("other"),
           "Divide a double from the current variable.")
      .def(
          "__truediv__", [](V a, V b) { return a.divide(b); }, py::is_operator())
      .def(
          "__truediv__", [](V a, double d) { return a.divide(d); }, py::is_operator())
      .def(
          "__rtruediv__", [](V a, double d) { return Var(d).divide(a); }, py::is_operator())

      .def("pow", byRef(&Var::pow), py::arg("power"),
           "Take the power of the current variable to an integer.")
      .def("__pow__", byRef(&Var::pow), py::arg("power"), py::is_operator())

      .def("sin", byRef(&Var::sin), "Take the sine of the current variable.")
      .def("cos", byRef(&Var::cos), "Take the cosine of the current variable.")
      .def("tan", byRef(&Var::tan), "Take the tangent of the current variable.")
      .def("sec", byRef(&Var::sec), "Take the secant of the current variable.")
      .def("csc", byRef(&Var::csc), "Take the cosecant of the current variable.")
      .def("cot", byRef(&Var::cot), "Take the cotangent of the current variable.")
      .def("log", byRef(&Var::log), "Take the natural logarithm ln(x) of the current variable.")
      .def("exp", byRef(&Var::exp), "Get the exponential value exp(var) of the current variable.")
      .def("abs", byRef(&Var::abs), "Take the absolute value |x| of the current variable.")
      .def("relu", byRef(&Var::relu),
           "Apply the Rectified Linear Unit (ReLU) activation function to the current variable.")
      .def("leakyRelu", byRef(&Var::leakyRelu), py::arg("alpha") = 0.01,
           "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function "
           "to the current variable.")
      .def("tanh", byRef(&Var::tanh),
           "Apply the Hyperbolic Tangent (Tanh) activation function to the current variable.")
      .def("sigmoid", byRef(&Var::sigmoid),
           "Apply the Sigmoid activation function to the current variable.")
      .def("silu", byRef(&Var::silu),
           "Apply the Sigmoid Linear Unit (SiLU) activation function to the current variable.")
      .def("elu", byRef(&Var::elu), py::arg("alpha") = 1.0,
           "Apply the Exponential Linear Unit (ELU) activation function to the current variable.")

      .def("resetGradAndParents", byRef(&Var::resetGradAndParents),
           "Set the current gradient to 0.0 and clear any parent node references.")
      .def("backward", byRef(&Var::backward),
           "Perofrm backpropagation from the current variable, and accumulate gradients.")
      .def("__repr__", byRef(&Var::toString));
  // Must come after every def above: the slots take over operators whose Var and float overloads
  // are already registered.
  installVarOperatorSlots(varClass);
}

}  // namespace morvane::bindings

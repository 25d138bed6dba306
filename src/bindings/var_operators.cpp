// Python's arithmetic operators on Var are the hot path of building expressions from Python. For
// the common operand types (a Var, or an exact float) they reach native code straight through the
// type's number slots, skipping the generic overload dispatch. Every other operand goes to the
// registered __add__/__radd__/... overloads, so those alone define the behaviour and the fast path
// computes exactly what they would.
#include <memory>
#include <new>

#include "autodiff/node_pool.hpp"
#include "bindings/bindings.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {

// The registered Var type, set once when the module is imported.
PyTypeObject*& varType() {
  static PyTypeObject* type = nullptr;
  return type;
}

// The native Var of an object whose type is exactly Var and whose __init__ has run; nullptr for
// anything else. Subclasses (possibly with other native bases, whose values then sit beside the
// Var's), uninitialised instances and foreign objects all take the registered overloads, whose
// argument loading handles every one of those cases.
const Var* exactVar(PyObject* object) {
  if (Py_TYPE(object) != varType()) return nullptr;
  auto* instance = reinterpret_cast<py::detail::instance*>(object);
  // Null until __init__ has run (element views have a value but no holder of their own).
  return static_cast<const Var*>(instance->get_value_and_holder().value_ptr());
}

bool isVar(PyObject* object) { return PyObject_TypeCheck(object, varType()) != 0; }

bool asFloat(PyObject* object, double& value) {
  if (!PyFloat_CheckExact(object)) return false;
  value = PyFloat_AS_DOUBLE(object);
  return true;
}

// A result is a new Var that no other C++ pointer refers to, so its Python object skips pybind11's
// registry of live instances, which exists only to find the object of an already wrapped C++
// pointer. Otherwise the object is the one pybind11 builds for a returned value: it owns the Var
// through the class's holder, and the class's deallocation frees both.
PyObject* newVarObject(Var&& value) {
  auto held = std::make_unique<Var>(std::move(value));
  PyObject* object = py::detail::make_new_instance(varType());
  auto* instance = reinterpret_cast<py::detail::instance*>(object);
  py::detail::value_and_holder slot = instance->get_value_and_holder();
  slot.value_ptr() = held.get();
  instance->owned = true;
  new (&slot.holder<std::unique_ptr<Var>>()) std::unique_ptr<Var>(std::move(held));
  slot.set_holder_constructed();
  // A result has no patients and no attributes, so it can never be part of a reference cycle: the
  // collector need not track it.
  PyObject_GC_UnTrack(object);
  return object;
}

template <typename Compute>
PyObject* toPython(Compute compute) {
  try {
    return newVarObject(compute());
  } catch (const std::bad_alloc&) {
    NodePool::releaseFreeChunks();
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

// The registered overloads: self.__op__(other) when the Var is on the left, other.__rop__(self)
// when it is on the right. They return NotImplemented for operands they do not take.
PyObject* callRegistered(PyObject* self, const char* name, PyObject* other) {
  try {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    py::object method = type.attr(name);
    return (other ? method(py::handle(self), py::handle(other)) : method(py::handle(self)))
        .release()
        .ptr();
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  }
}

// Var op Var, Var op float, float op Var; anything else goes to the registered overloads.
template <typename VarVar, typename VarFloat, typename FloatVar>
PyObject* binary(PyObject* left, PyObject* right, const char* name, const char* reflected,
                 VarVar varVar, VarFloat varFloat, FloatVar floatVar) {
  double number;
  if (const Var* a = exactVar(left)) {
    if (const Var* b = exactVar(right)) return toPython([&] { return varVar(*a, *b); });
    if (asFloat(right, number)) return toPython([&] { return varFloat(*a, number); });
  } else if (const Var* b = exactVar(right); b && asFloat(left, number)) {
    return toPython([&] { return floatVar(number, *b); });
  }
  if (isVar(left)) return callRegistered(left, name, right);
  if (isVar(right)) return callRegistered(right, reflected, left);
  Py_RETURN_NOTIMPLEMENTED;  // only reachable through a foreign call of the slot
}

PyObject* add(PyObject* left, PyObject* right) {
  return binary(
      left, right, "__add__", "__radd__", [](const Var& a, const Var& b) { return a.add(b); },
      [](const Var& a, double d) { return a.add(d); },
      [](double d, const Var& b) { return b.add(d); });
}

PyObject* subtract(PyObject* left, PyObject* right) {
  return binary(
      left, right, "__sub__", "__rsub__", [](const Var& a, const Var& b) { return a.subtract(b); },
      [](const Var& a, double d) { return a.subtract(d); },
      [](double d, const Var& b) { return Var(d).subtract(b); });
}

PyObject* multiply(PyObject* left, PyObject* right) {
  return binary(
      left, right, "__mul__", "__rmul__", [](const Var& a, const Var& b) { return a.multiply(b); },
      [](const Var& a, double d) { return a.multiply(d); },
      [](double d, const Var& b) { return b.multiply(d); });
}

PyObject* trueDivide(PyObject* left, PyObject* right) {
  return binary(
      left, right, "__truediv__", "__rtruediv__",
      [](const Var& a, const Var& b) { return a.divide(b); },
      [](const Var& a, double d) { return a.divide(d); },
      [](double d, const Var& b) { return Var(d).divide(b); });
}

PyObject* negative(PyObject* operand) {
  if (const Var* a = exactVar(operand)) return toPython([&] { return a->multiply(Var(-1.0)); });
  return callRegistered(operand, "__neg__", nullptr);
}

}  // namespace

void installVarOperatorSlots(py::handle varClass) {
  auto* type = reinterpret_cast<PyTypeObject*>(varClass.ptr());
  varType() = type;
  PyNumberMethods* slots = type->tp_as_number;
  slots->nb_add = &add;
  slots->nb_subtract = &subtract;
  slots->nb_multiply = &multiply;
  slots->nb_true_divide = &trueDivide;
  slots->nb_negative = &negative;
  PyType_Modified(type);
}

}  // namespace morvane::bindings

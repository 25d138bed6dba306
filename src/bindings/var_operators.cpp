// Python's arithmetic operators on Var are the hot path of building expressions from Python. For
// the common operand types (a Var, or an exact float) they reach native code straight through the
// type's number slots, skipping the generic overload dispatch. Every other operand goes to the
// registered __add__/__radd__/... overloads, so those alone define the behaviour and the fast path
// computes exactly what they would.
#include <cstring>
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
  // An object of exactly this type has the simple layout (see newVarObject). Its value pointer is
  // null until __init__ has run (element views have a value but no holder of their own).
  auto* instance = reinterpret_cast<py::detail::instance*>(object);
  return static_cast<const Var*>(instance->simple_value_holder[0]);
}

bool isVar(PyObject* object) { return PyObject_TypeCheck(object, varType()) != 0; }

bool asFloat(PyObject* object, double& value) {
  if (!PyFloat_CheckExact(object)) return false;
  value = PyFloat_AS_DOUBLE(object);
  return true;
}

// A result is a new Var that no other C++ pointer refers to, so its Python object skips pybind11's
// registry of live instances, which exists only to find the object of an already wrapped C++
// pointer. The object is otherwise the one pybind11 builds for a returned value: pybind11's simple
// layout (a Var has one C++ type and a one-pointer holder, checked when the slots are installed),
// owning the Var through the class's holder. It is built here directly, without pybind11 looking
// up the type's layout on every call, and, having no patients and no attributes, it can never be
// part of a reference cycle, so the collector never tracks it.
using Holder = std::unique_ptr<Var>;
using Instance = py::detail::instance;

Holder& holderOf(Instance* instance) {
  return *std::launder(reinterpret_cast<Holder*>(&instance->simple_value_holder[1]));
}

PyObject* newVarObject(Var&& value) {
  auto held = std::make_unique<Var>(std::move(value));
  PyTypeObject* const type = varType();
  auto* instance = PyObject_GC_New(Instance, type);  // not tracked by the collector
  if (!instance) return nullptr;
  auto* body = reinterpret_cast<char*>(instance) + sizeof(PyObject);
  std::memset(body, 0, static_cast<std::size_t>(type->tp_basicsize) - sizeof(PyObject));
  instance->simple_layout = true;
  instance->owned = true;
  instance->simple_value_holder[0] = held.get();
  new (&holderOf(instance)) Holder(std::move(held));
  instance->simple_holder_constructed = true;
  return reinterpret_cast<PyObject*>(instance);
}

// The type's deallocation. Objects made by newVarObject (never registered, no patients, no weak
// references) are taken apart here as pybind11 would, without its registry and layout lookups;
// every other object, and every subclass's, goes to pybind11's own deallocation.
void deallocVar(PyObject* object) {
  auto* instance = reinterpret_cast<Instance*>(object);
  PyTypeObject* const type = Py_TYPE(object);
  if (type != varType() || !instance->simple_layout || !instance->simple_holder_constructed ||
      instance->simple_instance_registered || instance->has_patients || instance->weakrefs) {
    deallocInstance(object);
    return;
  }
  PyObject_GC_UnTrack(object);
  holderOf(instance).~Holder();
  type->tp_free(object);
  Py_DECREF(type);
}

template <typename Compute>
PyObject* toPython(Compute compute) {
  try {
    return newVarObject(compute());
  } catch (const std::bad_alloc& failure) {
    setMemoryError(failure);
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
  // newVarObject builds pybind11's simple layout itself: make sure that is the layout pybind11
  // gives this type.
  {
    py::object probe = py::reinterpret_steal<py::object>(py::detail::make_new_instance(type));
    if (!reinterpret_cast<Instance*>(probe.ptr())->simple_layout ||
        type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(Instance)))
      py::pybind11_fail("Var instances do not have pybind11's simple layout");
  }
  type->tp_dealloc = &deallocVar;
  PyNumberMethods* slots = type->tp_as_number;
  slots->nb_add = &add;
  slots->nb_subtract = &subtract;
  slots->nb_multiply = &multiply;
  slots->nb_true_divide = &trueDivide;
  slots->nb_negative = &negative;
  PyType_Modified(type);
}

}  // namespace morvane::bindings

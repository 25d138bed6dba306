// How Python values reach native parameters. Included (through bindings.hpp) before anything else
// in every binding file, so that each file sees the same casters.
//
// - A 32-bit integer parameter takes an int, or an object with __index__, whose value fits. Nothing
//   is truncated: a float, a numpy float, a Fraction or a Decimal matches no overload.
// - A double parameter takes a float, or, when conversions are allowed, anything with __float__ or
//   __index__.
// - An exception raised by the user's __float__ or __index__ is the user's: it propagates
//   unchanged (KeyboardInterrupt included) instead of becoming "no overload matched".
// - An instance whose __init__ never ran (made by __new__ alone) has no native object behind it;
//   passing it anywhere, `self` included, raises TypeError instead of handing native code
//   uninitialised memory.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "autodiff/var.hpp"
#include "matrix/matrix.hpp"
#include "nn/activations.hpp"
#include "nn/linear.hpp"
#include "nn/network.hpp"
#include "train/optimizers.hpp"

namespace pybind11::detail {

template <>
struct type_caster<int32_t> {
  PYBIND11_TYPE_CASTER(int32_t, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

  bool load(handle src, bool /*convert*/) {
    PyObject* source = src.ptr();
    if (!source || PyFloat_Check(source)) return false;
    if (!PyLong_Check(source) && !PyIndex_Check(source)) return false;
    auto index = reinterpret_steal<object>(PyNumber_Index(source));
    if (!index) throw error_already_set();
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) return false;
    value = static_cast<int32_t>(number);
    return true;
  }

  static handle cast(int32_t src, return_value_policy, handle) { return PyLong_FromLong(src); }
};

template <>
struct type_caster<double> {
  PYBIND11_TYPE_CASTER(double, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));

  bool load(handle src, bool convert) {
    PyObject* source = src.ptr();
    if (!source) return false;
    if (PyFloat_Check(source)) {
      value = PyFloat_AS_DOUBLE(source);
      return true;
    }
    if (!convert && !PyLong_Check(source)) return false;
    const PyNumberMethods* number = Py_TYPE(source)->tp_as_number;
    if (!number || (!number->nb_float && !number->nb_index)) return false;
    const double converted = PyFloat_AsDouble(source);
    if (converted == -1.0 && PyErr_Occurred()) throw error_already_set();
    value = converted;
    return true;
  }

  static handle cast(double src, return_value_policy, handle) { return PyFloat_FromDouble(src); }
};

// TypeError when `src` is an instance of C's Python class (or of a subclass) whose native object
// was never constructed. A constructed object always has its value pointer, views of another
// object's data included (they own no holder); __new__ alone leaves it empty. The instance keeps
// one value per registered class it derives from, which may be a class derived from C.
template <typename C>
void requireInitialised(handle src) {
  static const type_info* info = get_type_info(typeid(C));
  if (!info || !PyObject_TypeCheck(src.ptr(), info->type)) return;
  for (const value_and_holder& slot : values_and_holders(reinterpret_cast<instance*>(src.ptr()))) {
    if (slot.value_ptr() == nullptr && PyType_IsSubtype(slot.type->type, info->type))
      throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                       " object was never initialised: its __init__ was not called");
  }
}

template <typename C>
class initialised_caster : public type_caster_base<C> {
 public:
  bool load(handle src, bool convert) {
    requireInitialised<C>(src);
    return type_caster_base<C>::load(src, convert);
  }
};

template <typename C>
class initialised_holder_caster : public copyable_holder_caster<C, std::shared_ptr<C>> {
 public:
  bool load(handle src, bool convert) {
    requireInitialised<C>(src);
    return copyable_holder_caster<C, std::shared_ptr<C>>::load(src, convert);
  }
};

#define MORVANE_INITIALISED_CASTER(C) \
  template <>                         \
  class type_caster<C> : public initialised_caster<C> {}
#define MORVANE_INITIALISED_HOLDER_CASTER(C) \
  MORVANE_INITIALISED_CASTER(C);             \
  template <>                                \
  class type_caster<std::shared_ptr<C>> : public initialised_holder_caster<C> {}

MORVANE_INITIALISED_CASTER(morvane::Var);
MORVANE_INITIALISED_CASTER(morvane::Matrix);
MORVANE_INITIALISED_CASTER(morvane::NeuralNetwork);
MORVANE_INITIALISED_CASTER(morvane::Optimizer);
MORVANE_INITIALISED_CASTER(morvane::GradientDescentOptimizer);
MORVANE_INITIALISED_CASTER(morvane::SGDOptimizer);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::Layer);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::Linear);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::ReLU);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::LeakyReLU);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::Sigmoid);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::Tanh);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::SiLU);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::ELU);
MORVANE_INITIALISED_HOLDER_CASTER(morvane::Softmax);

#undef MORVANE_INITIALISED_HOLDER_CASTER
#undef MORVANE_INITIALISED_CASTER

}  // namespace pybind11::detail

// CustomLayer: the base of layers written in Python. Its forward() calls the Python object's own
// forward method, under the GIL, with a copy of the input (the method may keep it) and takes a
// Matrix back. The package's morvane.CustomLayer wraps this class.
//
// A network holds its layers as native shared pointers, which do not keep a Python object alive;
// without its Python object the layer would have no forward method left to call. So the layer
// holds a reference to its own Python object from hold() on, and shows it to the cycle collector
// only while nothing but that object owns the native layer: then the object and the layer are a
// cycle the collector frees; while a network (or any other native owner) holds the layer, the
// reference is not shown, and the object stays.
#include "nn/custom_layer.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"  // the casters every binding file must share

namespace py = pybind11;

namespace morvane::bindings {

namespace {

class PythonLayer : public CustomLayer {
 public:
  using CustomLayer::CustomLayer;

  Matrix forward(const Matrix& input) override {
    py::gil_scoped_acquire gil;
    const py::function method = py::get_override(static_cast<const CustomLayer*>(this), "forward");
    if (!method) throw py::type_error(name() + " has no forward method");
    const py::object out = method(Matrix(input));
    if (!py::isinstance<Matrix>(out))
      throw py::type_error(name() + ".forward must return a Matrix, not " +
                           std::string(Py_TYPE(out.ptr())->tp_name));
    return out.cast<Matrix>();
  }

  PyObject* self = nullptr;  // a strong reference from hold() until the collector clears it
};

// The layer of a CustomLayer object, and how many shared pointers own it; nullptr before its
// __init__ has run.
std::pair<PythonLayer*, long> layerOf(PyObject* object) {
  auto* inst = reinterpret_cast<py::detail::instance*>(object);
  const py::detail::value_and_holder slot = inst->get_value_and_holder(nullptr, false);
  if (!slot || !slot.holder_constructed()) return {nullptr, 0};
  const auto& holder = slot.holder<std::shared_ptr<CustomLayer>>();
  return {dynamic_cast<PythonLayer*>(holder.get()), holder.use_count()};
}

int visitCustomLayer(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));  // a heap type's instances own a reference to it
  const auto [layer, owners] = layerOf(object);
  if (layer && owners == 1) Py_VISIT(layer->self);
  return 0;
}

int clearCustomLayer(PyObject* object) {
  const auto [layer, owners] = layerOf(object);
  if (layer) Py_CLEAR(layer->self);
  return 0;
}

void hold(const py::handle& object) {
  auto [layer, owners] = layerOf(object.ptr());
  if (!layer) throw py::type_error("hold() needs a CustomLayer whose __init__ has run");
  if (!layer->self) layer->self = object.inc_ref().ptr();
}

Matrix& addParameter(CustomLayer& layer, std::string name, const Matrix& values) {
  return layer.addParameter(std::move(name), values);
}

Matrix& parameter(CustomLayer& layer, const std::string& name) {
  for (CustomLayer::Parameter& p : layer.parameters())
    if (p.name == name) return p.values;
  throw py::key_error(name);
}

std::vector<std::string> parameterNames(const CustomLayer& layer) {
  std::vector<std::string> names;
  for (const CustomLayer::Parameter& p : layer.parameters()) names.push_back(p.name);
  return names;
}

}  // namespace

void bindCustomLayer(py::module_& m) {
  py::class_<CustomLayer, Layer, PythonLayer, std::shared_ptr<CustomLayer>>(
      m, "CustomLayer",
      "Base of layers written in Python; subclass morvane.CustomLayer, which wraps it.",
      py::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &visitCustomLayer;
        type->tp_clear = &clearCustomLayer;
      }))
      .def(py::init([](const std::string& name) { return std::make_shared<PythonLayer>(name); }),
           py::arg("name"), "A layer without parameters, shown as `name`.")
      .def("_hold", &hold,
           "Keep this object alive for as long as a network (or any native owner) holds the "
           "layer; called once by morvane.CustomLayer's __init__.")
      .def("_add_parameter", &addParameter, py::arg("name"), py::arg("values"),
           py::return_value_policy::reference_internal,
           "Declare `values`' nodes a parameter named `name`; returns the layer's own matrix of "
           "them.")
      .def("_parameter", &parameter, py::arg("name"), py::return_value_policy::reference_internal,
           "The parameter named `name`; KeyError when there is none.")
      .def("_parameter_names", &parameterNames, "The parameters' names, in declaration order.");
}

}  // namespace morvane::bindings

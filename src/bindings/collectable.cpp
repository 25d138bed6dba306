// Objects that keep another object alive (an element view its matrix, W and b their layer, an
// optimizer its network) hold that reference in pybind11's list of "patients", which the cycle
// collector cannot see. A Python subclass that stores such a view in its own attributes
// (`self.opt = SGDOptimizer(0.1, self)`) then forms a cycle that nothing would ever free. These
// types show their patients to the collector and drop them when it breaks a cycle.
#include "bindings/bindings.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {

int visitKeptAlive(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // a heap type's instances own a reference to it
  if (!reinterpret_cast<py::detail::instance*>(self)->has_patients) return 0;
  auto& patients = py::detail::get_internals().patients;
  const auto found = patients.find(self);
  if (found == patients.end()) return 0;
  for (PyObject* patient : found->second) Py_VISIT(patient);
  return 0;
}

int clearKeptAlive(PyObject* self) {
  if (reinterpret_cast<py::detail::instance*>(self)->has_patients) py::detail::clear_patients(self);
  return 0;
}

}  // namespace

py::custom_type_setup keptAliveVisibleToCollector() {
  return py::custom_type_setup([](PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &visitKeptAlive;
    type->tp_clear = &clearKeptAlive;
  });
}

}  // namespace morvane::bindings

// Making and freeing Python objects of the module's classes when memory has run out.
//
// pybind11 makes every instance with tp_alloc and then lays out the slots for its native value,
// without checking that tp_alloc gave an object, and lets std::bad_alloc from the layout escape
// into the interpreter's own C frames: out of memory, either one ends the process. The classes'
// tp_new below does the same two steps and reports either failure as MemoryError.
//
// A constructor that fails after storing the new value's address but before its holder took it
// (registering the object or making a shared_ptr's control block ran out of memory) leaves an
// address that pybind11's deallocation frees again, although the failed step's own cleanup has
// already freed it. An owned object holds its value only through the holder once construction is
// over, so a value without a constructed holder is forgotten before pybind11 frees the object.
// Python subclasses inherit both slots.
#include "bindings/bindings.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {

// Undoes PyType_GenericAlloc for an object whose layout was never made, so pybind11's dealloc
// (which reads that layout) must not see it.
void freeBareInstance(PyObject* self) {
  PyTypeObject* const type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  type->tp_free(self);
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);
}

extern "C" PyObject* newInstance(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* const self = type->tp_alloc(type, 0);
  if (!self) return nullptr;  // tp_alloc has set MemoryError
  try {
    reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
  } catch (const std::bad_alloc&) {
    freeBareInstance(self);
    return PyErr_NoMemory();
  }
  return self;
}

}  // namespace

void deallocInstance(PyObject* self) {
  auto* const instance = reinterpret_cast<py::detail::instance*>(self);
  if (instance->owned)
    for (auto& slot : py::detail::values_and_holders(instance))
      if (slot.value_ptr() && !slot.holder_constructed()) slot.value_ptr() = nullptr;
  py::detail::pybind11_object_dealloc(self);
}

void makeInstancesOrMemoryError(py::module_& m) {
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    PyObject* const value = item.second.ptr();
    if (!PyType_Check(value)) continue;
    auto* const type = reinterpret_cast<PyTypeObject*>(value);
    if (type->tp_new == py::detail::pybind11_object_new) type->tp_new = newInstance;
    if (type->tp_dealloc == py::detail::pybind11_object_dealloc) type->tp_dealloc = deallocInstance;
  }
}

}  // namespace morvane::bindings

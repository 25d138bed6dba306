// Registration of each subsystem's Python surface; module.cpp calls these in the module's order.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <new>

#include "autodiff/node_pool.hpp"
#include "bindings/casters.hpp"

namespace morvane::bindings {

// A member function bound as it is receives `self` as a pointer, and pybind11 turns None into a
// null pointer there: Var.sin(None) would crash. Bound through a reference, None matches nothing
// and raises TypeError like any other wrong argument.
template <typename C, typename R, typename... A>
auto byRef(R (C::*method)(A...) const) {
  return [method](const C& self, A... args) -> R { return (self.*method)(args...); };
}
template <typename C, typename R, typename... A>
auto byRef(R (C::*method)(A...)) {
  return [method](C& self, A... args) -> R { return (self.*method)(args...); };
}
template <typename C, typename R, typename... A>
auto byRef(R (C::*method)(A...) const noexcept) {
  return [method](const C& self, A... args) -> R { return (self.*method)(args...); };
}

// Constructors. py::init<Args...> would place the new object in its holder (and register it) after
// the constructor returns, outside the dispatcher's handling of C++ exceptions, so running out of
// memory there would end the process. A factory returning the holder does all of it inside the
// call, where std::bad_alloc becomes MemoryError.
template <typename T, typename... Args>
auto uniqueInit() {
  return pybind11::init([](Args... args) { return std::make_unique<T>(args...); });
}
template <typename T, typename... Args>
auto sharedInit() {
  return pybind11::init([](Args... args) { return std::make_shared<T>(args...); });
}

// For classes whose objects keep others alive (views, optimizers): makes those links visible to
// Python's cycle collector, so that cycles through them are freed.
pybind11::custom_type_setup keptAliveVisibleToCollector();

void bindVar(pybind11::module_& m);
void bindMatrix(pybind11::module_& m);
void bindLayers(pybind11::module_& m);
void bindNetwork(pybind11::module_& m);
void bindOptimizers(pybind11::module_& m);
void bindMatmul(pybind11::module_& m);
void bindLosses(pybind11::module_& m);
void bindOperations(pybind11::module_& m);

// Sets MemoryError for a failed allocation: with the pool's message where the pool failed (what
// was asked for, and what stood in the way), bare where the heap did. The pool's empty chunks go
// back first: the nodes a failed call built were freed into them as the exception unwound, and
// the memory ordinary allocations need must not stay with the pool.
inline void setMemoryError(const std::bad_alloc& failure) noexcept {
  NodePool::releaseFreeChunks();
  if (dynamic_cast<const NodeMemoryError*>(&failure))
    PyErr_SetString(PyExc_MemoryError, failure.what());
  else
    PyErr_NoMemory();
}

// Gives every class registered in `m` so far an object allocation and deallocation that survive
// running out of memory (instance_new.cpp); called once all classes are registered.
void makeInstancesOrMemoryError(pybind11::module_& m);
// pybind11's deallocation, for an object whose construction may have failed part-way.
void deallocInstance(PyObject* self);

// A library loaded at run time gets its thread-local storage on first use in each thread, and
// when memory has run out by then, glibc ends the process. Called when a module is imported, this
// uses that of this module (pybind11's bookkeeping of argument conversions) and of the C++
// runtime (the state of exceptions, first needed to throw std::bad_alloc) while memory is there.
inline void useThreadLocalStorage() {
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  pybind11::detail::loader_life_support conversions;
}

// Routes Python's arithmetic operators on Var straight to native code for Var and float operands;
// called once the Var class and its operator overloads are registered.
void installVarOperatorSlots(pybind11::handle varClass);

}  // namespace morvane::bindings

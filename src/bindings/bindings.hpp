// Registration of each subsystem's Python surface; module.cpp calls these in the module's order.
#pragma once

#include <pybind11/pybind11.h>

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

// Routes Python's arithmetic operators on Var straight to native code for Var and float operands;
// called once the Var class and its operator overloads are registered.
void installVarOperatorSlots(pybind11::handle varClass);

}  // namespace morvane::bindings

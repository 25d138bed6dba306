// Registration of each subsystem's Python surface; module.cpp calls these in the module's order.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::bindings {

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

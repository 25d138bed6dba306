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

}  // namespace morvane::bindings

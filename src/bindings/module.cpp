// The _morvane module. Names appear in the module in the order they are registered here.
#include "bindings/bindings.hpp"

namespace py = pybind11;
using namespace morvane::bindings;

PYBIND11_MODULE(_morvane, m) {
  m.doc() =
      "Morvane is a fully implemented automatic differentiation engine with custom matrices and a "
      "full neural network architecture and training pipeline. It comes with Python bindings "
      "through PyBind11, allowing quick and easy development of networks through Python, backed "
      "by native code for speed and performance.";
  bindVar(m);
  bindMatrix(m);
  bindLayers(m);
  bindNetwork(m);
  bindOptimizers(m);
  bindMatmul(m);
  bindLosses(m);
  bindOperations(m);
}

// The _morvane module. Names appear in the module in the order they are registered here.
#include <exception>
#include <new>

#include "autodiff/node_pool.hpp"
#include "bindings/bindings.hpp"

namespace py = pybind11;
using namespace morvane::bindings;

PYBIND11_MODULE(_morvane, m) {
  m.doc() =
      "Morvane is a fully implemented automatic differentiation engine with custom matrices and a "
      "full neural network architecture and training pipeline. It comes with Python bindings "
      "through PyBind11, allowing quick and easy development of networks through Python, backed "
      "by native code for speed and performance.";
  // When memory runs out part-way through a call, the nodes it built are freed as the exception
  // unwinds, but into the pool's chunks: give those back, so the failed call does not keep memory
  // that ordinary allocations need.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      morvane::NodePool::releaseFreeChunks();
      PyErr_NoMemory();
    }
  });
  bindVar(m);
  bindMatrix(m);
  bindLayers(m);
  bindNetwork(m);
  bindOptimizers(m);
  bindMatmul(m);
  bindLosses(m);
  bindOperations(m);
  makeInstancesOrMemoryError(m);
  useThreadLocalStorage();
}

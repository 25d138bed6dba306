// The _morvane module. Names appear in the module in the order they are registered here.
#include <exception>
#include <new>

#include "bindings/bindings.hpp"

namespace py = pybind11;
using namespace morvane::bindings;

PYBIND11_MODULE(_morvane, m) {
  m.doc() =
      "Morvane is a fully implemented automatic differentiation engine with custom matrices and a "
      "full neural network architecture and training pipeline. It comes with Python bindings "
      "through PyBind11, allowing quick and easy development of networks through Python, backed "
      "by native code for speed and performance.";
  // Converts std::bad_alloc escaping any bound call into MemoryError through setMemoryError; other
  // exceptions leave this translator uncaught and go on to pybind11's remaining translators.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::bad_alloc& failure) {
      setMemoryError(failure);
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
  // Must follow every bind call: it patches only the classes already in the module's dict that
  // still have pybind11's default tp_new and tp_dealloc, so a class bound later keeps the
  // defaults.
  makeInstancesOrMemoryError(m);
  useThreadLocalStorage();
}

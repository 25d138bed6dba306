// Evaluation without a graph: the switch that turns recording off (morvane.no_grad) and a
// network's outputs for many rows of an array, computed a chunk of rows at a time from plain
// numbers, so that memory grows with the output only; and the node pool's memory, given back on
// demand.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>

#include "autodiff/node_pool.hpp"
#include "autodiff/var.hpp"
#include "bindings/bindings.hpp"  // the casters every binding file must share
#include "matrix/values.hpp"
#include "nn/network.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {

using ValueArray = py::array_t<double, py::array::c_style>;

// The rows of `x` (2-D, C order) through the network, `batchSize` at a time. The first chunk is
// evaluated before the output exists, which then has that chunk's width; a network that does not
// fit the input fails there, naming that chunk's shape as a recorded forward pass of it would.
ValueArray predictRows(const NeuralNetwork& network, const ValueArray& x, std::int64_t batchSize) {
  if (x.ndim() != 2)
    throw py::value_error("expected a 2-D array, got " + std::to_string(x.ndim()) + "-D");
  if (batchSize < 1) throw py::value_error("batch_size must be at least 1");
  if (x.shape(0) > std::numeric_limits<int32_t>::max() ||
      x.shape(1) > std::numeric_limits<int32_t>::max())
    throw py::value_error("an array of " + std::to_string(std::max(x.shape(0), x.shape(1))) +
                          " rows or columns is too large for a Matrix");
  const auto rows = static_cast<int32_t>(x.shape(0));
  const auto cols = static_cast<int32_t>(x.shape(1));
  const auto chunkRows = static_cast<int32_t>(std::min<std::int64_t>(batchSize, rows));
  const double* const input = x.data();
  auto chunkAt = [&](int32_t start) {
    const int32_t n = std::min(chunkRows, rows - start);
    const std::size_t offset = static_cast<std::size_t>(start) * static_cast<std::size_t>(cols);
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(cols);
    return network.evaluate(Values(n, cols, std::span(input + offset, count)));
  };
  Values first = chunkAt(0);
  const py::ssize_t width = std::max(first.cols(), 0);
  ValueArray out({static_cast<py::ssize_t>(rows), width});
  double* const output = out.mutable_data();
  auto store = [&](const Values& chunk, int32_t start) {
    const std::span<const double> values = chunk.all();
    std::copy(values.begin(), values.end(),
              output + static_cast<std::size_t>(start) * static_cast<std::size_t>(width));
  };
  store(first, 0);
  for (int32_t start = chunkRows; start < rows; start += chunkRows) {
    // Many rows of a large network take minutes: Ctrl-C is answered between chunks, as it was
    // when the chunks were a Python loop.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    store(chunkAt(start), start);
  }
  return out;
}

}  // namespace

void bindEvaluation(py::module_& m) {
  m.def("recording", &NodePool::recording,
        "Whether operations in this thread record edges to their operands (False inside "
        "morvane.no_grad).");
  m.def("pause_recording", &NodePool::openBlock,
        "Open a block without recording in this thread (morvane.no_grad's entry); blocks nest.");
  m.def("resume_recording", &NodePool::closeBlock,
        "Close one block this thread opened with pause_recording; RuntimeError when it has none.");
  m.def(
      "parent_count", [](const Var& v) { return v.parentCount(); }, py::arg("v"),
      "How many operands v's node has edges to: 0 for a leaf, as is every result computed where "
      "nothing is recorded.");
  m.def("predict_rows", &predictRows, py::arg("network"), py::arg("x").noconvert(),
        py::arg("batch_size"),
        "The network's outputs for every row of a 2-D C-contiguous float64 array, evaluated "
        "batch_size rows at a time without recording a graph.");
  m.def("release_memory", &NodePool::releaseFreeChunks,
        "Give every chunk of the node pool that holds no live node back to the system now; returns "
        "the bytes given back.");
  m.def(
      "pool_memory",
      [] {
        const NodePool::Held held = NodePool::held();
        return std::make_tuple(held.mapped, held.cached);
      },
      "(bytes the node pool has mapped, of them bytes kept empty for later graphs).");
}

}  // namespace morvane::bindings

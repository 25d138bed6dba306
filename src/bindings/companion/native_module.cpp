// morvane._native: what the companion package needs from native code and _morvane does not offer,
// chiefly whole arrays in and out of a Matrix. It works on _morvane's own classes, which it finds
// in pybind11's shared type registry once _morvane is imported, and links the same core library,
// so its Matrix and Var objects live in the same node pool as everything else.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "autodiff/graph_record.hpp"
#include "autodiff/subgraph.hpp"
#include "bindings/bindings.hpp"  // the casters every binding file must share
#include "matrix/matrix.hpp"
#include "nn/activations.hpp"
#include "nn/file_replace.hpp"
#include "nn/layer.hpp"
#include "nn/network.hpp"
#include "train/optimizers.hpp"

namespace py = pybind11;

namespace morvane::bindings {

void bindFunctions(py::module_& m);    // functions.cpp
void bindEvaluation(py::module_& m);   // evaluation.cpp
void bindCustomLayer(py::module_& m);  // custom_layer.cpp

namespace {

// Only exactly float64 in C order: the Python side converts, so nothing is cast silently here.
using ValueArray = py::array_t<double, py::array::c_style>;

int32_t extent(const ValueArray& array, py::ssize_t axis) {
  const py::ssize_t n = array.shape(axis);
  if (n > std::numeric_limits<int32_t>::max())
    throw py::value_error("an array of " + std::to_string(n) +
                          " rows or columns is too large for a Matrix");
  return static_cast<int32_t>(n);
}

void requireTwoDimensions(const ValueArray& array) {
  if (array.ndim() != 2)
    throw py::value_error("expected a 2-D array, got " + std::to_string(array.ndim()) + "-D");
}

std::span<const double> valuesOf(const ValueArray& array) {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

Matrix matrixFromArray(const ValueArray& array) {
  requireTwoDimensions(array);
  const int32_t rows = extent(array, 0), cols = extent(array, 1);
  try {
    return Matrix::fromValues(rows, cols, valuesOf(array));
  } catch (const std::bad_alloc&) {
    // A bare MemoryError would not say that it was the nodes, nor how many, that did not fit.
    PyErr_SetString(PyExc_MemoryError,
                    ("no memory for the " + std::to_string(array.size()) + " nodes of a " +
                     std::to_string(rows) + " x " + std::to_string(cols) + " Matrix")
                        .c_str());
    throw py::error_already_set();
  }
}

void setMatrixValues(Matrix& matrix, const ValueArray& array) {
  requireTwoDimensions(array);
  if (array.shape(0) != matrix.rows() || array.shape(1) != matrix.cols())
    throw py::value_error("an array of shape (" + std::to_string(array.shape(0)) + ", " +
                          std::to_string(array.shape(1)) + ") cannot fill a " +
                          std::to_string(matrix.rows()) + " x " + std::to_string(matrix.cols()) +
                          " matrix");
  matrix.setValues(valuesOf(array));
}

void setMatrixGrads(Matrix& matrix, const ValueArray& array) {
  requireTwoDimensions(array);
  if (array.shape(0) != matrix.rows() || array.shape(1) != matrix.cols())
    throw py::value_error("gradients of shape (" + std::to_string(array.shape(0)) + ", " +
                          std::to_string(array.shape(1)) + ") do not fit a " +
                          std::to_string(matrix.rows()) + " x " + std::to_string(matrix.cols()) +
                          " matrix");
  matrix.setGrads(valuesOf(array));
}

// A new (rows, cols) float64 array of the values or the gradients. A matrix without rows may carry
// any column count, even a negative one; its array has no columns then.
ValueArray matrixToArray(const Matrix& matrix, bool grad) {
  const py::ssize_t rows = matrix.rows();
  const py::ssize_t cols = rows > 0 ? matrix.cols() : std::max<py::ssize_t>(matrix.cols(), 0);
  ValueArray out({rows, cols});
  const std::span<double> slots(out.mutable_data(), static_cast<std::size_t>(out.size()));
  if (grad)
    matrix.copyGradsTo(slots);
  else
    matrix.copyValuesTo(slots);
  return out;
}

double activationAlpha(const std::shared_ptr<Layer>& layer) {
  if (const auto* leaky = dynamic_cast<const LeakyReLU*>(layer.get())) return leaky->alpha();
  if (const auto* elu = dynamic_cast<const ELU*>(layer.get())) return elu->alpha();
  throw py::type_error("only LeakyReLU and ELU layers have an alpha, not " + layer->name());
}

// (nodes, edges, starts, node count, addresses, owners) as tuples and lists: node (value, grad,
// operation, constant or None, pending, parent count), edge (child, parent, local derivative),
// then per node its address (which tells living nodes apart) and its owner count.
using NodeTuple =
    std::tuple<double, double, std::string_view, std::optional<double>, int32_t, std::uint32_t>;
using EdgeTuple = std::tuple<std::uint32_t, std::uint32_t, double>;
using GraphTuple = std::tuple<std::vector<NodeTuple>, std::vector<EdgeTuple>, std::size_t,
                              std::size_t, std::vector<std::uintptr_t>, std::vector<std::uint32_t>>;
GraphTuple graphAsTuples(std::span<const Var> starts, std::size_t maxNodes) {
  const RecordedGraph graph = recordGraph(starts, maxNodes);
  std::vector<NodeTuple> nodes;
  std::vector<std::uintptr_t> addresses;
  std::vector<std::uint32_t> owners;
  nodes.reserve(graph.nodes.size());
  addresses.reserve(graph.nodes.size());
  owners.reserve(graph.nodes.size());
  for (const RecordedNode& n : graph.nodes) {
    nodes.emplace_back(n.value, n.gradient, opName(n.op),
                       n.hasConstant ? std::optional(n.constant) : std::nullopt, n.pending,
                       n.parents);
    addresses.push_back(n.address);
    owners.push_back(n.owners);
  }
  std::vector<EdgeTuple> edges;
  edges.reserve(graph.edges.size());
  for (const RecordedEdge& e : graph.edges) edges.emplace_back(e.child, e.parent, e.localGrad);
  return {std::move(nodes), std::move(edges),     graph.starts,
          graph.nodeCount,  std::move(addresses), std::move(owners)};
}

std::vector<Var> elementsOf(const Matrix& matrix) {
  std::vector<Var> elements;
  for (int32_t i = 0; i < matrix.rows(); ++i)
    for (const Var& v : matrix.row(i)) elements.push_back(v);
  return elements;
}

}  // namespace

void bindAdaptiveOptimizers(py::module_& m);  // optimizers.cpp
void bindRecordedNetwork(py::module_& m);     // recorded_network.cpp

}  // namespace morvane::bindings

PYBIND11_MODULE(_native, m) {
  using namespace morvane;
  using namespace morvane::bindings;
  // Registers Matrix, Layer, NeuralNetwork and the optimizers this module takes and returns.
  py::module_::import("_morvane");
  m.doc() = "Native helpers of the morvane package; use the functions of morvane instead.";
  useThreadLocalStorage();
  // A file that cannot be replaced is an OSError, as for any file in Python: OSError(errno,
  // message) becomes the subclass of that errno (FileNotFoundError, PermissionError, ...).
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const FileReplaceError& failure) {
      if (failure.error() == 0)
        PyErr_SetString(PyExc_OSError, failure.what());
      else
        PyErr_SetObject(PyExc_OSError, py::make_tuple(failure.error(), failure.what()).ptr());
    }
  });

  bindFunctions(m);
  bindEvaluation(m);
  bindRecordedNetwork(m);
  bindCustomLayer(m);
  m.def("matrix_from_array", &matrixFromArray, py::arg("array").noconvert(),
        "A Matrix of fresh leaves holding a 2-D C-contiguous float64 array.");
  m.def("matrix_to_array", &matrixToArray, py::arg("matrix"), py::arg("grad") = false,
        "The values (or, with grad, the gradients) of a Matrix as a new float64 array.");
  m.def("set_matrix_values", &setMatrixValues, py::arg("matrix"), py::arg("array").noconvert(),
        "Write a float64 array of the matrix's shape into its existing nodes.");
  m.def("set_matrix_grads", &setMatrixGrads, py::arg("matrix"), py::arg("array").noconvert(),
        "Write a float64 array of the matrix's shape into its nodes' gradients, as a backward "
        "pass leaves them.");
  m.def("activation_alpha", &activationAlpha, py::arg("layer").none(false),
        "The exact alpha of a LeakyReLU or ELU layer.");
  m.def(
      "backward", [](const Var& output, double seed) { backwardThroughAll(output, seed); },
      py::arg("output"), py::arg("seed"),
      "Back-propagate from output, seeded with seed, through every node below it, counting only "
      "the consumers inside that graph.");
  m.def(
      "check_backward", [](const Var& output) { checkBackwardThroughAll(output); },
      py::arg("output"),
      "Raise what backward(output, seed) would raise before its pass; changes nothing.");
  m.def(
      "blocked",
      [](const Var& output, std::size_t limit) {
        Subgraph::Blocked b = Subgraph(output).blocked(limit);
        return py::make_tuple(std::move(b.nodes), b.blockedCount, b.unexpanded, b.consumed);
      },
      py::arg("output"), py::arg("limit"),
      "(first limit blocking nodes, blocking count, nodes output.backward() would not expand, "
      "nodes already traversed) for the graph below output as it is now.");
  m.def(
      "graph",
      [](const Var& start, std::size_t max_nodes) {
        return graphAsTuples(std::span<const Var>(&start, 1), max_nodes);
      },
      py::arg("start"), py::arg("max_nodes"),
      "(nodes, edges, starts, node count, addresses, owners) of the graph below start, the first "
      "max_nodes nodes.");
  m.def(
      "graph",
      [](const Matrix& start, std::size_t max_nodes) {
        return graphAsTuples(elementsOf(start), max_nodes);
      },
      py::arg("start"), py::arg("max_nodes"),
      "(nodes, edges, starts, node count, addresses, owners) of the graph below every element of "
      "start, row by row.");
  m.def(
      "node_address", [](const Var& v) { return v.address(); }, py::arg("v"),
      "The address of v's node, as graph() gives it: unique among living nodes.");
  m.def(
      "node_addresses",
      [](const Matrix& m) {
        std::vector<std::uintptr_t> addresses;
        for (const Var& v : elementsOf(m)) addresses.push_back(v.address());
        return addresses;
      },
      py::arg("m"), "The addresses of m's nodes, row by row.");
  m.def(
      "learning_rate", [](const Optimizer& optimizer) { return optimizer.learningRate(); },
      py::arg("optimizer"), "The optimizer's current learning rate.");
  m.def(
      "set_learning_rate",
      [](Optimizer& optimizer, double learning_rate) { optimizer.setLearningRate(learning_rate); },
      py::arg("optimizer"), py::arg("learning_rate"),
      "Change the learning rate used by later steps; momentum is kept.");
  m.def(
      "optimizes",
      [](const Optimizer& optimizer, const NeuralNetwork& network) {
        return &optimizer.model() == &network;
      },
      py::arg("optimizer"), py::arg("network"), "Whether the optimizer steps this very network.");
  // The write touches no Python object and may wait long (a slow or full disk, a network file), so
  // other threads run meanwhile; the arguments are copied out of their bytes objects before.
  m.def(
      "replace_file_contents",
      [](const py::bytes& path, const py::bytes& data) {
        const std::string target = path, bytes = data;
        py::gil_scoped_release unlocked;
        replaceFileContents(target, bytes);
      },
      py::arg("path"), py::arg("data"),
      "Make `data` the whole content of the file at `path` in one step, as "
      "NeuralNetwork.saveWeights does; OSError when it cannot.");
  bindAdaptiveOptimizers(m);
}

// A network's graph recorded once for one batch shape and re-run in place by every later step
// (train/recorded_network.hpp); morvane.recorded_step drives it.
#include "train/recorded_network.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "bindings/bindings.hpp"  // the casters every binding file must share
#include "train/dense_kernels.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {

using ValueArray = py::array_t<double, py::array::c_style>;

std::span<const double> inputValues(const ValueArray& x) {
  if (x.ndim() != 2)
    throw py::value_error("expected a 2-D array, got " + std::to_string(x.ndim()) + "-D");
  return {x.data(), static_cast<std::size_t>(x.size())};
}

int32_t extent(const ValueArray& x, py::ssize_t axis) {
  if (x.shape(axis) > std::numeric_limits<int32_t>::max())
    throw py::value_error("an array of " + std::to_string(x.shape(axis)) +
                          " rows or columns is too large for a Matrix");
  return static_cast<int32_t>(x.shape(axis));
}

const char* outcomeName(RecordedNetwork::Backward outcome) {
  switch (outcome) {
    case RecordedNetwork::Backward::Done:
      return "done";
    case RecordedNetwork::Backward::Refused:
      return "refused";
    case RecordedNetwork::Backward::OrderChanged:
      return "order changed";
  }
  return "refused";
}

}  // namespace

void bindRecordedNetwork(py::module_& m) {
  py::class_<RecordedNetwork>(m, "RecordedNetwork",
                              "A network's graph for one batch shape, recorded once and re-run in "
                              "place; see morvane.recorded_step.")
      .def(py::init([](const NeuralNetwork& network, const ValueArray& x, bool dense) {
             const std::span<const double> values = inputValues(x);
             return std::make_unique<RecordedNetwork>(network, extent(x, 0), extent(x, 1), values,
                                                      dense);
           }),
           py::arg("network"), py::arg("x").noconvert(), py::arg("dense") = true,
           "Records network.forward() on leaves holding x (2-D, float64, C order). With dense, "
           "a graph the dense loops can re-run is re-run by them.")
      .def_static("supports", &RecordedNetwork::supports, py::arg("network"),
                  "Whether every layer's graph can be re-run.")
      .def_property_readonly("rows", &RecordedNetwork::rows)
      .def_property_readonly("cols", &RecordedNetwork::cols)
      .def_property_readonly("captured", &RecordedNetwork::captured,
                             "Whether later steps can re-run the graph.")
      .def_property_readonly("dense", &RecordedNetwork::dense,
                             "Whether later steps re-run it as dense loops over arrays.")
      .def_static(
          "use_kernels",
          [](const std::string& path) {
            dense::Path chosen;
            if (path == "best")
              chosen = dense::Path::Best;
            else if (path == "portable")
              chosen = dense::Path::Portable;
            else if (path == "avx2")
              chosen = dense::Path::Avx2;
            else
              throw py::value_error("kernels are 'best', 'portable' or 'avx2', not '" + path + "'");
            return dense::usePath(chosen);
          },
          py::arg("path"),
          "Selects the dense loops' instruction set ('best', 'portable' or 'avx2') for every "
          "later step; False, changing nothing, where this processor lacks it. Every path gives "
          "the same bits.")
      .def("predictions", &RecordedNetwork::predictions,
           "The recorded predictions, sharing the graph's nodes.")
      .def("capture", &RecordedNetwork::capture, py::arg("loss"), py::arg("seed") = 1.0,
           "The first step's backward pass from loss, seeded with seed, keeping its order. False "
           "when it did not run: the caller runs the ordinary pass.")
      .def("matches", &RecordedNetwork::matches, py::arg("network"),
           "Whether the network still has the recorded layers and parameter nodes.")
      .def(
          "forward",
          [](RecordedNetwork& recorded, const NeuralNetwork& network,
             const ValueArray& x) -> std::optional<Matrix> {
            if (x.ndim() == 2 && (x.shape(0) != recorded.rows() || x.shape(1) != recorded.cols()))
              throw py::value_error("x has shape (" + std::to_string(x.shape(0)) + ", " +
                                    std::to_string(x.shape(1)) + "), the graph was recorded for (" +
                                    std::to_string(recorded.rows()) + ", " +
                                    std::to_string(recorded.cols()) + ")");
            return recorded.forward(network, inputValues(x));
          },
          py::arg("network"), py::arg("x").noconvert(),
          "Re-runs the forward pass on x; fresh leaves holding the predictions, or None (the graph "
          "released) when the network no longer matches it.")
      .def(
          "backward",
          [](RecordedNetwork& recorded, const Var& loss, const Matrix& leaves, double seed) {
            return std::string(outcomeName(recorded.backward(loss, leaves, seed)));
          },
          py::arg("loss"), py::arg("leaves"), py::arg("seed") = 1.0,
          "The backward pass from loss, seeded with seed, recorded on the leaves forward() "
          "returned: 'done', "
          "'refused' (nothing ran) or 'order changed' (only the loss's part ran).")
      .def("optimize_dense", &RecordedNetwork::optimizeDense, py::arg("optimizer"),
           py::arg("descend"),
           "After a dense re-run's backward: with descend, the gradient-descent step, then "
           "resetGrad(), along the parameters in place. False, having done nothing, unless the "
           "graph is re-run dense for the optimizer's network (and, with descend, the optimizer "
           "is a GradientDescentOptimizer).")
      .def("release", &RecordedNetwork::release, "Releases the graph.");
}

}  // namespace morvane::bindings

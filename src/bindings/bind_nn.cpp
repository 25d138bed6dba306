/*
 * Exposes the layer classes and NeuralNetwork to Python and guards their inputs. Layer is
 * registered first, since every concrete layer names it as its base and is held by shared_ptr. The
 * seven activations are bound through one template that gives each a constructor and a forward.
 * NeuralNetwork.forward takes a NetworkInput instead of a Matrix, so its custom caster can turn a
 * wrong argument into one short TypeError. makeNetwork and addLayer's none(false) keep None out of
 * the layer list on both ways in.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bindings/bindings.hpp"  // first: the casters every binding file must share
#include "nn/activations.hpp"
#include "nn/linear.hpp"
#include "nn/network.hpp"

namespace py = pybind11;

namespace morvane::bindings {

// The input of NeuralNetwork.forward. Its caster refuses anything but a Matrix in one line: the
// generic refusal repeats the argument's repr, which for a data array is the whole array.
struct NetworkInput {
  // Stays null until load succeeds, and load returns true only after setting it, so forward can
  // dereference it without a check.
  const Matrix* matrix = nullptr;
};

}  // namespace morvane::bindings

namespace pybind11::detail {

template <>
struct type_caster<morvane::bindings::NetworkInput> {
  // The descriptive name is the Matrix caster's, so signatures and error texts show Matrix and not
  // this wrapper.
  PYBIND11_TYPE_CASTER(morvane::bindings::NetworkInput, make_caster<morvane::Matrix>::name);

  bool load(handle src, bool convert) {
    // None loads as a null Matrix, which no reference may take: refused below with the rest.
    if (!src.is_none() && matrix.load(src, convert)) {
      // The pointer refers to the Matrix inside the Python argument, so it stays valid for the
      // call that received it.
      value.matrix = &cast_op<const morvane::Matrix&>(matrix);
      return true;
    }
    // On pybind11's first pass, the one without conversion, the caster only declines. The error is
    // raised on the conversion pass, so this caster never throws while overloads are still being
    // tried.
    if (!convert) return false;
    // The Python type's own name is reported, and never the object's repr, so passing a large
    // array still gives a one-line message.
    const std::string kind = Py_TYPE(src.ptr())->tp_name;
    // For example, passing a list raises "forward(): input must be a Matrix, not list;
    // morvane.to_matrix(x) makes one of an array", while None only gets "not NoneType".
    const bool data = kind == "numpy.ndarray" || kind == "list" || kind == "tuple";
    throw type_error("forward(): input must be a Matrix, not " + kind +
                     (data ? "; morvane.to_matrix(x) makes one of an array" : ""));
  }

 private:
  // Holds the loaded Matrix that value.matrix points at, so the pointer stays valid as long as
  // this caster does.
  make_caster<morvane::Matrix> matrix;
};

}  // namespace pybind11::detail

namespace morvane::bindings {

namespace {

// The seven activation layers share one shape: a constructor (with `alpha` for two of them) and
// forward, which runs the layer's own native forward.
template <typename Activation, typename Init, typename... Alpha>
void bindActivation(py::module_& m, const char* name, Init init, const char* initDoc,
                    const char* forwardDoc, Alpha... alpha) {
  // alpha expands to nothing for five layers and to py::arg("alpha") for LeakyReLU and ELU. The
  // forward lambda takes the concrete type, so each class shows its own forward.
  py::class_<Activation, Layer, std::shared_ptr<Activation>>(m, name)
      .def(std::move(init), alpha..., initDoc)
      .def(
          "forward", [](Activation& layer, const Matrix& input) { return layer.forward(input); },
          py::arg("input"), forwardDoc);
}

// A list entry that is None matches no layer; pybind11's list conversion would let it through.
std::unique_ptr<NeuralNetwork> makeNetwork(NeuralNetwork::LayerList layers) {
  // Each entry is checked before the network is built, so a bad list creates no network.
  for (const auto& layer : layers)
    if (!layer)
      throw py::type_error(
          "__init__(): incompatible constructor arguments: every entry of layers must be a "
          "Layer, not None");
  return std::make_unique<NeuralNetwork>(std::move(layers));
}

}  // namespace

// Layer must be registered before Linear and the activations, because each of them names it as a
// base.
void bindLayers(py::module_& m) {
  py::class_<Layer, std::shared_ptr<Layer>>(
      m, "Layer", "\nBase class for all layers that can be added to a Neural Network.\n")
      .def_property_readonly("name", byRef(&Layer::name), "Name of the current layer.")
      .def_property_readonly("trainable", byRef(&Layer::trainable),
                             "Is the current layer trainable.");

  // The W and b getters return references through def_property_readonly, which pybind11 binds with
  // reference_internal. Python then changes the layer's own matrices and keeps the layer alive
  // while it holds them.
  py::class_<Linear, Layer, std::shared_ptr<Linear>>(
      m, "Linear", "\nFully-connected Linear layer that can be added to a Neural Network.\n")
      .def(sharedInit<Linear, int32_t, int32_t, const std::string&>(), py::arg("in_dim"),
           py::arg("out_dim"), py::arg("init") = "he",
           "Intitialize the weight matrix and bias vector of the current Linear layer with an "
           "initialization method for use in a Neural Network.")
      .def(
          "forward", [](Layer& layer, const Matrix& input) { return layer.forward(input); },
          py::arg("input"), "Perform a single forward pass through the current Linear layer.")
      .def(
          "optimizeWeights",
          [](Layer& layer, double learning_rate) { layer.optimizeWeights(learning_rate); },
          py::arg("learning_rate"),
          "Once gardients have been accumulated from a loss function and backpropagation, "
          "optimize the weights by moving in the direction of the negative gradient.")
      .def(
          "resetGrad", [](Layer& layer) { layer.resetGrad(); },
          "Set all gradients in the weight matrix and bias vector to 0.0 and clear any parent "
          "node references.")
      .def_property_readonly(
          "W", [](Linear& layer) -> Matrix& { return layer.W; }, "Weight matrix.")
      .def_property_readonly("b", [](Linear& layer) -> Matrix& { return layer.b; }, "Bias vector.");

  bindActivation<ReLU>(m, "ReLU", sharedInit<ReLU>(),
                       "Initialize the ReLU activation function for use in a Neural Network.",
                       "Perform a single forward pass through the ReLU activation function.");
  // alpha is bound without a default here, so Python callers of LeakyReLU and ELU must pass it.
  bindActivation<LeakyReLU>(
      m, "LeakyReLU", sharedInit<LeakyReLU, double>(),
      "Initialize the Leaky ReLU activation function for use in a Neural Network.",
      "Perform a single forward pass through the Leaky ReLU activation function.",
      py::arg("alpha"));
  bindActivation<Sigmoid>(m, "Sigmoid", sharedInit<Sigmoid>(),
                          "Initialize the Sigmoid activation function for use in a Neural Network.",
                          "Perform a single forward pass through the Sigmoid activation function.");
  bindActivation<Tanh>(m, "Tanh", sharedInit<Tanh>(),
                       "Initialize the Tanh activation function for use in a Neural Network.",
                       "Perform a single forward pass through the Tanh activation function.");
  bindActivation<SiLU>(m, "SiLU", sharedInit<SiLU>(),
                       "Initialize the SiLU activation function for use in a Neural Network.",
                       "Perform a single forward pass through the SiLU activation function.");
  bindActivation<ELU>(m, "ELU", sharedInit<ELU, double>(),
                      "Initialize the ELU activation function for use in a Neural Network.",
                      "Perform a single forward pass through the ELU activation function.",
                      py::arg("alpha"));
  bindActivation<Softmax>(m, "Softmax", sharedInit<Softmax>(),
                          "Initialize the Softmax activation function for use in a Neural Network.",
                          "Perform a single forward pass through the Softmax activation function.");
}

void bindNetwork(py::module_& m) {
  // NeuralNetwork keeps pybind11's default unique_ptr holder, which matches the unique_ptr that
  // makeNetwork returns.
  py::class_<NeuralNetwork>(m, "NeuralNetwork",
                            "\nA simple feed-forward neural network built from Matrix layers.\n")
      .def(py::init(&makeNetwork), py::arg("layers"),
           "Initialize the Neural Network with a list of Layers.")
      .def("getLayers", byRef(&NeuralNetwork::getLayers))
      .def_property_readonly("layers", byRef(&NeuralNetwork::getLayers),
                             "Neural network layers to use in the forward pass and to optimize.")
      .def("addLayer", byRef(&NeuralNetwork::addLayer), py::arg("layer").none(false),
           "Add a layer to the end of the Neural Network.")
      .def(
          "forward",
          [](const NeuralNetwork& network, const NetworkInput& input) {
            // input.matrix is never null here, because the caster either sets it or throws.
            return network.forward(*input.matrix);
          },
          py::arg("input"),
          "Perform a forward pass through the entire Neural Network, through each Layer.")
      .def("getNetworkArchitecture", byRef(&NeuralNetwork::getNetworkArchitecture),
           "Get the full architecture of the Neural Network with each Layer specified.")
      .def("saveWeights", byRef(&NeuralNetwork::saveWeights), py::arg("path"),
           "Save the weight matrices and bias vectors of every Linear layer in the Neural Network "
           "to a .bin file.")
      .def("loadWeights", byRef(&NeuralNetwork::loadWeights), py::arg("path"),
           "Load the weight matrices and bias vectors of every Linear layer into the Neural "
           "Network from a .bin file.")
      .def("__repr__", byRef(&NeuralNetwork::toString));
}

}  // namespace morvane::bindings

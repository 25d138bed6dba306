/*
 * A NeuralNetwork runs its shared layers in list order. forward() takes the recorded path through
 * each layer's forward() only while NodePool is recording; otherwise it converts the input to
 * Values, chains each layer's evaluate(), and turns the result back into fresh leaves. The
 * constructor and addLayer() both reject null entries.
 */
#include "nn/network.hpp"

#include <stdexcept>
#include <utility>

#include "autodiff/node_pool.hpp"

namespace morvane {

namespace {
void requireLayer(const std::shared_ptr<Layer>& layer) {
  if (!layer) throw std::invalid_argument("a network entry must be a layer");
}
}  // namespace

NeuralNetwork::NeuralNetwork(LayerList layers) : layers_(std::move(layers)) {
  for (const auto& layer : layers_) requireLayer(layer);
}

void NeuralNetwork::addLayer(std::shared_ptr<Layer> layer) {
  requireLayer(layer);
  layers_.push_back(std::move(layer));
}

Matrix NeuralNetwork::forward(Matrix input) const {
  // With recording off, building graph nodes would gain nothing, and evaluate() yields the same
  // numbers without them.
  if (!NodePool::recording()) return evaluate(Values::of(input)).toMatrix();
  Matrix current = std::move(input);
  for (const auto& layer : layers_) current = layer->forward(current);
  return current;
}

Values NeuralNetwork::evaluate(Values input) const {
  for (const auto& layer : layers_) input = layer->evaluate(std::move(input));
  return input;
}

std::string NeuralNetwork::getNetworkArchitecture() const {
  // An empty network prints "[]"; otherwise every name, the last included, ends with a newline.
  if (layers_.empty()) return "[]";
  std::string text;
  for (const auto& layer : layers_) text += layer->name() + "\n";
  return text;
}

std::string NeuralNetwork::toString() const {
  return "NeuralNetwork =\n" + getNetworkArchitecture();
}

}  // namespace morvane

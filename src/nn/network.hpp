// NeuralNetwork: runs its layers in order. It holds no parameters of its own; the Linear layers it
// shares carry them. Layers can be appended but never removed or reordered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nn/layer.hpp"

namespace morvane {

class NeuralNetwork {
 public:
  using LayerList = std::vector<std::shared_ptr<Layer>>;

  // Every entry must hold a layer: throws std::invalid_argument for an empty handle.
  explicit NeuralNetwork(LayerList layers);

  const LayerList& layers() const noexcept { return layers_; }
  LayerList getLayers() const { return layers_; }
  void addLayer(std::shared_ptr<Layer> layer);

  // While the node pool records no edges, forward() evaluates plain numbers (evaluate()) and
  // returns leaves holding the same values.
  Matrix forward(Matrix input) const;
  Values evaluate(Values input) const;
  std::string getNetworkArchitecture() const;  // one name per line, or "[]" when empty
  std::string toString() const;                // "NeuralNetwork =\n" + the architecture

  // The weights file (weights_file.cpp): W then b of every Linear entry, little-endian.
  void saveWeights(const std::string& path) const;
  void loadWeights(const std::string& path);

 private:
  LayerList layers_;
};

}  // namespace morvane

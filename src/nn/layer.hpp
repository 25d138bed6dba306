// Layer: one stage of a NeuralNetwork. Layers are shared: the object that made one, every network
// that lists it and every list handed out hold the same object.
#pragma once

#include <string>

#include "matrix/matrix.hpp"
#include "matrix/values.hpp"

namespace morvane {

class Layer {
 public:
  virtual ~Layer() = default;
  virtual Matrix forward(const Matrix& input) = 0;
  // The values forward() would give, to the bit, from plain numbers and without a graph.
  virtual Values evaluate(Values input) const = 0;
  virtual void optimizeWeights(double /*learning_rate*/) {}
  virtual void resetGrad() {}

  const std::string& name() const noexcept { return name_; }
  bool trainable() const noexcept { return trainable_; }

 protected:
  Layer(std::string name, bool trainable) : name_(std::move(name)), trainable_(trainable) {}

 private:
  std::string name_;
  bool trainable_;
};

}  // namespace morvane

// CustomLayer: a layer whose forward() a subclass defines elsewhere (the companion runs a method
// written in Python) and whose parameters are handed to it by name. Optimizers step them as they
// step Linear's W and b; nothing else about the layer is known here.
#pragma once

#include <deque>
#include <string>

#include "nn/layer.hpp"

namespace morvane {

class CustomLayer : public Layer {
 public:
  struct Parameter {
    std::string name;
    Matrix values;
  };

  explicit CustomLayer(std::string name) : Layer(std::move(name), true) {}

  // forward() with recording paused in this thread: every node it makes is a leaf, and the values
  // are those of a recorded forward pass, as for every other layer.
  Values evaluate(Values input) const override;
  void optimizeWeights(double learning_rate) override;  // val -= learning_rate * grad
  void resetGrad() override;

  // Appends a parameter holding `values`' nodes (the same nodes, not copies). Throws
  // std::invalid_argument for a name already taken, empty, or holding a '.' (state dict keys are
  // "<position>.<name>").
  Matrix& addParameter(std::string name, Matrix values);
  // The parameters in the order they were added. A deque: optimizers keep pointers to the matrices
  // across later additions.
  const std::deque<Parameter>& parameters() const noexcept { return parameters_; }
  std::deque<Parameter>& parameters() noexcept { return parameters_; }

 private:
  std::deque<Parameter> parameters_;
};

}  // namespace morvane

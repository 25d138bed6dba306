// Optimizers move every parameter of a network against the gradient that backward() left in it.
// A step never clears gradients; resetGrad() does, and also cuts the parameters' parent links.
#pragma once

#include <vector>

#include "nn/linear.hpp"
#include "nn/network.hpp"

namespace morvane {

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual void optimize() = 0;
  // resetGrad of every trainable layer in the network's current layer list.
  void resetGrad();

  // A schedule may change the rate between steps. No optimizer folds the rate into its state (SGD's
  // velocity sums raw gradients), so momentum carries over unchanged.
  double learningRate() const noexcept { return learning_rate_; }
  void setLearningRate(double learning_rate) noexcept { learning_rate_ = learning_rate; }
  const NeuralNetwork& model() const noexcept { return *model_; }

 protected:
  // The network is not owned: whoever builds the optimizer keeps `model` alive at least as long.
  Optimizer(double learning_rate, NeuralNetwork& model)
      : learning_rate_(learning_rate), model_(&model) {}

  double learning_rate_;
  NeuralNetwork* model_;
};

// Hands the step to each trainable layer: val -= learning_rate * grad.
class GradientDescentOptimizer : public Optimizer {
 public:
  GradientDescentOptimizer(double learning_rate, NeuralNetwork& model)
      : Optimizer(learning_rate, model) {}
  void optimize() override;
};

// Per parameter: g = grad (+ weight_decay * val for weights only); with momentum,
// v = momentum * v + g and g = v; then val -= g * learning_rate.
// The Linear layers and their velocities are fixed at the first step.
class SGDOptimizer : public Optimizer {
 public:
  SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum = 0.0,
               double weight_decay = 0.0)
      : Optimizer(learning_rate, model), momentum_(momentum), weight_decay_(weight_decay) {}
  void optimize() override;

 private:
  struct LayerVelocity {
    std::vector<double> weightVelocity;  // W's shape, row-major
    std::vector<double> biasVelocity;    // b's shape, row-major
  };

  void initialize();
  void step(Matrix& params, std::vector<double>& velocity, double weight_decay) const;

  double momentum_;
  double weight_decay_;
  bool initialized_ = false;
  std::vector<Linear*> linearLayers_;  // kept alive by the network, which never drops a layer
  std::vector<LayerVelocity> velocities_;
};

}  // namespace morvane

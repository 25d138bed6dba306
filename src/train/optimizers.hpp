// Optimizers move every parameter of a network against the gradient that backward() left in it.
// A step never clears gradients; resetGrad() does, and also cuts the parameters' parent links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nn/custom_layer.hpp"
#include "nn/linear.hpp"
#include "nn/network.hpp"

namespace morvane {

// What an optimizer carries from one step to the next, so that it can be saved and restored.
struct OptimizerState {
  struct Parameter {
    std::size_t position;  // of its layer in the network's layer list, the first one
    std::string name;      // "weight" (W) or "bias" (b) of a Linear layer, or a CustomLayer's own
    bool linear;           // a Linear layer's W or b, which the state keeps transposed or flat
    bool bias;             // a Linear layer's b, which SGDOptimizer never decays
    int32_t rows;
    int32_t cols;
    std::vector<std::vector<double>> buffers;  // one per name, rows * cols values, row-major
  };
  std::optional<std::int64_t> step;  // steps taken, kept by optimizers whose update depends on it
  std::vector<std::string> names;    // the buffers every parameter carries
  // W then b of each Linear layer, and each CustomLayer's parameters in the order it declared
  // them, in the network's order; a layer listed twice has one entry.
  std::vector<Parameter> parameters;
};

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual void optimize() = 0;
  // resetGrad of every trainable layer in the network's current layer list.
  void resetGrad();

  // A schedule may change the rate between steps. No optimizer folds the rate into its state (SGD's
  // velocity sums raw gradients, Adam's moments average raw gradients), so it carries over.
  double learningRate() const noexcept { return learning_rate_; }
  void setLearningRate(double learning_rate) noexcept { learning_rate_ = learning_rate; }
  const NeuralNetwork& model() const noexcept { return *model_; }

  // The state is laid out as state() gives it; loadState takes exactly that layout (same names,
  // parameters and sizes, a step where state() has one) or throws std::invalid_argument before
  // anything changes. This base carries nothing.
  virtual OptimizerState state() const { return {}; }
  virtual void loadState(const OptimizerState& state);

 protected:
  // The network is not owned: whoever builds the optimizer keeps `model` alive at least as long.
  Optimizer(double learning_rate, NeuralNetwork& model)
      : learning_rate_(learning_rate), model_(&model) {}

  double learning_rate_;
  NeuralNetwork* model_;
};

// Hands the step to each trainable layer: val -= learning_rate * grad. A layer listed twice takes
// one step: its gradient already sums both uses.
class GradientDescentOptimizer : public Optimizer {
 public:
  GradientDescentOptimizer(double learning_rate, NeuralNetwork& model)
      : Optimizer(learning_rate, model) {}
  void optimize() override;
};

// An optimizer with buffers of its own per parameter. The parameters are the W and b of every
// Linear layer and the parameters of every CustomLayer in the network's list when the first step
// (or the first loadState) happens, each layer once, at its first position, however often it is
// listed; a layer added later is not stepped. Before that, state() shows zero buffers for the
// network as it is, which is what the first step starts from.
class BufferedOptimizer : public Optimizer {
 public:
  OptimizerState state() const override;
  void loadState(const OptimizerState& state) override;

 protected:
  BufferedOptimizer(double learning_rate, NeuralNetwork& model, std::vector<std::string> names)
      : Optimizer(learning_rate, model), names_(std::move(names)) {}

  struct Parameter {
    std::size_t position;
    std::string name;
    bool linear;
    bool bias;
    Matrix* values;  // kept alive by the network, which never drops a layer
    std::vector<std::vector<double>> buffers;  // in the order of names_, row-major
  };

  std::vector<Parameter>& parameters();
  // Checks and writes the buffers of `state`, ignoring its step; all or nothing.
  void loadBuffers(const OptimizerState& state);

  // f(element, its row-major index), for every element of `m`.
  template <typename F>
  static void forEachElement(Matrix& m, F f) {
    std::size_t k = 0;
    for (int32_t r = 0; r < m.rows(); ++r)
      for (Var& element : m.row(r)) f(element, k++);
  }

 private:
  std::vector<Parameter> collect() const;

  std::vector<std::string> names_;
  bool fixed_ = false;
  std::vector<Parameter> parameters_;
};

// Per parameter: g = grad (+ weight_decay * val, except for a Linear layer's b); with momentum,
// v = momentum * v + g and g = v; then val -= g * learning_rate. The velocity v is the buffer
// "momentum_buffer", kept only with momentum.
class SGDOptimizer : public BufferedOptimizer {
 public:
  SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum = 0.0,
               double weight_decay = 0.0);
  void optimize() override;
  double momentum() const noexcept { return momentum_; }
  double weightDecay() const noexcept { return weight_decay_; }

 private:
  double momentum_;
  double weight_decay_;
};

}  // namespace morvane

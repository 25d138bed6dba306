// Optimizers that scale each parameter's step by a running average of its squared gradients.
// Unlike SGDOptimizer they decay biases as well as weights, as the usual formulation does. Every
// argument is checked at construction: std::invalid_argument names the one that is out of range.
#pragma once

#include <cstdint>

#include "train/optimizers.hpp"

namespace morvane {

// Buffers "exp_avg" (m) and "exp_avg_sq" (v), and a step count t shared by all parameters.
class Adam : public BufferedOptimizer {
 public:
  // The most steps an Adam counts: every count up to it is exact as the double the bias
  // corrections take, and it is far beyond any run (a step a nanosecond for 104 days).
  static constexpr std::int64_t kMostSteps = std::int64_t{1} << 53;

  Adam(NeuralNetwork& model, double learning_rate = 1e-3, double beta1 = 0.9, double beta2 = 0.999,
       double eps = 1e-8, double weight_decay = 0.0)
      : Adam(model, learning_rate, beta1, beta2, eps, weight_decay, false) {}
  void optimize() override;
  OptimizerState state() const override;
  void loadState(const OptimizerState& state) override;
  double beta1() const noexcept { return beta1_; }
  double beta2() const noexcept { return beta2_; }
  double eps() const noexcept { return eps_; }
  double weightDecay() const noexcept { return weight_decay_; }

 protected:
  // decoupled: weight decay shrinks the parameter itself (AdamW) instead of adding to the gradient.
  Adam(NeuralNetwork& model, double learning_rate, double beta1, double beta2, double eps,
       double weight_decay, bool decoupled);

 private:
  double beta1_;
  double beta2_;
  double eps_;
  double weight_decay_;
  bool decoupled_;
  std::int64_t step_ = 0;
};

// Adam with decoupled weight decay: val *= 1 - learning_rate * weight_decay before each step.
class AdamW : public Adam {
 public:
  AdamW(NeuralNetwork& model, double learning_rate = 1e-3, double beta1 = 0.9, double beta2 = 0.999,
        double eps = 1e-8, double weight_decay = 0.01)
      : Adam(model, learning_rate, beta1, beta2, eps, weight_decay, true) {}
};

// Buffers "square_avg" and, with momentum, "momentum_buffer".
class RMSprop : public BufferedOptimizer {
 public:
  RMSprop(NeuralNetwork& model, double learning_rate = 1e-3, double alpha = 0.99, double eps = 1e-8,
          double weight_decay = 0.0, double momentum = 0.0);
  void optimize() override;
  double alpha() const noexcept { return alpha_; }
  double eps() const noexcept { return eps_; }
  double weightDecay() const noexcept { return weight_decay_; }
  double momentum() const noexcept { return momentum_; }

 private:
  double alpha_;
  double eps_;
  double weight_decay_;
  double momentum_;
};

}  // namespace morvane

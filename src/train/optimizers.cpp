#include "train/optimizers.hpp"

namespace morvane {

void Optimizer::resetGrad() {
  for (const auto& layer : model_->layers())
    if (layer->trainable()) layer->resetGrad();
}

void GradientDescentOptimizer::optimize() {
  for (const auto& layer : model_->layers())
    if (layer->trainable()) layer->optimizeWeights(learning_rate_);
}

void SGDOptimizer::initialize() {
  linearLayers_.clear();
  velocities_.clear();
  for (const auto& layer : model_->layers()) {
    if (auto* linear = dynamic_cast<Linear*>(layer.get())) {
      linearLayers_.push_back(linear);
      const auto size = [](const Matrix& m) {
        return static_cast<std::size_t>(m.rows()) * static_cast<std::size_t>(m.cols());
      };
      velocities_.push_back(
          {std::vector<double>(size(linear->W), 0.0), std::vector<double>(size(linear->b), 0.0)});
    }
  }
  initialized_ = true;
}

// Both tests against 0.0 count NaN as non-zero.
void SGDOptimizer::step(Matrix& params, std::vector<double>& velocity, double weight_decay) const {
  std::size_t k = 0;
  for (int32_t r = 0; r < params.rows(); ++r) {
    for (Var& n : params.row(r)) {
      double& v = velocity[k++];
      double g = n.getGrad();
      if (weight_decay != 0.0) g = g + weight_decay * n.getVal();
      if (momentum_ != 0.0) {
        v = momentum_ * v + g;
        g = v;
      }
      n.setVal(n.getVal() - g * learning_rate_);
    }
  }
}

void SGDOptimizer::optimize() {
  if (!initialized_) initialize();
  for (std::size_t i = 0; i < linearLayers_.size(); ++i) {
    step(linearLayers_[i]->W, velocities_[i].weightVelocity, weight_decay_);
    step(linearLayers_[i]->b, velocities_[i].biasVelocity, 0.0);  // biases are never decayed
  }
}

}  // namespace morvane

#include "train/adaptive_optimizers.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane {

namespace {

// Shortest text that reads back as x, as Python's repr shows floats.
std::string shortest(double x) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, x);
  std::string shown(text, written.ptr);
  if (shown.find_first_of(".en") == std::string::npos) shown += ".0";  // 1.0, not 1
  return shown;
}

// Every test is written so that NaN fails it.
void requireAtLeastZero(const char* name, double x) {
  if (!(std::isfinite(x) && x >= 0.0))
    throw std::invalid_argument(std::string(name) + " must be a finite number of at least 0, not " +
                                shortest(x));
}

void requirePositive(const char* name, double x) {
  if (!(std::isfinite(x) && x > 0.0))
    throw std::invalid_argument(std::string(name) +
                                " must be a finite number greater than 0, not " + shortest(x));
}

// A decay rate of 1 would never let a gradient in.
void requireDecayRate(const char* name, double x) {
  if (!(x >= 0.0 && x < 1.0))
    throw std::invalid_argument(std::string(name) + " must be in [0, 1), not " + shortest(x));
}

}  // namespace

Adam::Adam(NeuralNetwork& model, double learning_rate, double beta1, double beta2, double eps,
           double weight_decay, bool decoupled)
    : BufferedOptimizer(learning_rate, model, {"exp_avg", "exp_avg_sq"}),
      beta1_(beta1),
      beta2_(beta2),
      eps_(eps),
      weight_decay_(weight_decay),
      decoupled_(decoupled) {
  requireAtLeastZero("lr", learning_rate);
  requireDecayRate("betas[0]", beta1);
  requireDecayRate("betas[1]", beta2);
  requirePositive("eps", eps);
  requireAtLeastZero("weight_decay", weight_decay);
}

// t += 1; g = grad (+ weight_decay * val, unless decoupled: then val *= 1 - lr * weight_decay);
// m = beta1 m + (1 - beta1) g;  v = beta2 v + (1 - beta2) g^2;
// val -= lr * m_hat / (sqrt(v_hat) + eps), with m_hat = m / (1 - beta1^t), v_hat = v / (1 -
// beta2^t). The corrections are applied as the common float64 implementation orders them, val - (lr
// / (1 - beta1^t)) m / (sqrt(v) / sqrt(1 - beta2^t) + eps), so that results agree to the last bits
// with it.
void Adam::optimize() {
  std::vector<Parameter>& params = parameters();
  // Refused before anything changes, so that every state() loads again.
  if (step_ >= kMostSteps)
    throw std::overflow_error("Adam has taken " + std::to_string(step_) +
                              " steps, as many as it counts");
  ++step_;
  const double t = static_cast<double>(step_);
  const double step_size = learning_rate_ / (1.0 - std::pow(beta1_, t));
  const double bias_correction2_sqrt = std::sqrt(1.0 - std::pow(beta2_, t));
  const double shrink = 1.0 - learning_rate_ * weight_decay_;
  for (Parameter& p : params) {
    std::vector<double>& m = p.buffers[0];
    std::vector<double>& v = p.buffers[1];
    forEachElement(*p.values, [&](Var& n, std::size_t k) {
      double val = n.getVal();
      double g = n.getGrad();
      if (decoupled_)
        val = val * shrink;
      else if (weight_decay_ != 0.0)
        g = g + weight_decay_ * val;
      m[k] = beta1_ * m[k] + (1.0 - beta1_) * g;
      v[k] = beta2_ * v[k] + (1.0 - beta2_) * g * g;
      const double denom = std::sqrt(v[k]) / bias_correction2_sqrt + eps_;
      n.setVal(val - step_size * m[k] / denom);
    });
  }
}

OptimizerState Adam::state() const {
  OptimizerState out = BufferedOptimizer::state();
  out.step = step_;
  return out;
}

void Adam::loadState(const OptimizerState& state) {
  if (!state.step) throw std::invalid_argument("the state has no step count");
  if (*state.step < 0 || *state.step > kMostSteps)
    throw std::invalid_argument("step must be from 0 to " + std::to_string(kMostSteps) + ", not " +
                                std::to_string(*state.step));
  loadBuffers(state);
  step_ = *state.step;
}

RMSprop::RMSprop(NeuralNetwork& model, double learning_rate, double alpha, double eps,
                 double weight_decay, double momentum)
    : BufferedOptimizer(learning_rate, model,
                        momentum != 0.0 ? std::vector<std::string>{"square_avg", "momentum_buffer"}
                                        : std::vector<std::string>{"square_avg"}),
      alpha_(alpha),
      eps_(eps),
      weight_decay_(weight_decay),
      momentum_(momentum) {
  requireAtLeastZero("lr", learning_rate);
  requireDecayRate("alpha", alpha);
  requirePositive("eps", eps);
  requireAtLeastZero("weight_decay", weight_decay);
  requireAtLeastZero("momentum", momentum);
}

// g = grad (+ weight_decay * val);  s = alpha s + (1 - alpha) g^2;
// without momentum val -= lr g / (sqrt(s) + eps);
// with it b = momentum b + g / (sqrt(s) + eps) and val -= lr b.
void RMSprop::optimize() {
  for (Parameter& p : parameters()) {
    std::vector<double>& s = p.buffers[0];
    forEachElement(*p.values, [&](Var& n, std::size_t k) {
      double g = n.getGrad();
      if (weight_decay_ != 0.0) g = g + weight_decay_ * n.getVal();
      s[k] = alpha_ * s[k] + (1.0 - alpha_) * g * g;
      const double avg = std::sqrt(s[k]) + eps_;
      if (momentum_ != 0.0) {
        double& b = p.buffers[1][k];
        b = momentum_ * b + g / avg;
        n.setVal(n.getVal() - learning_rate_ * b);
      } else {
        n.setVal(n.getVal() - learning_rate_ * g / avg);
      }
    });
  }
}

}  // namespace morvane

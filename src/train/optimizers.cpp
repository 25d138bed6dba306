#include "train/optimizers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace morvane {

void Optimizer::resetGrad() {
  for (const auto& layer : model_->layers())
    if (layer->trainable()) layer->resetGrad();
}

void Optimizer::loadState(const OptimizerState& state) {
  if (state.step || !state.names.empty())
    throw std::invalid_argument("this optimizer carries no state between steps");
}

namespace {

// A layer listed more than once holds one set of parameters, whose gradient already sums every
// use: it takes one step, at its first position. A scan of the positions before, not a set, so
// that a step allocates nothing; networks hold few layers.
bool listedBefore(const NeuralNetwork::LayerList& layers, std::size_t position) {
  for (std::size_t k = 0; k < position; ++k)
    if (layers[k] == layers[position]) return true;
  return false;
}

}  // namespace

void GradientDescentOptimizer::optimize() {
  const auto& layers = model_->layers();
  for (std::size_t position = 0; position < layers.size(); ++position)
    if (layers[position]->trainable() && !listedBefore(layers, position))
      layers[position]->optimizeWeights(learning_rate_);
}

namespace {

std::size_t bufferLength(const Matrix& m) {
  std::size_t n = 0;
  for (int32_t r = 0; r < m.rows(); ++r) n += m.row(r).size();
  return n;
}

std::string parameterName(std::size_t position, const std::string& name) {
  return std::to_string(position) + "." + name;
}

// A buffer that no sequence of steps can produce would turn every later step into NaN, or (an
// infinite second moment) silently into no step at all: running sums of gradients are finite, and
// running averages of squared gradients are also never negative.
void requireReachable(const std::string& name, const std::string& buffer,
                      const std::vector<double>& values) {
  if (!std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); }))
    throw std::invalid_argument(name + " holds NaN or infinity");
  const bool averagesSquares = buffer == "exp_avg_sq" || buffer == "square_avg";
  if (averagesSquares && std::any_of(values.begin(), values.end(), [](double x) { return x < 0; }))
    throw std::invalid_argument(name + " holds a negative value, and it averages squares");
}

}  // namespace

std::vector<BufferedOptimizer::Parameter> BufferedOptimizer::collect() const {
  std::vector<Parameter> found;
  const auto& layers = model_->layers();
  for (std::size_t position = 0; position < layers.size(); ++position) {
    if (listedBefore(layers, position)) continue;
    auto add = [&](std::string name, bool linear, bool bias, Matrix* m) {
      std::vector<std::vector<double>> buffers(names_.size(),
                                               std::vector<double>(bufferLength(*m), 0.0));
      found.push_back({position, std::move(name), linear, bias, m, std::move(buffers)});
    };
    if (auto* linear = dynamic_cast<Linear*>(layers[position].get())) {
      add("weight", true, false, &linear->W);
      add("bias", true, true, &linear->b);
    } else if (auto* custom = dynamic_cast<CustomLayer*>(layers[position].get())) {
      for (CustomLayer::Parameter& p : custom->parameters()) add(p.name, false, false, &p.values);
    }
  }
  return found;
}

std::vector<BufferedOptimizer::Parameter>& BufferedOptimizer::parameters() {
  if (!fixed_) {
    parameters_ = collect();
    fixed_ = true;
  }
  // A step indexes the buffers by element, and writes nothing unless every buffer still fits.
  for (const Parameter& p : parameters_)
    for (const auto& buffer : p.buffers)
      if (buffer.size() != bufferLength(*p.values))
        throw std::length_error(parameterName(p.position, p.name) +
                                " changed its shape since the optimizer's first step");
  return parameters_;
}

OptimizerState BufferedOptimizer::state() const {
  OptimizerState out;
  out.names = names_;
  for (const Parameter& p : fixed_ ? parameters_ : collect())
    out.parameters.push_back(
        {p.position, p.name, p.linear, p.bias, p.values->rows(), p.values->cols(), p.buffers});
  return out;
}

void BufferedOptimizer::loadState(const OptimizerState& state) {
  if (state.step) throw std::invalid_argument("this optimizer keeps no step count");
  loadBuffers(state);
}

void BufferedOptimizer::loadBuffers(const OptimizerState& state) {
  if (state.names != names_)
    throw std::invalid_argument("the state's buffers are not those this optimizer keeps");
  // Checked against a copy, so that nothing is fixed or written when the state does not fit.
  std::vector<Parameter> target = fixed_ ? parameters_ : collect();
  if (state.parameters.size() != target.size())
    throw std::invalid_argument("the state has " + std::to_string(state.parameters.size()) +
                                " parameters, the optimizer steps " +
                                std::to_string(target.size()));
  for (std::size_t i = 0; i < target.size(); ++i) {
    const OptimizerState::Parameter& given = state.parameters[i];
    Parameter& p = target[i];
    const std::string name = parameterName(p.position, p.name);
    if (given.position != p.position || given.name != p.name)
      throw std::invalid_argument("the state has " + parameterName(given.position, given.name) +
                                  " where the optimizer steps " + name);
    if (given.buffers.size() != names_.size())
      throw std::invalid_argument(name + " has " + std::to_string(given.buffers.size()) +
                                  " buffers, not " + std::to_string(names_.size()));
    for (std::size_t j = 0; j < names_.size(); ++j) {
      if (given.buffers[j].size() != p.buffers[j].size())
        throw std::invalid_argument(name + "." + names_[j] + " has " +
                                    std::to_string(given.buffers[j].size()) + " values, not " +
                                    std::to_string(p.buffers[j].size()));
      requireReachable(name + "." + names_[j], names_[j], given.buffers[j]);
      p.buffers[j] = given.buffers[j];
    }
  }
  parameters_ = std::move(target);
  fixed_ = true;
}

SGDOptimizer::SGDOptimizer(double learning_rate, NeuralNetwork& model, double momentum,
                           double weight_decay)
    : BufferedOptimizer(learning_rate, model,
                        momentum != 0.0 ? std::vector<std::string>{"momentum_buffer"}
                                        : std::vector<std::string>{}),
      momentum_(momentum),
      weight_decay_(weight_decay) {}

// Both tests against 0.0 count NaN as non-zero.
void SGDOptimizer::optimize() {
  for (Parameter& p : parameters()) {
    const double weight_decay = p.bias ? 0.0 : weight_decay_;  // Linear's b is never decayed
    forEachElement(*p.values, [&](Var& n, std::size_t k) {
      double g = n.getGrad();
      if (weight_decay != 0.0) g = g + weight_decay * n.getVal();
      if (momentum_ != 0.0) {
        double& v = p.buffers[0][k];
        v = momentum_ * v + g;
        g = v;
      }
      n.setVal(n.getVal() - g * learning_rate_);
    });
  }
}

}  // namespace morvane

#include "nn/custom_layer.hpp"

#include <stdexcept>
#include <utility>

#include "autodiff/node_pool.hpp"

namespace morvane {

namespace {
// A block without recording for the calling thread, closed however forward() ends. Code run by
// forward() could close the block itself; that is its fault, and not a reason to throw here.
class PausedRecording {
 public:
  PausedRecording() noexcept { NodePool::openBlock(); }
  ~PausedRecording() {
    try {
      NodePool::closeBlock();
    } catch (const std::logic_error&) {
    }
  }
  PausedRecording(const PausedRecording&) = delete;
  PausedRecording& operator=(const PausedRecording&) = delete;
};
}  // namespace

Values CustomLayer::evaluate(Values input) const {
  PausedRecording paused;
  // forward() is not const (a layer may keep what it saw), and evaluation changes no parameter.
  return Values::of(const_cast<CustomLayer*>(this)->forward(input.toMatrix()));
}

void CustomLayer::optimizeWeights(double learning_rate) {
  for (Parameter& p : parameters_)
    p.values.forEachByTiles(
        [learning_rate](Var& v) { v.setVal(v.getVal() - learning_rate * v.getGrad()); });
}

void CustomLayer::resetGrad() {
  for (Parameter& p : parameters_) p.values.resetGradAndParents();
}

Matrix& CustomLayer::addParameter(std::string name, Matrix values) {
  if (name.empty() || name.find('.') != std::string::npos)
    throw std::invalid_argument("a parameter's name must be non-empty and hold no '.', not '" +
                                name + "'");
  for (const Parameter& p : parameters_)
    if (p.name == name)
      throw std::invalid_argument("the layer already has a parameter '" + name + "'");
  parameters_.push_back({std::move(name), std::move(values)});
  return parameters_.back().values;
}

}  // namespace morvane

#include "nn/linear.hpp"

#include <cmath>
#include <random>

namespace morvane {

namespace {
std::string linearName(int32_t in_dim, int32_t out_dim) {
  return "Linear(" + std::to_string(in_dim) + ", " + std::to_string(out_dim) + ")";
}

// sigma = sqrt(2 / fan), drawn through one freshly seeded engine per layer, row by row.
Matrix initialWeights(int32_t in_dim, int32_t out_dim, const std::string& init) {
  const bool xavier = init == "xavier" || init == "glorot";
  const int64_t fan = xavier ? int64_t{in_dim} + out_dim : in_dim;
  const double sigma = std::sqrt(2.0 / static_cast<double>(fan));
  std::random_device device;
  std::mt19937 engine(device());
  std::normal_distribution<double> normal(0.0, sigma);
  return Matrix::leavesByColumn(in_dim, out_dim, [&] { return normal(engine); });
}
}  // namespace

Linear::Linear(int32_t in_dim, int32_t out_dim, const std::string& init)
    : Layer(linearName(in_dim, out_dim), true),
      W(initialWeights(in_dim, out_dim, init)),
      b(1, out_dim) {}

Matrix Linear::forward(const Matrix& input) { return matmul(input, W).add(b); }

Values Linear::evaluate(Values input) const {
  return sum(product(input, Values::of(W)), Values::of(b));
}

void Linear::optimizeWeights(double learning_rate) {
  // Each slot's update reads only its own node, and a node in several slots takes the same update
  // once per slot, so the order of the slots changes no bit: they go in tiles, along memory.
  for (Matrix* m : {&W, &b})
    m->forEachByTiles(
        [learning_rate](Var& v) { v.setVal(v.getVal() - learning_rate * v.getGrad()); });
}

void Linear::resetGrad() {
  W.resetGradAndParents();
  b.resetGradAndParents();
}

}  // namespace morvane

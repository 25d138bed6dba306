#include "nn/linear.hpp"

#include <cmath>
#include <random>

#include "train/dense_kernels.hpp"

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

// With the usual bias, a row of one value per output, the dense re-run's loops compute the same
// sums as product() and sum() in one pass, vectorised across outputs.
Values Linear::evaluate(Values input) const {
  const Values weights = Values::of(W);
  const Values bias = Values::of(b);
  if (input.cols() != weights.rows() || bias.rows() != 1 || bias.cols() != weights.cols() ||
      input.rows() == 0)
    return sum(product(input, weights), bias);  // and their messages for shapes that do not fit
  Values out(input.rows(), weights.cols());
  dense::linearForward(input.row(0), weights.row(0), bias.row(0), out.row(0), input.rows(),
                       weights.rows(), weights.cols());
  return out;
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

// Linear: the fully connected layer, out = input W + b with b added to every row.
#pragma once

#include <cstdint>
#include <string>

#include "nn/layer.hpp"

namespace morvane {

class Linear : public Layer {
 public:
  // `init` "xavier" or "glorot" (exactly) draws W from N(0, 2 / (in + out)); any other text draws
  // from N(0, 2 / in), the He scheme. b starts at 0.
  Linear(int32_t in_dim, int32_t out_dim, const std::string& init = "he");

  Matrix forward(const Matrix& input) override;
  Values evaluate(Values input) const override;
  void optimizeWeights(double learning_rate) override;  // val -= learning_rate * grad
  void resetGrad() override;

  Matrix W;  // in_dim x out_dim: row = input feature, column = output unit
  Matrix b;  // 1 x out_dim
};

}  // namespace morvane

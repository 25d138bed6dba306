// The parameter-free layers: each applies one activation of Matrix to its input.
#pragma once

#include "nn/layer.hpp"

namespace morvane {

// forward() records through Matrix::relu; evaluate() applies rule::relu to each value of the
// moved-in grid in place, so both paths compute by one rule.
class ReLU : public Layer {
 public:
  // The false marks the layer untrainable, so Layer's empty optimizeWeights() and resetGrad() stay
  // in force.
  ReLU() : Layer("ReLU()", false) {}
  Matrix forward(const Matrix& input) override { return input.relu(); }
  Values evaluate(Values input) const override;
};

class LeakyReLU : public Layer {
 public:
  explicit LeakyReLU(double alpha);
  Matrix forward(const Matrix& input) override { return input.leakyRelu(alpha_); }
  Values evaluate(Values input) const override;
  double alpha() const noexcept { return alpha_; }  // exact; the name rounds it

 private:
  // One slope feeds both input.leakyRelu(alpha_) and rule::leakyRelu in evaluate(), so the
  // recorded and plain paths agree.
  double alpha_;
};

class Sigmoid : public Layer {
 public:
  Sigmoid() : Layer("Sigmoid()", false) {}
  Matrix forward(const Matrix& input) override { return input.sigmoid(); }
  Values evaluate(Values input) const override;
};

class Tanh : public Layer {
 public:
  Tanh() : Layer("Tanh()", false) {}
  Matrix forward(const Matrix& input) override { return input.tanh(); }
  Values evaluate(Values input) const override;
};

class SiLU : public Layer {
 public:
  SiLU() : Layer("SiLU()", false) {}
  Matrix forward(const Matrix& input) override { return input.silu(); }
  Values evaluate(Values input) const override;
};

class ELU : public Layer {
 public:
  explicit ELU(double alpha);
  Matrix forward(const Matrix& input) override { return input.elu(alpha_); }
  Values evaluate(Values input) const override;
  double alpha() const noexcept { return alpha_; }  // exact; the name rounds it

 private:
  // Passed to both input.elu(alpha_) and rule::elu, as with LeakyReLU.
  double alpha_;
};

// Normalises each row; evaluate() uses softmaxRows, which shifts a row by its maximum before
// exponentiating and leaves a grid without columns unchanged.
class Softmax : public Layer {
 public:
  Softmax() : Layer("Softmax()", false) {}
  Matrix forward(const Matrix& input) override { return input.softmax(); }
  Values evaluate(Values input) const override;
};

}  // namespace morvane

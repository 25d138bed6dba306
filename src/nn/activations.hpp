// The parameter-free layers: each applies one activation of Matrix to its input.
#pragma once

#include "nn/layer.hpp"

namespace morvane {

class ReLU : public Layer {
 public:
  ReLU() : Layer("ReLU()", false) {}
  Matrix forward(const Matrix& input) override { return input.relu(); }
};

class LeakyReLU : public Layer {
 public:
  explicit LeakyReLU(double alpha);
  Matrix forward(const Matrix& input) override { return input.leakyRelu(alpha_); }
  double alpha() const noexcept { return alpha_; }  // exact; the name rounds it

 private:
  double alpha_;
};

class Sigmoid : public Layer {
 public:
  Sigmoid() : Layer("Sigmoid()", false) {}
  Matrix forward(const Matrix& input) override { return input.sigmoid(); }
};

class Tanh : public Layer {
 public:
  Tanh() : Layer("Tanh()", false) {}
  Matrix forward(const Matrix& input) override { return input.tanh(); }
};

class SiLU : public Layer {
 public:
  SiLU() : Layer("SiLU()", false) {}
  Matrix forward(const Matrix& input) override { return input.silu(); }
};

class ELU : public Layer {
 public:
  explicit ELU(double alpha);
  Matrix forward(const Matrix& input) override { return input.elu(alpha_); }
  double alpha() const noexcept { return alpha_; }  // exact; the name rounds it

 private:
  double alpha_;
};

class Softmax : public Layer {
 public:
  Softmax() : Layer("Softmax()", false) {}
  Matrix forward(const Matrix& input) override { return input.softmax(); }
};

}  // namespace morvane

#include "nn/activations.hpp"

#include "autodiff/format.hpp"
#include "autodiff/scalar_rules.hpp"

namespace morvane {

// The name shows alpha to six decimals; the layer keeps it at full precision.
LeakyReLU::LeakyReLU(double alpha)
    : Layer("LeakyReLU(alpha=" + formatFixed(alpha) + ")", false), alpha_(alpha) {}

ELU::ELU(double alpha) : Layer("ELU(alpha=" + formatFixed(alpha) + ")", false), alpha_(alpha) {}

// Each value by the rule its forward() records.
Values ReLU::evaluate(Values input) const {
  input.apply([](double x) { return rule::relu(x).value; });
  return input;
}
Values LeakyReLU::evaluate(Values input) const {
  input.apply([alpha = alpha_](double x) { return rule::leakyRelu(x, alpha).value; });
  return input;
}
Values Sigmoid::evaluate(Values input) const {
  input.apply([](double x) { return rule::sigmoid(x).value; });
  return input;
}
Values Tanh::evaluate(Values input) const {
  input.apply([](double x) { return rule::tanh(x).value; });
  return input;
}
Values SiLU::evaluate(Values input) const {
  input.apply([](double x) { return rule::silu(x).value; });
  return input;
}
Values ELU::evaluate(Values input) const {
  input.apply([alpha = alpha_](double x) { return rule::elu(x, alpha).value; });
  return input;
}
Values Softmax::evaluate(Values input) const { return softmaxRows(input); }

}  // namespace morvane

// Every scalar operation of Var: the rule that gives its value and local derivatives
// (scalar_rules.hpp), and what it records: the operation, its Var operands in the order listed,
// and a constant operand where there is one.
#include <cstdint>

#include "autodiff/scalar_rules.hpp"
#include "autodiff/var.hpp"

namespace morvane {

// Records an Add node whose two parents are this Var and other, with local derivatives 1 and 1.
// While not recording, only a leaf holding the sum is returned.
Var Var::add(const Var& other) const {
  return binary(Op::Add, rule::add(getVal(), other.getVal()), other);
}
// The constant is kept beside the single edge rather than as a parent. For example, x = 2 and d =
// 3 give value 5 and derivative 1.
Var Var::add(double other) const {
  return unary(Op::AddConst, rule::addConst(getVal(), other), other);
}
Var Var::subtract(const Var& other) const {
  return binary(Op::Sub, rule::subtract(getVal(), other.getVal()), other);
}
Var Var::subtract(double other) const {
  return unary(Op::SubConst, rule::subtractConst(getVal(), other), other);
}
// With x = 3 and y = 2, the node holds 6 with d/dx = 2 and d/dy = 3. Each operand gains one
// pending consumer.
Var Var::multiply(const Var& other) const {
  return binary(Op::Mul, rule::multiply(getVal(), other.getVal()), other);
}
Var Var::multiply(double other) const {
  return unary(Op::MulConst, rule::multiplyConst(getVal(), other), other);
}
Var Var::divide(const Var& other) const {
  return binary(Op::Div, rule::divide(getVal(), other.getVal()), other);
}
Var Var::divide(double other) const {
  return unary(Op::DivConst, rule::divideConst(getVal(), other), other);
}
// The exponent is recorded as a double constant. Power 0 records derivative 0, so no gradient
// passes, even at x = 0. x = 2 with power 3 gives 8 and 12.
Var Var::pow(int32_t power) const {
  return unary(Op::Pow, rule::pow(getVal(), power), static_cast<double>(power));
}

Var Var::sin() const { return unary(Op::Sin, rule::sin(getVal())); }
Var Var::cos() const { return unary(Op::Cos, rule::cos(getVal())); }
Var Var::tan() const { return unary(Op::Tan, rule::tan(getVal())); }
Var Var::sec() const { return unary(Op::Sec, rule::sec(getVal())); }
Var Var::csc() const { return unary(Op::Csc, rule::csc(getVal())); }
Var Var::cot() const { return unary(Op::Cot, rule::cot(getVal())); }
Var Var::log() const { return unary(Op::Log, rule::log(getVal())); }
Var Var::exp() const { return unary(Op::Exp, rule::exp(getVal())); }
Var Var::abs() const { return unary(Op::Abs, rule::abs(getVal())); }

// At x = -1 the value and derivative are both 0, so nothing reaches x. -0.0 and NaN take the same
// branch.
Var Var::relu() const { return unary(Op::Relu, rule::relu(getVal())); }
Var Var::leakyRelu(double alpha) const {
  return unary(Op::LeakyRelu, rule::leakyRelu(getVal(), alpha), alpha);
}
Var Var::tanh() const { return unary(Op::Tanh, rule::tanh(getVal())); }
Var Var::sigmoid() const { return unary(Op::Sigmoid, rule::sigmoid(getVal())); }
Var Var::silu() const { return unary(Op::Silu, rule::silu(getVal())); }
// x = 0 takes the alpha branch: value 0, derivative alpha.
Var Var::elu(double alpha) const { return unary(Op::Elu, rule::elu(getVal(), alpha), alpha); }

}  // namespace morvane

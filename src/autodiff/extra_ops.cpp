// Functions beyond the module's own operations, recorded as ops.cpp records the others; their
// rules and the conventions at the edges of their domains are in scalar_rules.hpp.
#include "autodiff/scalar_rules.hpp"
#include "autodiff/var.hpp"

namespace morvane {

Var Var::sqrt() const { return unary(Op::Sqrt, rule::sqrt(getVal())); }
Var Var::power(double p) const { return unary(Op::PowerConst, rule::powerConst(getVal(), p), p); }
Var Var::power(const Var& other) const {
  return binary(Op::Power, rule::power(getVal(), other.getVal()), other);
}
Var Var::log1p() const { return unary(Op::Log1p, rule::log1p(getVal())); }
Var Var::expm1() const { return unary(Op::Expm1, rule::expm1(getVal())); }
Var Var::softplus() const { return unary(Op::Softplus, rule::softplus(getVal())); }

}  // namespace morvane

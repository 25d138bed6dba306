// The arithmetic of every scalar operation: its value and, beside it, the local derivative of each
// operand. The recording operations (ops.cpp, extra_ops.cpp, Var::addProduct) and the evaluation
// of plain numbers without a graph (nn/evaluation.cpp) both take their values from here, so a
// prediction without a graph is the recorded forward pass to the bit: one formula, not two that
// happen to agree. Formulas are evaluated exactly as written, operands in the order shown.
#pragma once

#include <cmath>
#include <cstdint>

namespace morvane::rule {

// An operation of one operand: its value and d(value)/dx.
struct Unary {
  double value;
  double dx;
};

// An operation of two operands x (the one it is called on) and y.
struct Binary {
  double value;
  double dx;
  double dy;
};

// x + y: d/dx = 1, d/dy = 1
inline Binary add(double x, double y) { return {x + y, 1.0, 1.0}; }

// d + x: d/dx = 1
inline Unary addConst(double x, double d) { return {d + x, 1.0}; }

// x - y: d/dx = 1, d/dy = -1
inline Binary subtract(double x, double y) { return {x - y, 1.0, -1.0}; }

// x - d: d/dx = 1
inline Unary subtractConst(double x, double d) { return {x - d, 1.0}; }

// y * x: d/dx = y, d/dy = x
inline Binary multiply(double x, double y) { return {y * x, y, x}; }

// d * x: d/dx = d
inline Unary multiplyConst(double x, double d) { return {d * x, d}; }

// x / y: d/dx = 1 / y, d/dy = -x / y^2
inline Binary divide(double x, double y) { return {x / y, 1.0 / y, -x / std::pow(y, 2.0)}; }

// x / d: d/dx = 1 / d
inline Unary divideConst(double x, double d) { return {x / d, 1.0 / d}; }

// The library's pow, whatever the caller: where an integer exponent is known when compiling (a
// loss's square, once inlined), the compiler would replace pow(x, 2.0) by x * x and pow(x, -1.0) by
// 1.0 / x, each rounded once, where the library's pow may differ in the last bit. The same
// operation would then give other bits depending on who called it.
[[gnu::noipa]] inline double libraryPow(double x, double y) { return std::pow(x, y); }

// x^n: d/dx = x^(n-1) * n. n - 1 is formed in 64 bits so that the most negative n cannot overflow.
// x^0 is the constant 1, so its derivative is 0 everywhere, also where x^-1 * 0 would be NaN.
inline Unary pow(double x, int32_t power) {
  if (power == 0) return {libraryPow(x, 0.0), 0.0};
  const auto n = static_cast<double>(power);
  const int64_t lower = static_cast<int64_t>(power) - 1;
  return {libraryPow(x, n), libraryPow(x, static_cast<double>(lower)) * n};
}

// sin x: cos x
inline Unary sin(double x) { return {std::sin(x), std::cos(x)}; }

// cos x: -sin x
inline Unary cos(double x) { return {std::cos(x), -(std::sin(x))}; }

// tan x: sec^2 x
inline Unary tan(double x) { return {std::tan(x), std::pow(1.0 / std::cos(x), 2.0)}; }

// sec x = 1 / cos x: tan x * sec x
inline Unary sec(double x) {
  const double q = 1.0 / std::cos(x);
  return {q, std::tan(x) * q};
}

// csc x = 1 / sin x: -cot x * csc x
inline Unary csc(double x) {
  const double s = 1.0 / std::sin(x);
  return {s, (1.0 / std::tan(x)) * (-s)};
}

// cot x = 1 / tan x: -csc^2 x
inline Unary cot(double x) { return {1.0 / std::tan(x), -std::pow(1.0 / std::sin(x), 2.0)}; }

// ln x: 1 / x
inline Unary log(double x) { return {std::log(x), 1.0 / x}; }

// e^x: e^x
inline Unary exp(double x) { return {std::exp(x), std::exp(x)}; }

// |x|: sign(x), and 0 at 0 and for NaN
inline Unary abs(double x) { return {std::fabs(x), x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0)}; }

// max(x, 0): 1 for x > 0, else 0 (NaN and -0.0 give 0.0)
inline Unary relu(double x) { return x > 0 ? Unary{x, 1.0} : Unary{0.0, 0.0}; }

// x for x > 0, else a*x: 1 or a
inline Unary leakyRelu(double x, double alpha) {
  return x > 0 ? Unary{x, 1.0} : Unary{x * alpha, alpha};
}

// t = tanh x: 1 - t^2
inline Unary tanh(double x) {
  const double t = std::tanh(x);
  return {t, 1.0 - t * t};
}

// s = 1 / (e^-x + 1): (1 - s) s
inline Unary sigmoid(double x) {
  const double s = 1.0 / (std::exp(-x) + 1.0);
  return {s, (1.0 - s) * s};
}

// x s, with s = sigmoid x: x s (1 - s) + s
inline Unary silu(double x) {
  const double s = 1.0 / (std::exp(-x) + 1.0);
  return {s * x, ((s * x) * (1.0 - s)) + s};
}

// x for x > 0, else a (e^x - 1): 1 or a e^x
inline Unary elu(double x, double alpha) {
  return x > 0 ? Unary{x, 1.0} : Unary{(std::exp(x) - 1.0) * alpha, std::exp(x) * alpha};
}

// Functions beyond the module's own operations. Where a formula has no finite value (x = 0,
// x < 0), the value is what <cmath> gives and the derivative what its formula gives, as float64
// reference autodiff does; the few conventions that differ from the bare formula are stated beside
// them.

// sqrt x: 1 / (2 sqrt x). +inf at 0, -inf at -0.0 (whose root is -0.0), NaN below 0.
inline Unary sqrt(double x) {
  const double s = std::sqrt(x);
  return {s, 1.0 / (2.0 * s)};
}

// x^p for a constant p: p x^(p-1). x^0 is the constant 1, so its derivative is 0 everywhere, also
// at x = 0 where p x^-1 would be NaN, as for the integer pow. A negative x with a non-integer p has
// no real power: NaN for both.
inline Unary powerConst(double x, double p) {
  return {std::pow(x, p), p == 0.0 ? 0.0 : p * std::pow(x, p - 1.0)};
}

// x^y: d/dx = y x^(y-1), d/dy = x^y ln x.
// d/dx is 0 for y = 0, as with a constant exponent. At x = 0 (or -0.0) with y > 0, x^t is 0 for
// every t near y, so d/dy is 0 where the formula gives 0 * -inf = NaN; at y = 0 the power has no
// derivative in y (0^t jumps from inf to 1 to 0) and 0 is taken, as reference autodiff does. Below
// 0, ln x is NaN, and so is d/dy: x^t is not real for the non-integers t near y.
inline Binary power(double x, double y) {
  const double v = std::pow(x, y);
  const double dx = y == 0.0 ? 0.0 : y * std::pow(x, y - 1.0);
  const double dy = (x == 0.0 && y >= 0.0) ? 0.0 : v * std::log(x);
  return {v, dx, dy};
}

// ln(1 + x), exact for tiny x: 1 / (1 + x)
inline Unary log1p(double x) { return {std::log1p(x), 1.0 / (1.0 + x)}; }

// e^x - 1, exact for tiny x: e^x, taken from exp itself (expm1 x + 1 loses e^x below about -37)
inline Unary expm1(double x) { return {std::expm1(x), std::exp(x)}; }

// ln(1 + e^x), as ln(1 + e^-|x|) + max(x, 0) so that nothing overflows and a large x gives x
// itself: sigmoid x, as 1 / (1 + e^-x) from 0 up and e^x / (1 + e^x) below, where e^-x would
// overflow.
inline Unary softplus(double x) {
  const double e = std::exp(-std::fabs(x));
  const double v = std::log1p(e) + (x > 0 ? x : 0.0);
  const double s = x >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
  return {v, s};
}

}  // namespace morvane::rule

// Whole-matrix computations, each composed of the scalar operations: one new node per scalar step,
// so backward() reaches every operand element. Operands are never modified.
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/node_pool.hpp"
#include "matrix/matrix.hpp"
#include "matrix/values.hpp"

namespace morvane {

template <typename ElementOp>
Matrix Matrix::map(ElementOp op) const {
  Matrix result(rows_, cols_, Unfilled{});
  for (int32_t i = 0; i < rows_; ++i) {
    auto& out = result.data_[i];
    for (const Var& x : data_[i]) out.push_back(op(x));
  }
  return result;
}

Matrix Matrix::add(double other) const {
  return map([other](const Var& x) { return x.add(other); });
}
Matrix Matrix::subtract(double other) const {
  return map([other](const Var& x) { return x.subtract(other); });
}
Matrix Matrix::multiply(double other) const {
  return map([other](const Var& x) { return x.multiply(other); });
}
Matrix Matrix::divide(double other) const {
  return map([other](const Var& x) { return x.divide(other); });
}
Matrix Matrix::pow(int32_t power) const {
  return map([power](const Var& x) { return x.pow(power); });
}
Matrix Matrix::sin() const {
  return map([](const Var& x) { return x.sin(); });
}
Matrix Matrix::cos() const {
  return map([](const Var& x) { return x.cos(); });
}
Matrix Matrix::tan() const {
  return map([](const Var& x) { return x.tan(); });
}
Matrix Matrix::sec() const {
  return map([](const Var& x) { return x.sec(); });
}
Matrix Matrix::csc() const {
  return map([](const Var& x) { return x.csc(); });
}
Matrix Matrix::cot() const {
  return map([](const Var& x) { return x.cot(); });
}
Matrix Matrix::log() const {
  return map([](const Var& x) { return x.log(); });
}
Matrix Matrix::exp() const {
  return map([](const Var& x) { return x.exp(); });
}
Matrix Matrix::abs() const {
  return map([](const Var& x) { return x.abs(); });
}
Matrix Matrix::relu() const {
  return map([](const Var& x) { return x.relu(); });
}
Matrix Matrix::leakyRelu(double alpha) const {
  return map([alpha](const Var& x) { return x.leakyRelu(alpha); });
}
Matrix Matrix::tanh() const {
  return map([](const Var& x) { return x.tanh(); });
}
Matrix Matrix::sigmoid() const {
  return map([](const Var& x) { return x.sigmoid(); });
}
Matrix Matrix::silu() const {
  return map([](const Var& x) { return x.silu(); });
}
Matrix Matrix::elu(double alpha) const {
  return map([alpha](const Var& x) { return x.elu(alpha); });
}
Matrix Matrix::sqrt() const {
  return map([](const Var& x) { return x.sqrt(); });
}
Matrix Matrix::power(double exponent) const {
  return map([exponent](const Var& x) { return x.power(exponent); });
}
Matrix Matrix::power(const Var& exponent) const {
  return map([&exponent](const Var& x) { return x.power(exponent); });
}
Matrix Matrix::log1p() const {
  return map([](const Var& x) { return x.log1p(); });
}
Matrix Matrix::expm1() const {
  return map([](const Var& x) { return x.expm1(); });
}
Matrix Matrix::softplus() const {
  return map([](const Var& x) { return x.softplus(); });
}

// Only the right operand is broadcast; the rules are tried in this order, so a 1x1 right operand
// of a 1x1 left one counts as "same shape".
template <typename PairOp>
Matrix Matrix::broadcast(const Matrix& other, PairOp op) const {
  enum class Rule { Same, Scalar, Row, Column };
  Rule rule;
  if (other.rows_ == rows_ && other.cols_ == cols_) {
    rule = Rule::Same;
  } else if (other.rows_ == 1 && other.cols_ == 1) {
    rule = Rule::Scalar;
  } else if (other.rows_ == 1 && other.cols_ == cols_) {
    rule = Rule::Row;
  } else if (other.cols_ == 1 && other.rows_ == rows_) {
    rule = Rule::Column;
  } else {
    throw std::runtime_error(sumMismatch(rows_, cols_, other.rows_, other.cols_));
  }
  Matrix result(rows_, cols_, Unfilled{});
  for (int32_t i = 0; i < rows_; ++i) {
    auto& out = result.data_[i];
    for (int32_t j = 0; j < cols_; ++j) {
      const Var& right = rule == Rule::Same     ? other.data_[i][j]
                         : rule == Rule::Scalar ? other.data_[0][0]
                         : rule == Rule::Row    ? other.data_[0][j]
                                                : other.data_[i][0];
      out.push_back(op(data_[i][j], right));
    }
  }
  return result;
}

Matrix Matrix::add(const Matrix& other) const {
  return broadcast(other, [](const Var& l, const Var& r) { return l.add(r); });
}

Matrix Matrix::subtract(const Matrix& other) const {
  return broadcast(other, [](const Var& l, const Var& r) { return l.subtract(r); });
}

namespace {
// Kept out of matmul, which is flattened: inlined there, it would cost the recorded loop registers.
[[gnu::noinline]] Matrix unrecordedProduct(const Matrix& left, const Matrix& right) {
  return product(Values::of(left), Values::of(right)).toMatrix();
}
}  // namespace

// out(i, k) = ((0 + L(i,0) R(0,k)) + L(i,1) R(1,k)) + ..., a chain of running sums from a zero
// leaf.
// Flattened: the running sums of addProduct are most of every training step, and inlined into this
// loop, taking their nodes from a run of slots (NodePool::Run), they keep the allocation's state in
// registers.
namespace {
const Var& deref(const Var& v) { return v; }
const Var& deref(const Var* v) { return *v; }
}  // namespace

[[gnu::flatten]] Matrix Matrix::matmul(const Matrix& other) const {
  if (cols_ != other.rows_) {
    throw std::runtime_error(productMismatch(rows_, cols_, other.rows_, other.cols_));
  }
  // Without a graph to record, the same sums in plain numbers: each would otherwise be a leaf
  // rebuilt at every term.
  if (!NodePool::recording()) return unrecordedProduct(*this, other);
  // A zero leaf, then a product and a running sum per term.
  Matrix result(rows_, other.cols_, Unfilled{}, 2 * static_cast<std::uint64_t>(cols_) + 1);
  // The right operand's columns side by side, so that each running sum reads its operands from
  // two contiguous arrays: copies of its handles when there are rows enough to spread the cost
  // of copying (counting a reference up and down per element), else pointers to them, which
  // cost a load per term instead. Each right element is consumed once per left row, each left
  // element once per right column: both are told so (expectConsumers) on their way in, before
  // any product records onto them, the right ones as they are copied.
  // (The counts are read once: the loops' stores would otherwise have them read again each time.)
  const auto rightConsumers = static_cast<std::size_t>(rows_);
  const auto leftConsumers = static_cast<std::size_t>(other.cols_);
  const auto each = [&](auto&& columns, auto&& operand) {
    columns.reserve(static_cast<std::size_t>(other.cols_) * static_cast<std::size_t>(cols_));
    for (int32_t k = 0; k < other.cols_; ++k)
      for (int32_t l = 0; l < cols_; ++l) {
        const Var& right = other.data_[l][k];
        right.expectConsumers(rightConsumers);
        columns.push_back(operand(right));
      }
    for (int32_t i = 0; i < rows_; ++i) {
      const Var* left = data_[i].data();
      for (int32_t l = 0; l < cols_; ++l) left[l].expectConsumers(leftConsumers);
      auto& out = result.data_[i];
      for (int32_t k = 0; k < other.cols_; ++k) {
        const auto* column = columns.data() + static_cast<std::size_t>(k) * cols_;
        Var acc(0.0);
        NodePool::Run nodes(2 * static_cast<std::size_t>(cols_));
        for (int32_t l = 0; l < cols_; ++l) acc.addProduct(left[l], deref(column[l]), nodes);
        out.push_back(std::move(acc));
      }
    }
  };
  constexpr int32_t kRowsToCopy = 12;
  if (rows_ >= kRowsToCopy)
    each(std::vector<Var>{}, [](const Var& v) { return v; });
  else
    each(std::vector<const Var*>{}, [](const Var& v) { return &v; });
  return result;
}

Matrix matmul(const Matrix& a, const Matrix& b) { return a.matmul(b); }

// out(i, j) = e^(x_ij - m_i) / sum_k e^(x_ik - m_i), with m_i the row maximum taken as a constant:
// no exponent exceeds 0, and the shift cancels in the quotient, so no gradient flows through it.
Matrix Matrix::softmax() const {
  // Per element a shift, an exponential, a running sum and a quotient; per row one zero leaf.
  Matrix result(rows_, cols_, Unfilled{}, 5);
  for (int32_t i = 0; i < rows_; ++i) {
    const auto& in = data_[i];
    auto& out = result.data_[i];
    if (in.empty()) continue;  // a row without columns has no maximum and nothing to normalise
    double m = in[0].getVal();
    for (const Var& x : in)
      if (x.getVal() > m) m = x.getVal();
    Var sum(0.0);
    for (const Var& x : in) {
      out.push_back(x.subtract(m).exp());
      sum = sum.add(out.back());
    }
    for (Var& e : out) e = e.divide(sum);
  }
  return result;
}

}  // namespace morvane

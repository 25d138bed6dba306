#include "matrix/values.hpp"

#include <algorithm>
#include <stdexcept>

#include "autodiff/scalar_rules.hpp"

namespace morvane {

namespace {
std::size_t sizeOf(int32_t rows, int32_t cols) {
  if (rows < 0 || (rows > 0 && cols < 0))
    throw std::length_error("a grid of values cannot have a negative size");
  return rows > 0 ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) : 0;
}

std::string shapes(const char* what, const char* sign, int32_t rows, int32_t cols,
                   int32_t otherRows, int32_t otherCols) {
  return std::string(what) + " - (" + std::to_string(rows) + ", " + std::to_string(cols) + ") " +
         sign + " (" + std::to_string(otherRows) + ", " + std::to_string(otherCols) + ")";
}
}  // namespace

std::string productMismatch(int32_t rows, int32_t cols, int32_t otherRows, int32_t otherCols) {
  return shapes("Dimension mismatch when attempting to multiply matrices", "@", rows, cols,
                otherRows, otherCols);
}

std::string sumMismatch(int32_t rows, int32_t cols, int32_t otherRows, int32_t otherCols) {
  return shapes("Dimension mismatch when attempting to add matrices", "+", rows, cols, otherRows,
                otherCols);
}

Values::Values(int32_t rows, int32_t cols)
    : rows_(rows), cols_(cols), data_(sizeOf(rows, cols), 0.0) {}

Values::Values(int32_t rows, int32_t cols, std::span<const double> rowMajor)
    : rows_(rows), cols_(cols) {
  if (rowMajor.size() != sizeOf(rows, cols))
    throw std::invalid_argument("expected " + std::to_string(sizeOf(rows, cols)) + " values, got " +
                                std::to_string(rowMajor.size()));
  data_.assign(rowMajor.begin(), rowMajor.end());
}

Values Values::of(const Matrix& matrix) {
  Values values(matrix.rows(), matrix.cols());
  matrix.copyValuesTo(values.data_);
  return values;
}

Matrix Values::toMatrix() const { return Matrix::fromValues(rows_, cols_, data_); }

// out(i, k) = ((0 + L(i,0) R(0,k)) + L(i,1) R(1,k)) + ...: the running sums of Matrix::matmul,
// each still summed from its first term to its last. Only the loops are turned: a whole output
// row moves forward one term at a time, so the row's independent sums go through the processor
// side by side and read the right operand row by row.
Values product(const Values& left, const Values& right) {
  if (left.cols() != right.rows())
    throw std::runtime_error(productMismatch(left.rows(), left.cols(), right.rows(), right.cols()));
  Values out(left.rows(), right.cols());
  const int32_t width = right.cols();
  for (int32_t i = 0; i < left.rows(); ++i) {
    const double* in = left.row(i);
    double* acc = out.row(i);
    for (int32_t l = 0; l < left.cols(); ++l) {
      const double x = in[l];
      const double* weights = right.row(l);
      for (int32_t k = 0; k < width; ++k)
        acc[k] = rule::add(acc[k], rule::multiply(x, weights[k]).value).value;
    }
  }
  return out;
}

// The broadcasts of Matrix::add, tried in its order: same shape, 1x1, a row, a column.
Values sum(const Values& left, const Values& right) {
  const int32_t rows = left.rows(), cols = left.cols();
  const bool same = right.rows() == rows && right.cols() == cols;
  const bool scalar = right.rows() == 1 && right.cols() == 1;
  const bool row = right.rows() == 1 && right.cols() == cols;
  const bool column = right.cols() == 1 && right.rows() == rows;
  if (!same && !scalar && !row && !column)
    throw std::runtime_error(sumMismatch(rows, cols, right.rows(), right.cols()));
  Values out = left;
  for (int32_t i = 0; i < rows; ++i) {
    double* x = out.row(i);
    for (int32_t j = 0; j < cols; ++j) {
      const double y = same     ? right.row(i)[j]
                       : scalar ? right.row(0)[0]
                       : row    ? right.row(0)[j]
                                : right.row(i)[0];
      x[j] = rule::add(x[j], y).value;
    }
  }
  return out;
}

// Matrix::softmax: each row shifted by its maximum (the first element unless a later one is
// greater, so a leading NaN stays the maximum), exponentials summed from 0 in order, then divided.
Values softmaxRows(const Values& input) {
  Values out = input;
  for (int32_t i = 0; i < out.rows() && out.cols() > 0; ++i) {
    double* x = out.row(i);
    double m = x[0];
    for (int32_t j = 0; j < out.cols(); ++j)
      if (x[j] > m) m = x[j];
    double total = 0.0;
    for (int32_t j = 0; j < out.cols(); ++j) {
      x[j] = rule::exp(rule::subtractConst(x[j], m).value).value;
      total = rule::add(total, x[j]).value;
    }
    for (int32_t j = 0; j < out.cols(); ++j) x[j] = rule::divide(x[j], total).value;
  }
  return out;
}

}  // namespace morvane

// Values: a row-major grid of plain doubles, what a Matrix holds without its graph. Evaluating a
// network on Values computes every number a recorded forward pass would, by the same rules
// (autodiff/scalar_rules.hpp) in the same order, and records nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "matrix/matrix.hpp"

namespace morvane {

class Values {
 public:
  // rows x cols zeros. As with Matrix, a grid without rows may carry any column count.
  Values(int32_t rows, int32_t cols);
  // A copy of rows * cols numbers, row by row.
  Values(int32_t rows, int32_t cols, std::span<const double> rowMajor);
  static Values of(const Matrix& matrix);
  Matrix toMatrix() const;  // fresh leaves

  int32_t rows() const noexcept { return rows_; }
  int32_t cols() const noexcept { return cols_; }
  double* row(int32_t i) noexcept { return data_.data() + static_cast<std::size_t>(i) * cols_; }
  const double* row(int32_t i) const noexcept {
    return data_.data() + static_cast<std::size_t>(i) * cols_;
  }
  std::span<const double> all() const noexcept { return data_; }

  // Each element replaced by `op` of it.
  template <typename ElementOp>
  void apply(ElementOp op) {
    for (double& x : data_) x = op(x);
  }

 private:
  int32_t rows_;
  int32_t cols_;
  std::vector<double> data_;
};

// The counterparts of Matrix::matmul, Matrix::add(const Matrix&) and Matrix::softmax, with their
// messages for shapes that do not fit.
Values product(const Values& left, const Values& right);
Values sum(const Values& left, const Values& right);
Values softmaxRows(const Values& input);

std::string productMismatch(int32_t rows, int32_t cols, int32_t otherRows, int32_t otherCols);
std::string sumMismatch(int32_t rows, int32_t cols, int32_t otherRows, int32_t otherCols);

}  // namespace morvane

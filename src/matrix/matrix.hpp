// Matrix: a row-major grid of Var handles with a shape fixed at construction. Slots are only ever
// replaced, never added or removed; copying a Matrix copies the handles, so copies share nodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "autodiff/var.hpp"

namespace morvane {

class Matrix {
 public:
  // Every slot gets its own fresh leaf holding 0.0. A negative count that must be sized fails with
  // std::length_error; with zero rows, any column count is stored as given.
  Matrix(int32_t rows, int32_t cols);

  // A rows x cols matrix of new leaves holding draw(), called rows * cols times in row-major order
  // before any node exists, with the nodes created column by column: a matrix product reads its
  // right operand down the columns, and a weight matrix's column then lies side by side in memory.
  // Shapes are checked as by the constructor above.
  template <typename Draw>
  static Matrix leavesByColumn(int32_t rows, int32_t cols, Draw draw) {
    Matrix m(rows, cols, Unfilled{});
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    for (int32_t i = 0; i < rows; ++i)
      for (int32_t j = 0; j < cols; ++j) values.push_back(draw());
    m.fillByColumn(values);
    return m;
  }

  // Bulk transfer of plain numbers, row by row, for callers holding whole arrays. Each span must
  // hold exactly rows * cols numbers, or std::invalid_argument is thrown before anything changes.
  // fromValues makes every slot a fresh leaf; setValues writes into the existing nodes as an
  // optimizer step does, so every handle sharing a node sees the new value.
  static Matrix fromValues(int32_t rows, int32_t cols, std::span<const double> values);
  void setValues(std::span<const double> values);
  void copyValuesTo(std::span<double> out) const;
  void copyGradsTo(std::span<double> out) const;
  // Gradients computed elsewhere (another process's backward pass), written into these nodes.
  void setGrads(std::span<const double> grads);

  int32_t rows() const noexcept { return rows_; }
  int32_t cols() const noexcept { return cols_; }

  // Unchecked element access for native code, which stays within the shape itself.
  Var& operator()(int32_t i, int32_t j) { return data_[i][j]; }
  const Var& operator()(int32_t i, int32_t j) const { return data_[i][j]; }
  std::vector<Var>& row(int32_t i) { return data_[i]; }
  const std::vector<Var>& row(int32_t i) const { return data_[i]; }

  // Checked access for callers outside the library. A negative index counts from the end, once;
  // out-of-range indices throw std::out_of_range naming the indices as given.
  int32_t checkedRow(int32_t index) const;
  Var& at(int32_t i, int32_t j);
  Matrix getRow(int32_t index) const;             // a 1 x cols matrix sharing the row's nodes
  void checkRowLength(std::size_t length) const;  // std::runtime_error unless length == cols
  void setRow(int32_t index, std::vector<Var> values);

  // Each element's gradient to 0.0 and its parent links cut. The elements are taken in tiles
  // (forEachByTiles): resetting one node is the same whenever it happens.
  void resetGradAndParents();

  // f(element) for every slot, in tiles of kTileRows rows, each tile column by column. A weight
  // matrix's nodes lie column by column (leavesByColumn), so a tile's column is a run of neighbours
  // in memory and a tile reads each field along cache lines and pages; row by row, every element
  // of a row lies in another page. For updates whose result does not depend on the order in
  // which slots are visited.
  static constexpr int32_t kTileRows = 64;
  template <typename F>
  void forEachByTiles(F f) {
    for (int32_t top = 0; top < rows_; top += kTileRows) {
      const int32_t bottom = rows_ - top < kTileRows ? rows_ : top + kTileRows;
      for (int32_t j = 0; j < cols_; ++j)
        for (int32_t i = top; i < bottom; ++i) f(data_[i][j]);
    }
  }
  void randomInit();  // every slot a new leaf drawn uniformly from [-0.01, 0.01)
  std::string getValsMatrix() const;
  std::string getGradsMatrix() const;
  std::string toString() const;  // "Matrix(r, c) = \n" followed by the values

  // Element-wise family (matrix_ops.cpp): the Var operation of the same name on every element.
  Matrix add(double other) const;
  Matrix subtract(double other) const;
  Matrix multiply(double other) const;
  Matrix divide(double other) const;
  Matrix pow(int32_t power) const;
  Matrix sin() const;
  Matrix cos() const;
  Matrix tan() const;
  Matrix sec() const;
  Matrix csc() const;
  Matrix cot() const;
  Matrix log() const;
  Matrix exp() const;
  Matrix abs() const;
  Matrix relu() const;
  Matrix leakyRelu(double alpha = 0.01) const;
  Matrix tanh() const;
  Matrix sigmoid() const;
  Matrix silu() const;
  Matrix elu(double alpha = 1.0) const;
  Matrix sqrt() const;
  Matrix power(double exponent) const;
  Matrix power(const Var& exponent) const;  // every element to the one exponent node
  Matrix log1p() const;
  Matrix expm1() const;
  Matrix softplus() const;

  // Sum and difference with `other` broadcast to this shape: same shape, a 1x1, a 1 x cols row,
  // or a rows x 1 column. Anything else throws std::runtime_error.
  Matrix add(const Matrix& other) const;
  Matrix subtract(const Matrix& other) const;

  // Matrix product; throws std::runtime_error unless cols() == other.rows().
  Matrix matmul(const Matrix& other) const;

  // Row-wise softmax, shifted by each row's maximum so that no exponential overflows.
  Matrix softmax() const;

 private:
  struct Unfilled {};
  // Shape only, rows reserved but empty: for results whose slots are built one by one, each slot
  // costing `nodesPerSlot` new nodes (refused up front when they cannot fit in memory).
  Matrix(int32_t rows, int32_t cols, Unfilled, std::uint64_t nodesPerSlot = 1);
  void fillByColumn(const std::vector<double>& rowMajorValues);

  template <typename ElementOp>
  Matrix map(ElementOp op) const;
  template <typename PairOp>
  Matrix broadcast(const Matrix& other, PairOp op) const;

  int32_t rows_;
  int32_t cols_;
  std::vector<std::vector<Var>> data_;
};

Matrix matmul(const Matrix& a, const Matrix& b);

}  // namespace morvane

#include "matrix/matrix.hpp"

#include <random>
#include <stdexcept>

#include "autodiff/format.hpp"
#include "autodiff/node_pool.hpp"

namespace morvane {

namespace {
// A shape whose nodes cannot fit is refused before the first node exists (std::bad_alloc). Negative
// counts are left to the vectors below, which refuse them with std::length_error.
void requireRoomFor(int32_t rows, int32_t cols, std::uint64_t nodesPerSlot) {
  if (rows <= 0 || cols <= 0) return;
  const auto slots = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  NodePool::requireRoom(slots * nodesPerSlot, sizeof(Var) / nodesPerSlot);
}
}  // namespace

Matrix::Matrix(int32_t rows, int32_t cols) : rows_(rows), cols_(cols) {
  requireRoomFor(rows, cols, 1);
  // Converting a negative count gives a size no vector can hold: std::length_error.
  data_.resize(static_cast<std::size_t>(rows));
  for (auto& row : data_) row.resize(static_cast<std::size_t>(cols));
}

Matrix::Matrix(int32_t rows, int32_t cols, Unfilled, std::uint64_t nodesPerSlot)
    : rows_(rows), cols_(cols) {
  requireRoomFor(rows, cols, nodesPerSlot);
  data_.resize(static_cast<std::size_t>(rows));
  for (auto& row : data_) row.reserve(static_cast<std::size_t>(cols));
}

void Matrix::fillByColumn(const std::vector<double>& rowMajorValues) {
  // A matrix without rows may carry a negative column count; as a size it would be near 2^64.
  if (rows_ <= 0 || cols_ <= 0) return;
  const auto rows = static_cast<std::size_t>(rows_), cols = static_cast<std::size_t>(cols_);
  std::vector<Var> byColumn;
  byColumn.reserve(rows * cols);
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) byColumn.emplace_back(rowMajorValues[i * cols + j]);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) data_[i].push_back(std::move(byColumn[j * rows + i]));
}

namespace {
bool normalise(int32_t& index, int32_t size) {
  const int64_t k = index < 0 ? int64_t{index} + size : index;
  if (k < 0 || k >= size) return false;
  index = static_cast<int32_t>(k);
  return true;
}
}  // namespace

int32_t Matrix::checkedRow(int32_t index) const {
  int32_t row = index;
  if (!normalise(row, rows_))
    throw std::out_of_range("Matrix row index " + std::to_string(index) + " out of range");
  return row;
}

Var& Matrix::at(int32_t i, int32_t j) {
  int32_t row = i, col = j;
  if (!normalise(row, rows_) || !normalise(col, cols_))
    throw std::out_of_range("Matrix indices " + std::to_string(i) + " and " + std::to_string(j) +
                            " out of range");
  return data_[row][col];
}

Matrix Matrix::getRow(int32_t index) const {
  const int32_t source = checkedRow(index);
  Matrix row(1, cols_, Unfilled{});
  row.data_[0] = data_[source];
  return row;
}

void Matrix::checkRowLength(std::size_t length) const {
  if (length != static_cast<std::size_t>(cols_))
    throw std::runtime_error("Row size mismatch: " + std::to_string(length) + " is not equal to " +
                             std::to_string(cols_));
}

void Matrix::setRow(int32_t index, std::vector<Var> values) {
  const int32_t row = checkedRow(index);
  checkRowLength(values.size());
  // Replace the slots one by one rather than the row vector: an element view (M[i, j] from
  // Python) points at the slot itself and must go on showing it, not freed storage.
  auto& slots = data_[row];
  for (std::size_t j = 0; j < values.size(); ++j) slots[j] = std::move(values[j]);
}

namespace {
// rows * cols as a span length; a matrix with no rows holds nothing, whatever its column count.
std::size_t slotCount(int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return 0;
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

void requireSlotCount(std::size_t given, int32_t rows, int32_t cols) {
  if (given != slotCount(rows, cols))
    throw std::invalid_argument(std::to_string(given) + " numbers given for a " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " matrix");
}
}  // namespace

Matrix Matrix::fromValues(int32_t rows, int32_t cols, std::span<const double> values) {
  if (rows < 0 || cols < 0) throw std::invalid_argument("a matrix shape cannot be negative");
  requireSlotCount(values.size(), rows, cols);
  Matrix m(rows, cols, Unfilled{});
  const double* next = values.data();
  for (auto& row : m.data_)
    for (int32_t j = 0; j < cols; ++j) row.emplace_back(*next++);
  return m;
}

void Matrix::setValues(std::span<const double> values) {
  requireSlotCount(values.size(), rows_, cols_);
  const double* next = values.data();
  for (auto& row : data_)
    for (Var& v : row) v.setVal(*next++);
}

void Matrix::copyValuesTo(std::span<double> out) const {
  requireSlotCount(out.size(), rows_, cols_);
  double* next = out.data();
  for (const auto& row : data_)
    for (const Var& v : row) *next++ = v.getVal();
}

void Matrix::copyGradsTo(std::span<double> out) const {
  requireSlotCount(out.size(), rows_, cols_);
  double* next = out.data();
  for (const auto& row : data_)
    for (const Var& v : row) *next++ = v.getGrad();
}

void Matrix::setGrads(std::span<const double> grads) {
  requireSlotCount(grads.size(), rows_, cols_);
  const double* next = grads.data();
  for (auto& row : data_)
    for (Var& v : row) v.setGrad(*next++);
}

void Matrix::resetGradAndParents() {
  forEachByTiles([](Var& v) { v.resetGradAndParents(); });
}

// Each element gets its own engine seeded from the random device.
void Matrix::randomInit() {
  std::random_device device;
  std::uniform_real_distribution<double> uniform(-0.01, 0.01);
  for (auto& row : data_) {
    for (Var& v : row) {
      std::mt19937 engine(device());
      v = Var(uniform(engine));
    }
  }
}

namespace {
template <typename Read>
std::string dump(const std::vector<std::vector<Var>>& data, Read read) {
  std::string text;
  for (const auto& row : data) {
    for (const Var& v : row) {
      appendFixed(text, read(v));
      text += ' ';
    }
    text += '\n';
  }
  return text;
}
}  // namespace

std::string Matrix::getValsMatrix() const {
  return dump(data_, [](const Var& v) { return v.getVal(); });
}

std::string Matrix::getGradsMatrix() const {
  return dump(data_, [](const Var& v) { return v.getGrad(); });
}

std::string Matrix::toString() const {
  return "Matrix(" + std::to_string(rows_) + ", " + std::to_string(cols_) + ") = \n" +
         getValsMatrix();
}

}  // namespace morvane

// Every loss: check the shapes, fold one term per element (or row) into a running total that starts
// from a 0.0 leaf, then divide by a leaf holding the count N. Each step is one graph node.
#include "train/losses.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane {

namespace {

std::string shape(const Matrix& m) {
  return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

void requireSameShape(const Matrix& labels, const Matrix& preds) {
  if (labels.rows() != preds.rows() || labels.cols() != preds.cols())
    throw std::runtime_error("Dimension mismatch when attempting to compute loss - labels: " +
                             shape(labels) + " preds: " + shape(preds));
}

double elementCount(const Matrix& m) {
  return static_cast<double>(static_cast<int64_t>(m.rows()) * m.cols());
}

// Labels hold class indices as values; a value beyond 32 bits (an infinity too) maps to INT32_MIN,
// which no class index range contains.
int32_t classIndex(double label) {
  if (!(label > -2147483649.0 && label < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(label);
}

// 1.7 or -0.2 is no class: truncating it would train on a class nobody meant. NaN is not whole
// either; an infinity is, and falls out of range.
bool isWhole(double label) { return label == std::trunc(label); }

// Checks every row's class index before any node exists, so a failed call changes no node.
std::vector<int32_t> classIndices(const std::string& lossName, const Matrix& labels,
                                  const Matrix& scores, const std::string& scoresName) {
  if (labels.rows() != scores.rows())
    throw std::runtime_error("Dimension mismatch in " + lossName + " - labels rows: (" +
                             std::to_string(labels.rows()) + ") " + scoresName + " rows: (" +
                             std::to_string(scores.rows()) + ")");
  if (labels.cols() != 1)
    throw std::runtime_error(lossName + " expects labels shape (N, 1) with class indices");
  std::vector<int32_t> indices;
  indices.reserve(static_cast<std::size_t>(labels.rows()));
  for (int32_t i = 0; i < labels.rows(); ++i) {
    const double label = labels(i, 0).getVal();
    if (!isWhole(label))
      throw std::runtime_error(lossName + " class index is not a whole number at row " +
                               std::to_string(i));
    const int32_t k = classIndex(label);
    if (k < 0 || k >= scores.cols())
      throw std::runtime_error(lossName + " class index out of range at row " + std::to_string(i));
    indices.push_back(k);
  }
  return indices;
}

Var meanOver(const Var& total, double count) { return total.divide(Var(count)); }

}  // namespace

Var MSELoss(const Matrix& labels, const Matrix& preds) {
  requireSameShape(labels, preds);
  Var loss(0.0);
  for (int32_t i = 0; i < labels.rows(); ++i)
    for (int32_t j = 0; j < labels.cols(); ++j)
      loss = loss.add(labels(i, j).subtract(preds(i, j)).pow(2));
  return meanOver(loss, elementCount(labels));
}

Var MAELoss(const Matrix& labels, const Matrix& preds) {
  requireSameShape(labels, preds);
  Var loss(0.0);
  for (int32_t i = 0; i < labels.rows(); ++i)
    for (int32_t j = 0; j < labels.cols(); ++j)
      loss = loss.add(labels(i, j).subtract(preds(i, j)).abs());
  return meanOver(loss, elementCount(labels));
}

Var BCELoss(const Matrix& labels, const Matrix& preds, double eps) {
  requireSameShape(labels, preds);
  Var loss(0.0);
  for (int32_t i = 0; i < labels.rows(); ++i) {
    for (int32_t j = 0; j < labels.cols(); ++j) {
      const Var& y = labels(i, j);
      const Var& p = preds(i, j);
      const Var a = p.add(eps);
      const Var one(1.0);
      const Var q = one.subtract(p);
      const Var r = q.add(eps);
      const Var la = a.log();
      const Var lb = r.log();
      const Var t1 = y.multiply(la);
      const Var w = one.subtract(y);
      const Var t2 = w.multiply(lb);
      loss = loss.subtract(t1.add(t2));
    }
  }
  return meanOver(loss, elementCount(labels));
}

Var CrossEntropyLoss(const Matrix& labels, const Matrix& preds, double eps) {
  const std::vector<int32_t> classes = classIndices("CrossEntropyLoss", labels, preds, "preds");
  Var loss(0.0);
  for (int32_t i = 0; i < labels.rows(); ++i) {
    const std::vector<Var>& row = preds.row(i);
    const auto k = static_cast<std::size_t>(classes[i]);
    loss = loss.subtract(row[k].addReachingRow(eps, row, k).log());
  }
  return meanOver(loss, static_cast<double>(labels.rows()));
}

// Per row: lse = ln(sum_j e^(z_j - m)) + m with m the row maximum as a constant, term z_k - lse.
Var CrossEntropyLossWithLogits(const Matrix& labels, const Matrix& logits, double /*eps*/) {
  const std::vector<int32_t> classes =
      classIndices("CrossEntropyLossWithLogits", labels, logits, "logits");
  Var loss(0.0);
  for (int32_t i = 0; i < labels.rows(); ++i) {
    const std::vector<Var>& z = logits.row(i);
    double m = z[0].getVal();
    for (const Var& x : z)
      if (x.getVal() > m) m = x.getVal();
    Var sum(0.0);
    for (const Var& x : z) sum = sum.add(x.subtract(m).exp());
    const Var lse = sum.log().add(m);
    loss = loss.subtract(z[classes[i]].subtract(lse));
  }
  return meanOver(loss, static_cast<double>(labels.rows()));
}

}  // namespace morvane

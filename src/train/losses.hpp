// Loss functions: each reduces labels and predictions to one Var, the root of a graph built only
// from scalar operations. Set its grad to 1.0 and call backward() to train.
#pragma once

#include "autodiff/var.hpp"
#include "matrix/matrix.hpp"

namespace morvane {

// (1/N) sum (y - p)^2 over all N elements; labels and predictions must have equal shapes.
Var MSELoss(const Matrix& labels, const Matrix& preds);
// (1/N) sum |y - p|.
Var MAELoss(const Matrix& labels, const Matrix& preds);
// -(1/N) sum [y ln(p + eps) + (1 - y) ln(1 - p + eps)].
Var BCELoss(const Matrix& labels, const Matrix& preds, double eps = 1e-07);
// -(1/N) sum_i ln(preds[i][k_i] + eps); labels is (N, 1) holding class indices k_i.
Var CrossEntropyLoss(const Matrix& labels, const Matrix& preds, double eps = 1e-09);
// (1/N) sum_i [logsumexp(z_i) - z_i,k_i], computed stably; `eps` takes no part.
Var CrossEntropyLossWithLogits(const Matrix& labels, const Matrix& logits, double eps = 1e-09);

}  // namespace morvane

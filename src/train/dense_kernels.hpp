// The loops of the dense re-run (train/dense_network.hpp): a Linear layer's product, bias addition
// and gradients, and the element-wise activations, over contiguous row-major arrays.
//
// Each loop computes, for every output, exactly the operations the recorded graph would: the same
// multiplications and additions, operands in the same places, in the same order, one rounding
// each (the build contracts no multiply-add). Only independent outputs share a vector, so a vector
// lane is the scalar computation of one output; the tails the vectors leave are that computation
// written for one element. The results are therefore the same on every instruction set: the
// portable SSE2 loops and the AVX2 ones, chosen when the processor has them, give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "autodiff/node.hpp"

namespace morvane::dense {

// Which loops run: the widest the processor has (the default), or a narrower one by request, so
// that a test can compare every path the machine offers.
enum class Path : int { Best, Portable, Avx2 };
// Sets the path for later calls; false (and no change) for a path this processor cannot run.
bool usePath(Path path) noexcept;
Path currentPath() noexcept;
bool supported(Path path) noexcept;

// Z[i][j] = (((0.0 + W[0][j] X[i][0]) + W[1][j] X[i][1]) + ...) + b[j]: Var::addProduct's running
// sum from a zero leaf, then the broadcast bias. X is rows x K, W is K x J, Z rows x J.
void linearForward(const double* X, const double* W, const double* b, double* Z, std::int32_t rows,
                   std::int32_t K, std::int32_t J) noexcept;

// The same sums with W given by columns, each the K contiguous values at columns[j] (wherever they
// lie: the weights' own value fields where a column's nodes are consecutive in the pool), and X
// transposed (XT, K x rows). A vector lane is one row: no copy of W is needed, so this is the form
// for batches of at least kColumnsFormRows rows.
void linearForwardByColumns(const double* XT, const double* const* columns, const double* b,
                            double* Z, std::int32_t rows, std::int32_t K, std::int32_t J) noexcept;
inline constexpr std::int32_t kColumnsFormRows = 4;

// A Linear layer's bias gradient, from G (rows x J, the gradient of each output z): for r in
// rowOrder, db[j] = G[r][j] + db[j].
void linearBiasGradients(const double* G, const std::uint32_t* rowOrder, double* db,
                         std::int32_t rows, std::int32_t J) noexcept;

// A Linear layer's weight gradients, a column of W at a time, from GP (G + 0.0, the gradient the
// running sums hand each product): for r in rowOrder, dW[k][j] = X[r][k] GP[r][j] + dW[k][j].
// Column j of dW is the K contiguous values at columns[j], wherever they lie: the weights' own
// gradient fields where a column's nodes are consecutive in the pool.
void linearWeightGradients(const double* X, const double* GP, const std::uint32_t* rowOrder,
                           double* const* columns, std::int32_t rows, std::int32_t K,
                           std::int32_t J) noexcept;

// A Linear layer's input gradient: dX[i][k] = W[k][j] GP[i][j] + dX[i][k] for j in
// colOrder[i * J ...] (that row's order), from dX = +0.0. W is given by columns, as above.
void linearInputGradients(const double* const* columns, const double* GP,
                          const std::uint32_t* colOrder, double* dX, std::int32_t rows,
                          std::int32_t K, std::int32_t J) noexcept;

// H and D = the value and local derivative of `op` (an element-wise activation) at each U.
void activationForward(Op op, double constant, const double* U, double* H, double* D,
                       std::size_t n) noexcept;

}  // namespace morvane::dense

/*
 * Dense kernels for a linear layer's forward pass and its three gradients, plus an elementwise
 * activation pass that writes each value together with its derivative. Each public linear entry
 * calls through a table of four function pointers picked by the atomic `chosen`: a two-lane SSE2
 * table, and on x86-64 a four-lane AVX2 table when the running processor reports AVX2. Both tables
 * instantiate the same templates with a lane count N. The templates tile columns or rows into
 * blocks of vectors and finish leftovers with narrower blocks and then scalar loops. Inside every
 * sum the terms are added one at a time in a fixed order, and no multiply-add is fused, so each
 * lane performs the scalar loop's operations in the scalar loop's order. usePath may switch the
 * table at any time; a call already running keeps the table it read.
 */
#include "train/dense_kernels.hpp"

#include <atomic>
#include <cstring>

#include "autodiff/scalar_rules.hpp"

// The helpers below take and return AVX vectors by value, which the compiler warns changes the
// calling convention without AVX; they are always inlined, so no call passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace morvane::dense {

namespace {

// N doubles side by side, one output per lane; loads and stores need no alignment.
template <int N>
struct Lanes {
  using V [[gnu::vector_size(N * sizeof(double))]] = double;
};
template <int N>
using Vec = typename Lanes<N>::V;

// memcpy instead of a pointer cast keeps the access legal for any double pointer, whatever its
// alignment.
template <int N>
[[gnu::always_inline]] inline Vec<N> load(const double* p) {
  Vec<N> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <int N>
[[gnu::always_inline]] inline void store(double* p, const Vec<N>& v) {
  std::memcpy(p, &v, sizeof v);
}
template <int N>
[[gnu::always_inline]] inline Vec<N> splat(double x) {
  Vec<N> v;  // x itself in every lane: 0.0 + x would be another number for -0.0
  for (int l = 0; l < N; ++l) v[l] = x;
  return v;
}

// The running sums of R rows and T vectors of columns at once, so that R * T additions, each
// waiting on its own previous one, are in flight together.
template <int N, int R, int T>
[[gnu::always_inline]] inline void forwardBlock(const double* X, const double* W, const double* b,
                                                double* Z, std::int32_t K, std::int32_t J,
                                                std::int32_t j) {
  Vec<N> acc[R][T] = {};  // the zero leaf's +0.0
  for (std::int32_t k = 0; k < K; ++k) {
    Vec<N> w[T];
    // W is K x J row by row, so row k's T vectors for columns j .. j + T N - 1 are contiguous;
    // they are loaded once and reused for all R rows.
    for (int t = 0; t < T; ++t) w[t] = load<N>(W + static_cast<std::size_t>(k) * J + j + t * N);
    for (int r = 0; r < R; ++r) {
      // Every lane is a column multiplying the same input X[r][k], so that one value is broadcast.
      const Vec<N> x = splat<N>(X[static_cast<std::size_t>(r) * K + k]);
      for (int t = 0; t < T; ++t) acc[r][t] = acc[r][t] + w[t] * x;  // s + (W * x), as recorded
    }
  }
  // The bias is added after the whole sum, not used as its start, so the result is (sum) + b[j] as
  // in forwardScalar; starting from b would round differently.
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t)
      store<N>(Z + static_cast<std::size_t>(r) * J + j + t * N, acc[r][t] + load<N>(b + j + t * N));
}

// The reference order the vector paths reproduce: s starts at +0.0, takes W[k][j] * X[r][k] for k
// = 0 .. K - 1, then adds b[j]. Only R = 1 is instantiated.
template <int R>
[[gnu::always_inline]] inline void forwardScalar(const double* X, const double* W, const double* b,
                                                 double* Z, std::int32_t K, std::int32_t J,
                                                 std::int32_t j) {
  for (int r = 0; r < R; ++r) {
    double s = 0.0;
    for (std::int32_t k = 0; k < K; ++k)
      s = s + W[static_cast<std::size_t>(k) * J + j] * X[static_cast<std::size_t>(r) * K + k];
    Z[static_cast<std::size_t>(r) * J + j] = s + b[j];
  }
}

// A block of columns through every row of the batch before the next block: the block's part of
// W (K x T N) stays in the cache while the rows go by, instead of all of W once per pair of rows.
template <int N, int T>
[[gnu::always_inline]] inline void forwardColumns(const double* X, const double* W, const double* b,
                                                  double* Z, std::int32_t rows, std::int32_t K,
                                                  std::int32_t J, std::int32_t j) {
  // Rows go two at a time so each loaded weight vector serves two rows; with rows = 5 the pairs
  // start at rows 0 and 2, and row 4 takes a one-row block.
  std::int32_t i = 0;
  for (; i + 2 <= rows; i += 2)
    forwardBlock<N, 2, T>(X + static_cast<std::size_t>(i) * K, W, b,
                          Z + static_cast<std::size_t>(i) * J, K, J, j);
  for (; i < rows; ++i)
    forwardBlock<N, 1, T>(X + static_cast<std::size_t>(i) * K, W, b,
                          Z + static_cast<std::size_t>(i) * J, K, J, j);
}

template <int N>
[[gnu::always_inline]] inline void forwardBody(const double* X, const double* W, const double* b,
                                               double* Z, std::int32_t rows, std::int32_t K,
                                               std::int32_t J) {
  std::int32_t j = 0;
  // Widest tiles first, then single vectors, then one column at a time. With N = 4 and J = 21:
  // columns 0..15 as one tile, 16..19 as one vector, column 20 scalar; with N = 2 the tiles start
  // at 0 and 8, the vectors at 16 and 18, and column 20 is scalar.
  for (; j + 4 * N <= J; j += 4 * N) forwardColumns<N, 4>(X, W, b, Z, rows, K, J, j);
  for (; j + N <= J; j += N) forwardColumns<N, 1>(X, W, b, Z, rows, K, J, j);
  for (; j < J; ++j)
    for (std::int32_t i = 0; i < rows; ++i)
      forwardScalar<1>(X + static_cast<std::size_t>(i) * K, W, b,
                       Z + static_cast<std::size_t>(i) * J, K, J, j);
}

// Columns j .. j + C - 1 of Z for rows i .. i + T N - 1, a lane per row: the C T running sums
// are in flight together, and each weight is read once from its column for the T N rows.
template <int N, int C, int T>
[[gnu::always_inline]] inline void columnsBlock(const double* XT, const double* const* columns,
                                                const double* b, double* Z, std::int32_t rows,
                                                std::int32_t K, std::int32_t J, std::int32_t j,
                                                std::int32_t i) {
  Vec<N> acc[C][T] = {};  // the zero leaf's +0.0
  for (std::int32_t k = 0; k < K; ++k) {
    Vec<N> x[T];
    // XT holds X transposed, K rows of `rows` values, so feature k of T N consecutive batch rows
    // is contiguous.
    for (int t = 0; t < T; ++t) x[t] = load<N>(XT + static_cast<std::size_t>(k) * rows + i + t * N);
    for (int c = 0; c < C; ++c) {
      // columns[j + c] points to column j + c of W as K contiguous weights; one weight is
      // broadcast because each lane here is a batch row.
      const Vec<N> w = splat<N>(columns[j + c][k]);
      for (int t = 0; t < T; ++t) acc[c][t] = acc[c][t] + w * x[t];  // s + (W * x), as recorded
    }
  }
  for (int c = 0; c < C; ++c)
    for (int t = 0; t < T; ++t) {
      const Vec<N> z = acc[c][t] + splat<N>(b[j + c]);
      // Lanes are rows, so the results go out one at a time with stride J into the row-major Z
      // instead of as a vector store.
      for (int l = 0; l < N; ++l) Z[static_cast<std::size_t>(i + t * N + l) * J + j + c] = z[l];
    }
}

template <int N, int C, int T>
[[gnu::always_inline]] inline void columnsRows(const double* XT, const double* const* columns,
                                               const double* b, double* Z, std::int32_t rows,
                                               std::int32_t K, std::int32_t J, std::int32_t i) {
  std::int32_t j = 0;
  for (; j + C <= J; j += C) columnsBlock<N, C, T>(XT, columns, b, Z, rows, K, J, j, i);
  for (; j < J; ++j) columnsBlock<N, 1, T>(XT, columns, b, Z, rows, K, J, j, i);
}

template <int N>
[[gnu::always_inline]] inline void columnsBody(const double* XT, const double* const* columns,
                                               const double* b, double* Z, std::int32_t rows,
                                               std::int32_t K, std::int32_t J) {
  std::int32_t i = 0;
  // Tiles of 4 N rows with two columns per block, then N-row tiles with four columns per block,
  // then single rows in scalar. With N = 4 and rows = 37: tiles at 0 and 16, an N-row tile at 32,
  // and row 36 scalar.
  for (; i + 4 * N <= rows; i += 4 * N) columnsRows<N, 2, 4>(XT, columns, b, Z, rows, K, J, i);
  for (; i + N <= rows; i += N) columnsRows<N, 4, 1>(XT, columns, b, Z, rows, K, J, i);
  for (; i < rows; ++i)
    for (std::int32_t j = 0; j < J; ++j) {
      double s = 0.0;
      for (std::int32_t k = 0; k < K; ++k)
        s = s + columns[j][k] * XT[static_cast<std::size_t>(k) * rows + i];
      Z[static_cast<std::size_t>(i) * J + j] = s + b[j];
    }
}

// Columns j .. j + C - 1 of dW, rows k .. k + T N - 1, through every row of the batch in rowOrder:
// a lane is one weight, and the C columns share the loads of X.
template <int N, int C, int T>
[[gnu::always_inline]] inline void weightBlock(const double* X, const double* GP,
                                               const std::uint32_t* rowOrder,
                                               double* const* columns, std::int32_t rows,
                                               std::int32_t K, std::int32_t J, std::int32_t j,
                                               std::int32_t k) {
  // The accumulators start from what dW already holds, not from zero, so this batch's terms are
  // added onto the existing gradient; to get this batch alone the columns must be cleared first.
  Vec<N> acc[C][T];
  for (int c = 0; c < C; ++c)
    for (int t = 0; t < T; ++t) acc[c][t] = load<N>(columns[j + c] + k + t * N);
  for (std::int32_t n = 0; n < rows; ++n) {
    // rowOrder fixes the order in which batch rows are summed, and with it the rounding; each
    // entry must name a row of X and GP.
    const std::size_t row = rowOrder[n];
    Vec<N> x[T];
    for (int t = 0; t < T; ++t) x[t] = load<N>(X + row * K + k + t * N);
    for (int c = 0; c < C; ++c) {
      const Vec<N> g = splat<N>(GP[row * J + j + c]);
      // Product first and then the running sum, the same order as the scalar tail in
      // weightColumns.
      for (int t = 0; t < T; ++t) acc[c][t] = x[t] * g + acc[c][t];
    }
  }
  for (int c = 0; c < C; ++c)
    for (int t = 0; t < T; ++t) store<N>(columns[j + c] + k + t * N, acc[c][t]);
}

template <int N, int C>
[[gnu::always_inline]] inline void weightColumns(const double* X, const double* GP,
                                                 const std::uint32_t* rowOrder,
                                                 double* const* columns, std::int32_t rows,
                                                 std::int32_t K, std::int32_t J, std::int32_t j) {
  std::int32_t k = 0;
  // With N = 2 and K = 11: one 8-row tile at k = 0, a single vector at k = 8, and k = 10 scalar.
  for (; k + 4 * N <= K; k += 4 * N)
    weightBlock<N, C, 4>(X, GP, rowOrder, columns, rows, K, J, j, k);
  for (; k + N <= K; k += N) weightBlock<N, C, 1>(X, GP, rowOrder, columns, rows, K, J, j, k);
  for (; k < K; ++k)
    for (int c = 0; c < C; ++c) {
      double& d = columns[j + c][k];
      for (std::int32_t n = 0; n < rows; ++n) {
        const std::size_t row = rowOrder[n];
        d = X[row * K + k] * GP[row * J + j + c] + d;
      }
    }
}

template <int N>
[[gnu::always_inline]] inline void weightBody(const double* X, const double* GP,
                                              const std::uint32_t* rowOrder, double* const* columns,
                                              std::int32_t rows, std::int32_t K, std::int32_t J) {
  std::int32_t j = 0;
  // Pairs of dW columns share each load of X; an odd last column is done alone.
  for (; j + 2 <= J; j += 2) weightColumns<N, 2>(X, GP, rowOrder, columns, rows, K, J, j);
  for (; j < J; ++j) weightColumns<N, 1>(X, GP, rowOrder, columns, rows, K, J, j);
}

// dX row i, columns k .. k + T N - 1, through that row's columns j in their order.
template <int N, int T>
[[gnu::always_inline]] inline void inputBlock(const double* const* columns, const double* gp,
                                              const std::uint32_t* order, double* dx,
                                              std::int32_t J, std::int32_t k) {
  Vec<N> acc[T] = {};  // a node's gradient before anything is added: +0.0
  // order is this row's own column order, so each row of dX may sum its J terms in a different
  // order.
  for (std::int32_t n = 0; n < J; ++n) {
    const std::size_t j = order[n];
    const Vec<N> g = splat<N>(gp[j]);
    for (int t = 0; t < T; ++t) acc[t] = load<N>(columns[j] + k + t * N) * g + acc[t];
  }
  // Stores, not adds: dX is overwritten, unlike dW.
  for (int t = 0; t < T; ++t) store<N>(dx + k + t * N, acc[t]);
}

template <int N>
[[gnu::always_inline]] inline void inputBody(const double* const* columns, const double* GP,
                                             const std::uint32_t* colOrder, double* dX,
                                             std::int32_t rows, std::int32_t K, std::int32_t J) {
  for (std::int32_t i = 0; i < rows; ++i) {
    const double* gp = GP + static_cast<std::size_t>(i) * J;
    // colOrder holds J column indices for every batch row, laid out row after row.
    const std::uint32_t* order = colOrder + static_cast<std::size_t>(i) * J;
    double* dx = dX + static_cast<std::size_t>(i) * K;
    std::int32_t k = 0;
    for (; k + 4 * N <= K; k += 4 * N) inputBlock<N, 4>(columns, gp, order, dx, J, k);
    for (; k + N <= K; k += N) inputBlock<N, 1>(columns, gp, order, dx, J, k);
    for (; k < K; ++k) {
      double d = 0.0;
      for (std::int32_t n = 0; n < J; ++n) {
        const std::size_t j = order[n];
        d = columns[j][k] * gp[j] + d;
      }
      dx[k] = d;
    }
  }
}

// Each member has the exact type of the public entry it serves, so a table cannot be built from a
// function whose signature differs.
struct Kernels {
  decltype(&linearForward) forward;
  decltype(&linearForwardByColumns) byColumns;
  decltype(&linearWeightGradients) weights;
  decltype(&linearInputGradients) inputs;
};

// Two doubles a vector: SSE2, which every x86-64 processor has.
void forwardPortable(const double* X, const double* W, const double* b, double* Z,
                     std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  forwardBody<2>(X, W, b, Z, rows, K, J);
}
void byColumnsPortable(const double* XT, const double* const* columns, const double* b, double* Z,
                       std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  columnsBody<2>(XT, columns, b, Z, rows, K, J);
}
void weightsPortable(const double* X, const double* GP, const std::uint32_t* rowOrder,
                     double* const* columns, std::int32_t rows, std::int32_t K,
                     std::int32_t J) noexcept {
  weightBody<2>(X, GP, rowOrder, columns, rows, K, J);
}
void inputsPortable(const double* const* columns, const double* GP, const std::uint32_t* colOrder,
                    double* dX, std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  inputBody<2>(columns, GP, colOrder, dX, rows, K, J);
}
constexpr Kernels kPortable{forwardPortable, byColumnsPortable, weightsPortable, inputsPortable};

#if defined(__x86_64__)
// Four doubles a vector. AVX2 alone: no fused multiply-add (a separate target), and the build
// contracts none anyway.
[[gnu::target("avx2")]] void forwardAvx2(const double* X, const double* W, const double* b,
                                         double* Z, std::int32_t rows, std::int32_t K,
                                         std::int32_t J) noexcept {
  forwardBody<4>(X, W, b, Z, rows, K, J);
}
[[gnu::target("avx2")]] void byColumnsAvx2(const double* XT, const double* const* columns,
                                           const double* b, double* Z, std::int32_t rows,
                                           std::int32_t K, std::int32_t J) noexcept {
  columnsBody<4>(XT, columns, b, Z, rows, K, J);
}
[[gnu::target("avx2")]] void weightsAvx2(const double* X, const double* GP,
                                         const std::uint32_t* rowOrder, double* const* columns,
                                         std::int32_t rows, std::int32_t K,
                                         std::int32_t J) noexcept {
  weightBody<4>(X, GP, rowOrder, columns, rows, K, J);
}
[[gnu::target("avx2")]] void inputsAvx2(const double* const* columns, const double* GP,
                                        const std::uint32_t* colOrder, double* dX,
                                        std::int32_t rows, std::int32_t K,
                                        std::int32_t J) noexcept {
  inputBody<4>(columns, GP, colOrder, dX, rows, K, J);
}
constexpr Kernels kAvx2{forwardAvx2, byColumnsAvx2, weightsAvx2, inputsAvx2};
#endif

// This asks the processor the program is running on, not the build target, so the AVX2 table is
// taken only where it can execute.
bool hasAvx2() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

Path bestPath() noexcept { return hasAvx2() ? Path::Avx2 : Path::Portable; }

// Set during static initialisation to the best supported path. Relaxed ordering suffices because
// only the enum value itself is shared; no other data is published through it.
std::atomic<Path> chosen{bestPath()};

const Kernels& kernels() noexcept {
#if defined(__x86_64__)
  // Outside x86-64 the AVX2 table does not exist, so every stored value yields the portable table.
  if (chosen.load(std::memory_order_relaxed) == Path::Avx2) return kAvx2;
#endif
  return kPortable;
}

}  // namespace

// Only Avx2 can be unsupported; Portable and Best always pass.
bool supported(Path path) noexcept { return path != Path::Avx2 || hasAvx2(); }

bool usePath(Path path) noexcept {
  // An unsupported path leaves the current choice unchanged.
  if (!supported(path)) return false;
  // Best is resolved to a concrete path before it is stored.
  chosen.store(path == Path::Best ? bestPath() : path, std::memory_order_relaxed);
  return true;
}

Path currentPath() noexcept { return chosen.load(std::memory_order_relaxed); }

void linearForward(const double* X, const double* W, const double* b, double* Z, std::int32_t rows,
                   std::int32_t K, std::int32_t J) noexcept {
  kernels().forward(X, W, b, Z, rows, K, J);
}

void linearForwardByColumns(const double* XT, const double* const* columns, const double* b,
                            double* Z, std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  kernels().byColumns(XT, columns, b, Z, rows, K, J);
}

// Scalar on every path. Each row's gradient is added into db in rowOrder order as g + db, so db
// must already hold the starting value, for example zeros for this batch alone.
void linearBiasGradients(const double* G, const std::uint32_t* rowOrder, double* db,
                         std::int32_t rows, std::int32_t J) noexcept {
  for (std::int32_t n = 0; n < rows; ++n) {
    const double* g = G + static_cast<std::size_t>(rowOrder[n]) * J;
    for (std::int32_t j = 0; j < J; ++j) db[j] = g[j] + db[j];
  }
}

void linearWeightGradients(const double* X, const double* GP, const std::uint32_t* rowOrder,
                           double* const* columns, std::int32_t rows, std::int32_t K,
                           std::int32_t J) noexcept {
  kernels().weights(X, GP, rowOrder, columns, rows, K, J);
}

void linearInputGradients(const double* const* columns, const double* GP,
                          const std::uint32_t* colOrder, double* dX, std::int32_t rows,
                          std::int32_t K, std::int32_t J) noexcept {
  kernels().inputs(columns, GP, colOrder, dX, rows, K, J);
}

namespace {
template <typename Rule>
void mapRule(const double* U, double* H, double* D, std::size_t n, Rule rule) {
  for (std::size_t e = 0; e < n; ++e) {
    // One evaluation of the rule gives both the value written to H and the derivative written to D
    // for the same input.
    const rule::Unary r = rule(U[e]);
    H[e] = r.value;
    D[e] = r.dx;
  }
}
}  // namespace

void activationForward(Op op, double constant, const double* U, double* H, double* D,
                       std::size_t n) noexcept {
  switch (op) {
    case Op::Relu:
      return mapRule(U, H, D, n, [](double x) { return rule::relu(x); });
    case Op::LeakyRelu:
      // Only LeakyRelu and Elu read `constant`; the other cases ignore it.
      return mapRule(U, H, D, n, [constant](double x) { return rule::leakyRelu(x, constant); });
    case Op::Tanh:
      return mapRule(U, H, D, n, [](double x) { return rule::tanh(x); });
    case Op::Sigmoid:
      return mapRule(U, H, D, n, [](double x) { return rule::sigmoid(x); });
    case Op::Silu:
      return mapRule(U, H, D, n, [](double x) { return rule::silu(x); });
    case Op::Elu:
      return mapRule(U, H, D, n, [constant](double x) { return rule::elu(x, constant); });
    default:
      // For any other op, H and D are left unwritten.
      return;  // the network refuses every other operation before a dense re-run exists
  }
}

}  // namespace morvane::dense

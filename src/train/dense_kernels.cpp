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
    for (int t = 0; t < T; ++t) w[t] = load<N>(W + static_cast<std::size_t>(k) * J + j + t * N);
    for (int r = 0; r < R; ++r) {
      const Vec<N> x = splat<N>(X[static_cast<std::size_t>(r) * K + k]);
      for (int t = 0; t < T; ++t) acc[r][t] = acc[r][t] + w[t] * x;  // s + (W * x), as recorded
    }
  }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t)
      store<N>(Z + static_cast<std::size_t>(r) * J + j + t * N, acc[r][t] + load<N>(b + j + t * N));
}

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

template <int N, int R>
[[gnu::always_inline]] inline void forwardRows(const double* X, const double* W, const double* b,
                                               double* Z, std::int32_t K, std::int32_t J) {
  std::int32_t j = 0;
  for (; j + 4 * N <= J; j += 4 * N) forwardBlock<N, R, 4>(X, W, b, Z, K, J, j);
  for (; j + N <= J; j += N) forwardBlock<N, R, 1>(X, W, b, Z, K, J, j);
  for (; j < J; ++j) forwardScalar<R>(X, W, b, Z, K, J, j);
}

template <int N>
[[gnu::always_inline]] inline void forwardBody(const double* X, const double* W, const double* b,
                                               double* Z, std::int32_t rows, std::int32_t K,
                                               std::int32_t J) {
  std::int32_t i = 0;
  for (; i + 2 <= rows; i += 2)
    forwardRows<N, 2>(X + static_cast<std::size_t>(i) * K, W, b,
                      Z + static_cast<std::size_t>(i) * J, K, J);
  for (; i < rows; ++i)
    forwardRows<N, 1>(X + static_cast<std::size_t>(i) * K, W, b,
                      Z + static_cast<std::size_t>(i) * J, K, J);
}

// dW rows k .. k + R - 1, columns j .. j + T N - 1, through every row of the batch in rowOrder.
template <int N, int R, int T>
[[gnu::always_inline]] inline void weightBlock(const double* X, const double* GP,
                                               const std::uint32_t* rowOrder, double* dW,
                                               std::int32_t rows, std::int32_t K, std::int32_t J,
                                               std::int32_t k, std::int32_t j) {
  Vec<N> acc[R][T];
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t)
      acc[r][t] = load<N>(dW + static_cast<std::size_t>(k + r) * J + j + t * N);
  for (std::int32_t n = 0; n < rows; ++n) {
    const std::size_t row = rowOrder[n];
    Vec<N> g[T];
    for (int t = 0; t < T; ++t) g[t] = load<N>(GP + row * J + j + t * N);
    for (int r = 0; r < R; ++r) {
      const Vec<N> x = splat<N>(X[row * K + k + r]);
      for (int t = 0; t < T; ++t) acc[r][t] = x * g[t] + acc[r][t];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int t = 0; t < T; ++t)
      store<N>(dW + static_cast<std::size_t>(k + r) * J + j + t * N, acc[r][t]);
}

template <int N, int R>
[[gnu::always_inline]] inline void weightRows(const double* X, const double* GP,
                                              const std::uint32_t* rowOrder, double* dW,
                                              std::int32_t rows, std::int32_t K, std::int32_t J,
                                              std::int32_t k) {
  std::int32_t j = 0;
  for (; j + 4 * N <= J; j += 4 * N) weightBlock<N, R, 4>(X, GP, rowOrder, dW, rows, K, J, k, j);
  for (; j + N <= J; j += N) weightBlock<N, R, 1>(X, GP, rowOrder, dW, rows, K, J, k, j);
  for (; j < J; ++j)
    for (int r = 0; r < R; ++r) {
      double& d = dW[static_cast<std::size_t>(k + r) * J + j];
      for (std::int32_t n = 0; n < rows; ++n) {
        const std::size_t row = rowOrder[n];
        d = X[row * K + k + r] * GP[row * J + j] + d;
      }
    }
}

template <int N>
[[gnu::always_inline]] inline void parameterBody(const double* X, const double* G, const double* GP,
                                                 const std::uint32_t* rowOrder, double* dW,
                                                 double* db, std::int32_t rows, std::int32_t K,
                                                 std::int32_t J) {
  for (std::int32_t n = 0; n < rows; ++n) {
    const double* g = G + static_cast<std::size_t>(rowOrder[n]) * J;
    for (std::int32_t j = 0; j < J; ++j) db[j] = g[j] + db[j];
  }
  std::int32_t k = 0;
  for (; k + 2 <= K; k += 2) weightRows<N, 2>(X, GP, rowOrder, dW, rows, K, J, k);
  for (; k < K; ++k) weightRows<N, 1>(X, GP, rowOrder, dW, rows, K, J, k);
}

// dX row i, columns k .. k + T N - 1, through that row's columns j in their order.
template <int N, int T>
[[gnu::always_inline]] inline void inputBlock(const double* WT, const double* gp,
                                              const std::uint32_t* order, double* dx,
                                              std::int32_t K, std::int32_t J, std::int32_t k) {
  Vec<N> acc[T] = {};  // a node's gradient before anything is added: +0.0
  for (std::int32_t n = 0; n < J; ++n) {
    const std::size_t j = order[n];
    const Vec<N> g = splat<N>(gp[j]);
    for (int t = 0; t < T; ++t) acc[t] = load<N>(WT + j * K + k + t * N) * g + acc[t];
  }
  for (int t = 0; t < T; ++t) store<N>(dx + k + t * N, acc[t]);
}

template <int N>
[[gnu::always_inline]] inline void inputBody(const double* WT, const double* GP,
                                             const std::uint32_t* colOrder, double* dX,
                                             std::int32_t rows, std::int32_t K, std::int32_t J) {
  for (std::int32_t i = 0; i < rows; ++i) {
    const double* gp = GP + static_cast<std::size_t>(i) * J;
    const std::uint32_t* order = colOrder + static_cast<std::size_t>(i) * J;
    double* dx = dX + static_cast<std::size_t>(i) * K;
    std::int32_t k = 0;
    for (; k + 4 * N <= K; k += 4 * N) inputBlock<N, 4>(WT, gp, order, dx, K, J, k);
    for (; k + N <= K; k += N) inputBlock<N, 1>(WT, gp, order, dx, K, J, k);
    for (; k < K; ++k) {
      double d = 0.0;
      for (std::int32_t n = 0; n < J; ++n) {
        const std::size_t j = order[n];
        d = WT[j * K + k] * gp[j] + d;
      }
      dx[k] = d;
    }
  }
}

struct Kernels {
  decltype(&linearForward) forward;
  decltype(&linearParameterGradients) parameters;
  decltype(&linearInputGradients) inputs;
};

// Two doubles a vector: SSE2, which every x86-64 processor has.
void forwardPortable(const double* X, const double* W, const double* b, double* Z,
                     std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  forwardBody<2>(X, W, b, Z, rows, K, J);
}
void parametersPortable(const double* X, const double* G, const double* GP,
                        const std::uint32_t* rowOrder, double* dW, double* db, std::int32_t rows,
                        std::int32_t K, std::int32_t J) noexcept {
  parameterBody<2>(X, G, GP, rowOrder, dW, db, rows, K, J);
}
void inputsPortable(const double* WT, const double* GP, const std::uint32_t* colOrder, double* dX,
                    std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  inputBody<2>(WT, GP, colOrder, dX, rows, K, J);
}
constexpr Kernels kPortable{forwardPortable, parametersPortable, inputsPortable};

#if defined(__x86_64__)
// Four doubles a vector. AVX2 alone: no fused multiply-add (a separate target), and the build
// contracts none anyway.
[[gnu::target("avx2")]] void forwardAvx2(const double* X, const double* W, const double* b,
                                         double* Z, std::int32_t rows, std::int32_t K,
                                         std::int32_t J) noexcept {
  forwardBody<4>(X, W, b, Z, rows, K, J);
}
[[gnu::target("avx2")]] void parametersAvx2(const double* X, const double* G, const double* GP,
                                            const std::uint32_t* rowOrder, double* dW, double* db,
                                            std::int32_t rows, std::int32_t K,
                                            std::int32_t J) noexcept {
  parameterBody<4>(X, G, GP, rowOrder, dW, db, rows, K, J);
}
[[gnu::target("avx2")]] void inputsAvx2(const double* WT, const double* GP,
                                        const std::uint32_t* colOrder, double* dX,
                                        std::int32_t rows, std::int32_t K,
                                        std::int32_t J) noexcept {
  inputBody<4>(WT, GP, colOrder, dX, rows, K, J);
}
constexpr Kernels kAvx2{forwardAvx2, parametersAvx2, inputsAvx2};
#endif

bool hasAvx2() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

Path bestPath() noexcept { return hasAvx2() ? Path::Avx2 : Path::Portable; }

std::atomic<Path> chosen{bestPath()};

const Kernels& kernels() noexcept {
#if defined(__x86_64__)
  if (chosen.load(std::memory_order_relaxed) == Path::Avx2) return kAvx2;
#endif
  return kPortable;
}

}  // namespace

bool supported(Path path) noexcept { return path != Path::Avx2 || hasAvx2(); }

bool usePath(Path path) noexcept {
  if (!supported(path)) return false;
  chosen.store(path == Path::Best ? bestPath() : path, std::memory_order_relaxed);
  return true;
}

Path currentPath() noexcept { return chosen.load(std::memory_order_relaxed); }

void linearForward(const double* X, const double* W, const double* b, double* Z, std::int32_t rows,
                   std::int32_t K, std::int32_t J) noexcept {
  kernels().forward(X, W, b, Z, rows, K, J);
}

void linearParameterGradients(const double* X, const double* G, const double* GP,
                              const std::uint32_t* rowOrder, double* dW, double* db,
                              std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  kernels().parameters(X, G, GP, rowOrder, dW, db, rows, K, J);
}

void linearInputGradients(const double* WT, const double* GP, const std::uint32_t* colOrder,
                          double* dX, std::int32_t rows, std::int32_t K, std::int32_t J) noexcept {
  kernels().inputs(WT, GP, colOrder, dX, rows, K, J);
}

namespace {
template <typename Rule>
void mapRule(const double* U, double* H, double* D, std::size_t n, Rule rule) {
  for (std::size_t e = 0; e < n; ++e) {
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
      return;  // the network refuses every other operation before a dense re-run exists
  }
}

}  // namespace morvane::dense

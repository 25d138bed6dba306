// The floor the engine is measured against: a bare reverse-mode tape that records exactly the nodes
// the engine records for the same work (one per scalar operation, with the same values and local
// derivatives), but keeps them as a structure of arrays indexed by 32-bit integers, with no
// reference counts, no pending counts and nothing to free: backward is one reverse sweep over the
// tape, and releasing a step's graph is setting the tape's length back.
//
// The same tape can also keep the counts the engine keeps for every node (Counts below): a pending
// count of consumers (taken per edge at recording, dropped per edge by the backward pass), and
// beside it a reference count (taken per edge at recording, dropped per edge and tested for zero
// at release), side by side in one 64-bit word as the engine keeps them, so that recording an
// edge is one addition. It still sweeps in one order and frees nothing: what the counts alone cost.
//
// Built by the benchmarks (floor_tape.py) with the engine's floating-point flags and loaded through
// ctypes, so that both run in one process and can be timed alternately.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <variant>
#include <vector>

namespace {

// What the tape keeps beside its arrays: nothing, the pending counts, or both counts.
enum class Counts : int32_t { None, Pending, ReferencesAndPending };

// Every node has two parent slots; an operation with fewer points the rest at node 0, the sink,
// with a local derivative of 0, so that the backward sweep needs no branch.
template <Counts K>
class Tape {
  static constexpr bool kPending = K != Counts::None;
  static constexpr bool kReferences = K == Counts::ReferencesAndPending;

 public:
  explicit Tape(std::size_t capacity) { reserve(capacity); }

  int32_t size() const { return size_; }
  // Drops the nodes from `size` on: a tape with references releases each one's first.
  void truncate(int32_t size) {
    if constexpr (kReferences) {
      for (int32_t n = size_ - 1; n >= size; --n) {
        released += static_cast<uint32_t>(counts[parent0[n]] -= kReference) == 0;
        released += static_cast<uint32_t>(counts[parent1[n]] -= kReference) == 0;
      }
    }
    size_ = size;
  }

  // Inlined in every operation, as the engine's recording is; growing is kept out of the way.
  [[gnu::always_inline]] int32_t record(double value, int32_t a, double da, int32_t b, double db) {
    if (static_cast<std::size_t>(size_) == capacity_) [[unlikely]]
      reserve(2 * capacity_);
    const int32_t n = size_++;
    val[n] = value;
    grad[n] = 0.0;
    parent0[n] = a;
    parent1[n] = b;
    local0[n] = da;
    local1[n] = db;
    if constexpr (kPending) {
      constexpr uint64_t kEdge = kReferences ? kReference + kConsumer : kConsumer;
      counts[n] = kReferences ? kReference : 0;
      counts[a] += kEdge;
      counts[b] += kEdge;
    }
    return n;
  }
  int32_t leaf(double value) { return record(value, 0, 0.0, 0, 0.0); }

  // d(root)/d(node) into every node's grad, sweeping the tape from `root` down to `stop`.
  void backward(int32_t root, int32_t stop) {
    grad[root] = 1.0;
    for (int32_t n = root; n >= stop; --n) {
      const double g = grad[n];
      grad[parent0[n]] = local0[n] * g + grad[parent0[n]];
      grad[parent1[n]] = local1[n] * g + grad[parent1[n]];
      if constexpr (kPending) {
        counts[parent0[n]] -= kConsumer;
        counts[parent1[n]] -= kConsumer;
      }
    }
  }

  std::unique_ptr<double[]> val, grad, local0, local1;
  std::unique_ptr<int32_t[]> parent0, parent1;
  // Where kept: references in the low half, pending consumers in the high half.
  static constexpr uint64_t kReference = 1, kConsumer = uint64_t{1} << 32;
  std::unique_ptr<uint64_t[]> counts;
  uint64_t released = 0;  // references dropped to zero

 private:
  template <typename T>
  static void grow(std::unique_ptr<T[]>& array, std::size_t size, std::size_t capacity) {
    std::unique_ptr<T[]> bigger(new T[capacity]);
    for (std::size_t i = 0; i < size; ++i) bigger[i] = array[i];
    array = std::move(bigger);
  }
  [[gnu::noinline]] void reserve(std::size_t capacity) {
    const auto size = static_cast<std::size_t>(size_);
    grow(val, size, capacity);
    grow(grad, size, capacity);
    grow(local0, size, capacity);
    grow(local1, size, capacity);
    grow(parent0, size, capacity);
    grow(parent1, size, capacity);
    if constexpr (kPending) {
      grow(counts, size, capacity);
    }
    capacity_ = capacity;
  }

  int32_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The engine's operations, with its formulas exactly.
template <typename T>
int32_t add(T& t, int32_t x, int32_t y) {
  return t.record(t.val[x] + t.val[y], x, 1.0, y, 1.0);
}
template <typename T>
int32_t subtract(T& t, int32_t x, int32_t y) {
  return t.record(t.val[x] - t.val[y], x, 1.0, y, -1.0);
}
template <typename T>
int32_t multiply(T& t, int32_t x, int32_t y) {
  const double a = t.val[x], b = t.val[y];
  return t.record(b * a, x, b, y, a);
}
template <typename T>
int32_t divide(T& t, int32_t x, int32_t y) {
  const double a = t.val[x], b = t.val[y];
  return t.record(a / b, x, 1.0 / b, y, -a / std::pow(b, 2.0));
}
template <typename T>
int32_t square(T& t, int32_t x) {
  const double a = t.val[x];
  return t.record(std::pow(a, 2.0), x, std::pow(a, 1.0) * 2.0, 0, 0.0);
}
template <typename T>
int32_t hyperbolicTangent(T& t, int32_t x) {
  const double v = std::tanh(t.val[x]);
  return t.record(v, x, 1.0 - v * v, 0, 0.0);
}
template <typename T>
int32_t rectify(T& t, int32_t x) {
  const double a = t.val[x];
  return a > 0 ? t.record(a, x, 1.0, 0, 0.0) : t.record(0.0, x, 0.0, 0, 0.0);
}

// Linear(n0, n1), an activation, Linear(n1, n2), and MSE against fixed targets, trained by plain
// gradient descent. Parameters, inputs and targets are leaves at the start of the tape and stay;
// every step records its graph after them and drops it by truncation.
template <Counts K>
struct Mlp {
  int32_t n0, n1, n2, batch;
  bool relu;
  double learningRate;
  Tape<K> tape;
  int32_t w1 = 0, b1 = 0, w2 = 0, b2 = 0, x = 0, y = 0;  // first index of each block, row-major
  int32_t params = 0;                                    // parameters are [1, params)
  int32_t leaves = 0;  // all persistent leaves are [0, leaves); a step's graph comes after

  // out(i, k) = ((0 + in(i,0) W(0,k)) + in(i,1) W(1,k)) + ... + b(k): the engine's summation order.
  std::vector<int32_t> linear(const std::vector<int32_t>& in, int32_t rows, int32_t inDim,
                              int32_t w, int32_t b, int32_t outDim) {
    std::vector<int32_t> out(static_cast<std::size_t>(rows) * outDim);
    for (int32_t i = 0; i < rows; ++i) {
      for (int32_t k = 0; k < outDim; ++k) {
        int32_t acc = tape.leaf(0.0);
        for (int32_t l = 0; l < inDim; ++l)
          acc = add(tape, acc, multiply(tape, in[i * inDim + l], w + l * outDim + k));
        out[i * outDim + k] = acc;
      }
    }
    for (int32_t i = 0; i < rows; ++i)
      for (int32_t k = 0; k < outDim; ++k)
        out[i * outDim + k] = add(tape, out[i * outDim + k], b + k);
    return out;
  }

  // Out of line, so that each choice of counts is compiled on its own: inlined into one function
  // beside the others, the bare tape's step took 1% more instructions.
  [[gnu::noinline]] double step() {
    std::vector<int32_t> in(static_cast<std::size_t>(batch) * n0);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = x + static_cast<int32_t>(i);
    std::vector<int32_t> h = linear(in, batch, n0, w1, b1, n1);
    for (int32_t& v : h) v = relu ? rectify(tape, v) : hyperbolicTangent(tape, v);
    const std::vector<int32_t> out = linear(h, batch, n1, w2, b2, n2);
    int32_t loss = tape.leaf(0.0);
    for (std::size_t i = 0; i < out.size(); ++i)
      loss = add(tape, loss, square(tape, subtract(tape, y + static_cast<int32_t>(i), out[i])));
    loss = divide(tape, loss, tape.leaf(static_cast<double>(out.size())));
    const double value = tape.val[loss];

    tape.backward(loss, leaves);
    for (int32_t p = 1; p < params; ++p) {
      tape.val[p] = tape.val[p] - learningRate * tape.grad[p];
      tape.grad[p] = 0.0;
    }
    tape.truncate(leaves);
    return value;
  }
};

// The network on a tape with each choice of counts, in the order of Counts.
using AnyMlp =
    std::variant<Mlp<Counts::None>, Mlp<Counts::Pending>, Mlp<Counts::ReferencesAndPending>>;

template <Counts K>
void start(Mlp<K>& mlp, const double* w1, const double* b1, const double* w2, const double* b2,
           const double* x, const double* y) {
  auto& t = mlp.tape;
  t.leaf(0.0);  // the sink
  auto leaves = [&t](const double* values, int32_t count) {
    const int32_t first = t.size();
    for (int32_t i = 0; i < count; ++i) t.leaf(values[i]);
    return first;
  };
  mlp.w1 = leaves(w1, mlp.n0 * mlp.n1);
  mlp.b1 = leaves(b1, mlp.n1);
  mlp.w2 = leaves(w2, mlp.n1 * mlp.n2);
  mlp.b2 = leaves(b2, mlp.n2);
  mlp.params = t.size();
  mlp.x = leaves(x, mlp.batch * mlp.n0);
  mlp.y = leaves(y, mlp.batch * mlp.n2);
  mlp.leaves = t.size();
}

}  // namespace

extern "C" {

// Weights row-major as the engine's W (n_in x n_out); x is batch x n0, y is batch x n2. `counts`
// is what the tape keeps besides (Counts: 0 nothing, 1 pending counts, 2 both counts).
void* tape_mlp_new(int32_t n0, int32_t n1, int32_t n2, int32_t relu, int32_t batch,
                   const double* w1, const double* b1, const double* w2, const double* b2,
                   const double* x, const double* y, double learningRate, int32_t counts) {
  auto make = [&]<Counts K>() {
    return new AnyMlp(Mlp<K>{n0, n1, n2, batch, relu != 0, learningRate, Tape<K>(1 << 20)});
  };
  AnyMlp* mlp = counts == 2   ? make.operator()<Counts::ReferencesAndPending>()
                : counts == 1 ? make.operator()<Counts::Pending>()
                              : make.operator()<Counts::None>();
  std::visit([&](auto& m) { start(m, w1, b1, w2, b2, x, y); }, *mlp);
  return mlp;
}

double tape_mlp_step(void* mlp) {
  return std::visit([](auto& m) { return m.step(); }, *static_cast<AnyMlp*>(mlp));
}

// The current parameters, in the order W1, b1, W2, b2 (each row-major).
void tape_mlp_parameters(void* mlp, double* out) {
  std::visit(
      [out](const auto& m) {
        for (int32_t p = 1; p < m.params; ++p) out[p - 1] = m.tape.val[p];
      },
      *static_cast<AnyMlp*>(mlp));
}

void tape_mlp_free(void* mlp) { delete static_cast<AnyMlp*>(mlp); }

// x = x + one, `length` times, as the engine's chain benchmark builds it.
void* tape_chain_new(int64_t length) {
  auto* t = new Tape<Counts::None>(static_cast<std::size_t>(length) + 3);
  t->leaf(0.0);
  const int32_t one = t->leaf(1.0);
  int32_t x = t->leaf(0.5);
  for (int64_t i = 0; i < length; ++i) x = add(*t, x, one);
  return t;
}

// Seconds taken by one backward sweep over the whole chain, and d(out)/d(one) through `grad_one`.
double tape_chain_backward(void* chain, double* grad_one) {
  auto* t = static_cast<Tape<Counts::None>*>(chain);
  for (int32_t n = 0; n < t->size(); ++n) t->grad[n] = 0.0;
  const auto start = std::chrono::steady_clock::now();
  t->backward(t->size() - 1, 3);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  *grad_one = t->grad[1];
  return took.count();
}

void tape_chain_free(void* chain) { delete static_cast<Tape<Counts::None>*>(chain); }

}  // extern "C"

#include "train/dense_network.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "autodiff/node_side_array.hpp"
#include "autodiff/var.hpp"
#include "nn/linear.hpp"
#include "train/dense_kernels.hpp"

namespace morvane {

namespace {

// Whether nodes[j], nodes[j + stride], ... (count of them) lie one after another in the pool, so
// that their values, and their gradients, are each one array. Consecutive value addresses are
// one chunk's: a node's value lies only in a chunk's value array.
bool consecutive(const std::vector<Node*>& nodes, std::size_t j, std::size_t count,
                 std::size_t stride) {
#ifdef MORVANE_NO_NODE_POOL
  (void)nodes, (void)j, (void)count, (void)stride;
  return false;  // each node is its own block: its fields are not arrays
#else
  const double* const first = &value(nodes[j]);
  for (std::size_t k = 1; k < count; ++k)
    if (&value(nodes[j + k * stride]) != first + k) return false;
  return true;
#endif
}

// A weight's gradient where it lies: in place, the first node's gradient array.
double* gradientAt(double* value) { return &gradient(reinterpret_cast<Node*>(value)); }

// What each node of the graph that matters to the orders is: a product or a layer's output z
// (numbered across the whole network, 1 + its number), and each node that receives more than one
// contribution (1 + its place in `accumulators`). A running sum carries its product's number with
// kSum set, so that one look-up per node of the pass tells products and sums apart.
constexpr std::uint32_t kSum = 1u << 31;
struct Tags {
  NodeSideArray product;
  NodeSideArray output;
  NodeSideArray accumulator;
};

// A node that receives one contribution per row (a weight or a bias) or per column (an input x),
// and how many it has received in the pass so far.
struct Accumulator {
  enum Kind : std::uint8_t { Weight, Bias, Input } kind;
  std::uint32_t stage;
  std::uint32_t a, b;  // (k, j), (j, -) or (i, k)
  std::uint32_t seen = 0;
};

struct Numbering {
  std::vector<std::uint64_t> productBase, outputBase;  // per stage
};

}  // namespace

std::unique_ptr<DenseNetwork> DenseNetwork::build(const NeuralNetwork::LayerList& layers,
                                                  std::int32_t rows, std::span<Node* const> inputs,
                                                  std::span<Node* const> predictions,
                                                  std::span<Node* const> parameters,
                                                  std::span<Node* const> expanded) {
  if (rows < 1 || layers.empty() || predictions.empty() ||
      predictions.size() % static_cast<std::size_t>(rows) != 0)
    return nullptr;
  std::unique_ptr<DenseNetwork> net(new DenseNetwork);
  net->rows_ = rows;
  const auto R = static_cast<std::size_t>(rows);
  std::vector<Stage>& stages = net->stages_;
  stages.resize(layers.size());

  // The parameter nodes, layer after layer: distinct leaves, or the loops' one gradient per node
  // would not be the pass's.
  NodeSideArray marked;
  for (Node* p : parameters) {
    if (marked[p] != 0 || !isLeaf(p)) return nullptr;
    marked[p] = 1;
  }
  std::size_t nextParameter = 0;
  bool anyLinear = false;
  for (std::size_t s = 0; s < layers.size(); ++s) {
    auto* linear = dynamic_cast<Linear*>(layers[s].get());
    if (!linear) continue;
    Stage& stage = stages[s];
    stage.linear = true;
    stage.in = linear->W.rows();
    stage.out = linear->W.cols();
    if (!anyLinear) net->first_ = s;
    anyLinear = true;
    const std::size_t weights = static_cast<std::size_t>(stage.in) * stage.out;
    if (linear->b.rows() != 1 || linear->b.cols() != stage.out || stage.in < 1 || stage.out < 1 ||
        parameters.size() - nextParameter < weights + stage.out)
      return nullptr;
    stage.weights.assign(parameters.begin() + nextParameter,
                         parameters.begin() + nextParameter + weights);
    nextParameter += weights;
    stage.bias.assign(parameters.begin() + nextParameter,
                      parameters.begin() + nextParameter + stage.out);
    nextParameter += stage.out;
  }
  if (!anyLinear || nextParameter != parameters.size()) return nullptr;

  // Down from the predictions, layer by layer, every node where the layers record it.
  Tags tags;
  Numbering numbers;
  numbers.productBase.assign(stages.size(), 0);
  numbers.outputBase.assign(stages.size(), 0);
  std::uint64_t products = 0, outputs = 0;
  std::vector<Node*> current(predictions.begin(), predictions.end());
  std::vector<Node*> below;
  std::vector<std::vector<Node*>> inputNodes(stages.size());  // each stage's input, row-major
  for (std::size_t s = stages.size(); s-- > 0;) {
    Stage& stage = stages[s];
    const std::size_t width = current.size() / R;
    if (width == 0) return nullptr;
    if (!stage.linear) {
      Node* const sample = current.front();
      stage.op = operation(sample);
      if (!isActivation(stage.op)) return nullptr;
      stage.constant = hasConstant(stage.op) ? local1(sample) : 0.0;
      below.resize(current.size());
      for (std::size_t e = 0; e < current.size(); ++e) {
        Node* const n = current[e];
        if (operation(n) != stage.op || !parent0(n) || parentRef1(n) != NodePool::kNoNode)
          return nullptr;
        if (hasConstant(stage.op) &&
            std::bit_cast<std::uint64_t>(local1(n)) != std::bit_cast<std::uint64_t>(stage.constant))
          return nullptr;
        below[e] = parent0(n);
      }
      stage.in = stage.out = static_cast<std::int32_t>(width);
      inputNodes[s] = below;
      current.swap(below);
      continue;
    }
    const auto K = static_cast<std::size_t>(stage.in);
    const auto J = static_cast<std::size_t>(stage.out);
    if (width != J) return nullptr;
    numbers.productBase[s] = products;
    numbers.outputBase[s] = outputs;
    products += R * J * K;
    outputs += R * J;
    if (products >= kSum) return nullptr;
    below.assign(R * K, nullptr);
    for (std::size_t i = 0; i < R; ++i)
      for (std::size_t j = 0; j < J; ++j) {
        Node* const z = current[i * J + j];
        if (operation(z) != Op::Add || parent1(z) != stage.bias[j] || tags.output[z] != 0)
          return nullptr;
        tags.output[z] = static_cast<std::uint32_t>(1 + numbers.outputBase[s] + i * J + j);
        Node* sum = parent0(z);
        for (std::size_t k = K; k-- > 0;) {
          if (!sum || operation(sum) != Op::Add) return nullptr;
          Node* const product = parent1(sum);
          if (!product || operation(product) != Op::Mul ||
              parent1(product) != stage.weights[k * J + j] || !parent0(product))
            return nullptr;
          Node*& x = below[i * K + k];
          if (j == 0) x = parent0(product);
          if (parent0(product) != x) return nullptr;
          const auto t =
              static_cast<std::uint32_t>(1 + numbers.productBase[s] + (i * J + j) * K + k);
          tags.product[product] = t;
          tags.product[sum] = t | kSum;
          sum = parent0(sum);
        }
        // The running sum's zero leaf: the loops start every sum from +0.0.
        if (!sum || !isLeaf(sum) || std::bit_cast<std::uint64_t>(value(sum)) != 0) return nullptr;
      }
    inputNodes[s] = below;
    current.swap(below);
  }
  if (current.size() != inputs.size()) return nullptr;
  for (std::size_t e = 0; e < inputs.size(); ++e)
    if (current[e] != inputs[e]) return nullptr;

  // Which nodes receive several contributions, and in which order the pass gave them.
  std::vector<Accumulator> accumulators;
  std::vector<std::uint32_t> weightsAt(stages.size());  // 1 + the place of each stage's W[0][0]
  std::vector<std::vector<std::uint32_t>> inputsAt(stages.size());  // each input x's tag
  auto tag = [&](Node* n, Accumulator a) {
    if (tags.accumulator[n] != 0) return false;
    accumulators.push_back(a);
    tags.accumulator[n] = static_cast<std::uint32_t>(accumulators.size());
    return true;
  };
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const Stage& stage = stages[s];
    if (!stage.linear) continue;
    const auto K = static_cast<std::uint32_t>(stage.in);
    const auto J = static_cast<std::uint32_t>(stage.out);
    const auto st = static_cast<std::uint32_t>(s);
    weightsAt[s] = static_cast<std::uint32_t>(accumulators.size() + 1);
    for (std::uint32_t k = 0; k < K; ++k)
      for (std::uint32_t j = 0; j < J; ++j)
        if (!tag(stage.weights[k * J + j], {Accumulator::Weight, st, k, j})) return nullptr;
    for (std::uint32_t j = 0; j < J; ++j)
      if (!tag(stage.bias[j], {Accumulator::Bias, st, j, 0})) return nullptr;
    if (s > net->first_)
      for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(rows); ++i)
        for (std::uint32_t k = 0; k < K; ++k)
          if (!tag(inputNodes[s][i * K + k], {Accumulator::Input, st, i, k})) return nullptr;
  }
  // Read once per input x, not once per product: the pass reads them R * J * K times.
  for (std::size_t s = 0; s < stages.size(); ++s) {
    if (!stages[s].linear) continue;
    inputsAt[s].reserve(inputNodes[s].size());
    for (Node* x : inputNodes[s]) inputsAt[s].push_back(tags.accumulator[x]);
  }

  // Where a numbered product or output belongs.
  // (Numbered from the top down: the stage with the largest base not above the number.)
  // The pass takes a stage's products one after another, so the last one's stage (its numbers from
  // lastBegin, lastCount of them) is tried first, in a test small enough to be inlined.
  std::size_t lastStage = net->first_;
  std::uint64_t lastBegin = 0, lastCount = 0;
  auto findStage = [&](const std::vector<std::uint64_t>& base, std::uint64_t id) {
    std::size_t found = 0;
    bool any = false;
    for (std::size_t s = 0; s < stages.size(); ++s)
      if (stages[s].linear && base[s] <= id && (!any || base[s] > base[found])) {
        found = s;
        any = true;
      }
    lastStage = found;
    lastBegin = base[found];
    lastCount = R * static_cast<std::uint64_t>(stages[found].out) * stages[found].in;
    return found;
  };
  auto stageOf = [&](const std::vector<std::uint64_t>& base, std::uint64_t id) {
    return id - lastBegin < lastCount ? lastStage : findStage(base, id);
  };
  // The orders, from the weights W[0][0] and the inputs x[i][0] (the products with k = 0).
  for (Stage& stage : stages)
    if (stage.linear) stage.colOrder.reserve(R * static_cast<std::size_t>(stage.out));
  std::vector<std::vector<std::vector<std::uint32_t>>> columns(stages.size());
  std::vector<std::uint32_t> tagAt(expanded.size());  // each expanded node's product tag
  for (std::size_t e = 0; e < expanded.size(); ++e) {
    const std::uint32_t t = tags.product[expanded[e]];
    tagAt[e] = t;
    if (t == 0 || (t & kSum) != 0) continue;
    const std::uint64_t id = t - 1;
    const std::size_t s = stageOf(numbers.productBase, id);
    Stage& stage = stages[s];
    const std::uint64_t local = id - numbers.productBase[s];
    const auto K = static_cast<std::uint64_t>(stage.in);
    const auto J = static_cast<std::uint64_t>(stage.out);
    if (local % K != 0) continue;
    const auto j = static_cast<std::uint32_t>(local / K % J);
    const auto i = static_cast<std::uint32_t>(local / K / J);
    if (j == 0) stage.rowOrder.push_back(i);
    if (columns[s].empty()) columns[s].resize(R);
    columns[s][i].push_back(j);
  }
  for (std::size_t s = 0; s < stages.size(); ++s) {
    Stage& stage = stages[s];
    if (!stage.linear) continue;
    if (stage.rowOrder.size() != R) return nullptr;
    for (const auto& row : columns[s]) {
      if (row.size() != static_cast<std::size_t>(stage.out)) return nullptr;
      stage.colOrder.insert(stage.colOrder.end(), row.begin(), row.end());
    }
  }

  // Every contribution of the pass, checked against those orders. The edges of products and of
  // running sums are known from the walk down, which checked them: a product's go to its x and its
  // weight, whose places follow from its number; a sum's, to its product and to the sum below,
  // neither of which can receive contributions from several nodes (a product is no leaf and no
  // layer's input, which is a layer's output or an activation; a sum is neither, its second parent
  // being a product), except the zero leaf under the lowest sum, whose edge is looked up as any.
  bool same = true;
  auto contribution = [&](Node* n, std::uint32_t productTag, std::uint32_t at) {
    if (at == 0) return;
    Accumulator& a = accumulators[at - 1];
    const Stage& stage = stages[a.stage];
    const auto K = static_cast<std::uint64_t>(stage.in);
    const auto J = static_cast<std::uint64_t>(stage.out);
    const std::uint32_t seen = a.seen++;
    std::uint64_t expected = 0;
    std::uint32_t got = 0;
    switch (a.kind) {
      case Accumulator::Weight:
        if (seen >= R) break;
        expected = numbers.productBase[a.stage] + (stage.rowOrder[seen] * J + a.b) * K + a.a;
        got = productTag;
        break;
      case Accumulator::Bias:
        if (seen >= R) break;
        expected = numbers.outputBase[a.stage] + stage.rowOrder[seen] * J + a.a;
        got = tags.output[n];
        break;
      case Accumulator::Input:
        if (seen >= J) break;
        expected =
            numbers.productBase[a.stage] + (a.a * J + stage.colOrder[a.a * J + seen]) * K + a.b;
        got = productTag;
        break;
    }
    if (got == 0 || got - 1 != expected) same = false;
  };
  for (std::size_t e = 0; e < expanded.size() && same; ++e) {
    Node* const n = expanded[e];
    const std::uint32_t t = tagAt[e];
    if (t != 0) {
      const std::uint64_t id = (t & ~kSum) - 1;
      const std::size_t s = stageOf(numbers.productBase, id);
      const std::uint64_t local = id - numbers.productBase[s];
      const auto K = static_cast<std::uint64_t>(stages[s].in);
      const auto J = static_cast<std::uint64_t>(stages[s].out);
      const std::uint64_t k = local % K;
      if ((t & kSum) == 0) {
        const std::uint64_t j = local / K % J, i = local / K / J;
        contribution(n, t, inputsAt[s][i * K + k]);
        contribution(n, t, static_cast<std::uint32_t>(weightsAt[s] + k * J + j));
        continue;
      }
      if (k != 0) continue;
    }
    const std::uint32_t productTag = (t & kSum) != 0 ? 0 : t;
    forEachEdge(
        n, [&](double, Node* parent) { contribution(n, productTag, tags.accumulator[parent]); });
  }
  if (!same) return nullptr;
  for (const Accumulator& a : accumulators) {
    const std::size_t wanted =
        a.kind == Accumulator::Input ? static_cast<std::size_t>(stages[a.stage].out) : R;
    if (a.seen != wanted) return nullptr;
  }

  // The arrays every step works in.
  net->inputs_.resize(inputs.size());
  for (std::size_t s = 0; s < stages.size(); ++s) {
    Stage& stage = stages[s];
    const std::size_t n = R * static_cast<std::size_t>(stage.out);
    stage.values.resize(n);
    stage.gradients.resize(n);
    if (!stage.linear) {
      stage.derivatives.resize(n);
      continue;
    }
    const auto K = static_cast<std::size_t>(stage.in);
    const auto J = static_cast<std::size_t>(stage.out);
    const std::size_t w = stage.weights.size();
    stage.columns.assign(J, nullptr);
    stage.valueColumns.assign(J, nullptr);
    stage.gradientColumns.assign(J, nullptr);
    bool gathered = false;
    for (std::size_t j = 0; j < J; ++j) {
      if (consecutive(stage.weights, j, K, J)) {
        stage.columns[j] = &value(stage.weights[j]);
        stage.valueColumns[j] = stage.columns[j];
        stage.gradientColumns[j] = &gradient(stage.weights[j]);
      } else {
        gathered = true;
      }
    }
    // A stage that hands gradients down reads W again in the backward pass, which must see the
    // values of the forward pass, as the products' local derivatives would: its columns are all
    // copied into WT when the step begins.
    const bool copied = s > net->first_;
    if (gathered || copied) stage.WT.resize(w);
    if (gathered) stage.dWT.resize(w);
    for (std::size_t j = 0; j < J; ++j) {
      if (!stage.columns[j]) stage.gradientColumns[j] = stage.dWT.data() + j * K;
      if (!stage.columns[j] || copied) stage.valueColumns[j] = stage.WT.data() + j * K;
    }
    if (rows < dense::kColumnsFormRows)
      stage.W.resize(w);
    else
      stage.XT.resize(K * R);
    if (consecutive(stage.bias, 0, J, 1)) {
      stage.biasValues = &value(stage.bias[0]);
      stage.biasRead = stage.biasValues;
    } else {
      stage.b.resize(J);
      stage.db.resize(J);
      stage.biasRead = stage.b.data();
    }
    stage.gp.resize(n);
    if (s == net->first_) stage.colOrder = {};
  }
  return net;
}

// The values of the columns and bias not read in place, from their nodes; and W row-major, from the
// columns in tiles, where the batch is too small for the loops that read the columns themselves.
void DenseNetwork::readParameters(Stage& stage) {
  const auto K = static_cast<std::size_t>(stage.in);
  const auto J = static_cast<std::size_t>(stage.out);
  for (std::size_t j = 0; j < J && !stage.WT.empty(); ++j) {
    double* const to = stage.WT.data() + j * K;
    if (stage.valueColumns[j] != to) continue;  // read in place
    if (const double* column = stage.columns[j])
      std::copy(column, column + K, to);
    else
      for (std::size_t k = 0; k < K; ++k) to[k] = value(stage.weights[k * J + j]);
  }
  if (!stage.biasValues)
    for (std::size_t j = 0; j < J; ++j) stage.b[j] = value(stage.bias[j]);
  if (stage.W.empty()) return;
  constexpr std::size_t kTile = 8;
  double* const W = stage.W.data();
  for (std::size_t k0 = 0; k0 < K; k0 += kTile)
    for (std::size_t j0 = 0; j0 < J; j0 += kTile) {
      const std::size_t k1 = std::min(K, k0 + kTile), j1 = std::min(J, j0 + kTile);
      for (std::size_t j = j0; j < j1; ++j)
        for (std::size_t k = k0; k < k1; ++k) W[k * J + j] = stage.valueColumns[j][k];
    }
}

void DenseNetwork::forward(std::span<const double> inputs, std::span<double> predictions) {
  inputs_.assign(inputs.begin(), inputs.end());
  const double* in = inputs_.data();
  for (Stage& stage : stages_) {
    if (stage.linear) {
      readParameters(stage);
      if (stage.W.empty()) {
        const auto K = static_cast<std::size_t>(stage.in);
        const auto R = static_cast<std::size_t>(rows_);
        for (std::size_t i = 0; i < R; ++i)
          for (std::size_t k = 0; k < K; ++k) stage.XT[k * R + i] = in[i * K + k];
        dense::linearForwardByColumns(stage.XT.data(), stage.valueColumns.data(), stage.biasRead,
                                      stage.values.data(), rows_, stage.in, stage.out);
      } else {
        dense::linearForward(in, stage.W.data(), stage.biasRead, stage.values.data(), rows_,
                             stage.in, stage.out);
      }
    } else {
      dense::activationForward(stage.op, stage.constant, in, stage.values.data(),
                               stage.derivatives.data(), stage.values.size());
    }
    in = stage.values.data();
  }
  const std::vector<double>& out = stages_.back().values;
  std::copy(out.begin(), out.end(), predictions.begin());
}

// Each stage's output gradient is complete before the stage is gone through: the predictions'
// from the loss, every other one from the stage above. A node's gradient before anything is added
// is +0.0, so a single contribution c leaves c + 0.0.
void DenseNetwork::backward(std::span<const double> predictionGradients) {
  std::vector<double>& top = stages_.back().gradients;
  std::copy(predictionGradients.begin(), predictionGradients.end(), top.begin());
  for (std::size_t s = stages_.size(); s-- > first_;) {
    Stage& stage = stages_[s];
    const std::size_t n = stage.values.size();
    double* const down = s > first_ ? stages_[s - 1].gradients.data() : nullptr;
    if (!stage.linear) {
      for (std::size_t e = 0; e < n; ++e) down[e] = stage.derivatives[e] * stage.gradients[e] + 0.0;
      continue;
    }
    // The running sums pass the output's gradient on as 1.0 * g + 0.0, to every product.
    for (std::size_t e = 0; e < n; ++e) stage.gp[e] = stage.gradients[e] + 0.0;
    const auto K = static_cast<std::size_t>(stage.in);
    const auto J = static_cast<std::size_t>(stage.out);
    // The columns and bias not in place go through dWT and db, from their nodes and back.
    for (std::size_t j = 0; j < J; ++j)
      if (!stage.columns[j])
        for (std::size_t k = 0; k < K; ++k)
          stage.dWT[j * K + k] = gradient(stage.weights[k * J + j]);
    double* const db = stage.biasValues ? gradientAt(stage.biasValues) : stage.db.data();
    if (!stage.biasValues)
      for (std::size_t j = 0; j < J; ++j) db[j] = gradient(stage.bias[j]);
    const double* const x = s > 0 ? stages_[s - 1].values.data() : inputs_.data();
    dense::linearBiasGradients(stage.gradients.data(), stage.rowOrder.data(), db, rows_, stage.out);
    dense::linearWeightGradients(x, stage.gp.data(), stage.rowOrder.data(),
                                 stage.gradientColumns.data(), rows_, stage.in, stage.out);
    for (std::size_t j = 0; j < J; ++j)
      if (!stage.columns[j])
        for (std::size_t k = 0; k < K; ++k)
          gradient(stage.weights[k * J + j]) = stage.dWT[j * K + k];
    if (!stage.biasValues)
      for (std::size_t j = 0; j < J; ++j) gradient(stage.bias[j]) = db[j];
    if (!down) continue;
    dense::linearInputGradients(stage.valueColumns.data(), stage.gp.data(), stage.colOrder.data(),
                                down, rows_, stage.in, stage.out);
  }
}

template <typename Node1, typename Run>
void DenseNetwork::forEachParameter(Node1 node, Run run) {
  for (Stage& stage : stages_) {
    if (!stage.linear) continue;
    const auto K = static_cast<std::size_t>(stage.in);
    const auto J = static_cast<std::size_t>(stage.out);
    for (std::size_t j = 0; j < J; ++j) {
      if (stage.columns[j]) {
        run(stage.columns[j], K);
      } else {
        for (std::size_t k = 0; k < K; ++k) node(stage.weights[k * J + j]);
      }
    }
    if (stage.biasValues) {
      run(stage.biasValues, J);
    } else {
      for (Node* b : stage.bias) node(b);
    }
  }
}

// A column at a time, so that the reset finds the column the step has just read in the cache.
void DenseNetwork::descendAndReset(bool descend, double learningRate) {
  forEachParameter(
      [=](Node* n) {
        if (descend) value(n) = value(n) - learningRate * gradient(n);
        Var::resetNode(n);
      },
      [=](double* values, std::size_t count) {
        const double* const gradients = gradientAt(values);
        if (descend)
          for (std::size_t k = 0; k < count; ++k)
            values[k] = values[k] - learningRate * gradients[k];
        Var::resetRun(reinterpret_cast<Node*>(values), count);
      });
}

}  // namespace morvane

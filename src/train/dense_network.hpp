// A recorded network's graph re-run as loops over arrays (train/dense_kernels.hpp) instead of node
// by node: the same values and gradients to the bit, with no node read or written but the
// parameters' values and gradients.
//
// Built once, from a graph whose structure is the one the layers record (Var::addProduct's running
// sums, the bias added to each, one node per activation) and from the order in which the captured
// backward pass expanded it. The bits of a gradient depend on the order in which it receives its
// contributions; only three kinds of node receive more than one, and for each the loops take one
// order, taken from the captured pass and checked against all of it:
// - a weight W[k][j]: one per batch row, in the layer's row order (the order of the pass is the
//   same for every weight; checked);
// - a bias b[j]: one per row, in the same row order (checked);
// - an input x[i][k] of a layer below another one: one per output column, in that row's column
//   order (the same for every k of the row; checked).
// Every other node has one consumer and receives local * g + 0.0. See docs/dense-rerun.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "autodiff/node.hpp"
#include "nn/network.hpp"

namespace morvane {

// The operations the activation layers record, one per element.
inline bool isActivation(Op op) noexcept {
  switch (op) {
    case Op::Relu:
    case Op::LeakyRelu:
    case Op::Tanh:
    case Op::Sigmoid:
    case Op::Silu:
    case Op::Elu:
      return true;
    default:
      return false;
  }
}

class DenseNetwork {
 public:
  // The dense form of the graph of `layers` recorded on `inputs` (rows x cols, row-major) with
  // `predictions`, whose captured backward pass expanded the nodes in `expanded`. `parameters`
  // are the Linear layers' nodes, W row-major then b, layer after layer. nullptr where the graph
  // or the pass's order is not one the loops reproduce.
  static std::unique_ptr<DenseNetwork> build(const NeuralNetwork::LayerList& layers,
                                             std::int32_t rows, std::span<Node* const> inputs,
                                             std::span<Node* const> predictions,
                                             std::span<Node* const> parameters,
                                             std::span<Node* const> expanded);

  // The predictions for `inputs`, from the parameters' current values.
  void forward(std::span<const double> inputs, std::span<double> predictions);
  // Adds every parameter's gradient contributions, given the predictions' gradients, in the
  // captured order. Requires forward() first.
  void backward(std::span<const double> predictionGradients);

  // What GradientDescentOptimizer::optimize (with descend) and then Optimizer::resetGrad do to
  // the parameters (val - learningRate * grad; gradient 0.0, parent links cut), the same to the
  // bit, along the columns that lie in place instead of through the layers' matrices.
  void descendAndReset(bool descend, double learningRate);

 private:
  struct Stage {
    bool linear = false;
    Op op = Op::Leaf;  // an activation's operation and constant
    double constant = 0.0;
    std::int32_t in = 0, out = 0;
    std::vector<Node*> weights, bias;     // a Linear layer's nodes: in x out row-major, and out
    std::vector<std::uint32_t> rowOrder;  // the rows, in the order the pass took them
    std::vector<std::uint32_t> colOrder;  // per row, its columns in the pass's order
    // Where a weight column's nodes (W[0][j] .. W[K-1][j]) are consecutive in the pool, as a
    // Linear layer allocates them, the value of the first: the column's values and gradients are
    // then read and written in place. nullptr for a column gone through node by node. Likewise
    // the bias's nodes as a whole.
    std::vector<double*> columns;
    double* biasValues = nullptr;
    std::vector<const double*> valueColumns;  // each column's values, in place or in WT
    std::vector<double*> gradientColumns;     // each column's gradients, in place or in dWT
    // Per step: the values of the columns and bias not in place (WT: W by columns), W row-major
    // for batches too small for the loops that read W by columns, the input transposed for those
    // that do, the gradients of the columns and bias not in place, the output's values, the
    // activation's local derivatives and the output's gradients, row-major.
    std::vector<double> WT, W, XT, b, dWT, db, values, derivatives, gradients, gp;
    const double* biasRead = nullptr;  // the bias's values: in place or in b
  };

  DenseNetwork() = default;
  static void readParameters(Stage& stage);
  // f(node) for every parameter node of the Linear stages; f(first, count) for each column (and
  // bias) whose nodes are consecutive in the pool.
  template <typename Node1, typename Run>
  void forEachParameter(Node1 node, Run run);

  std::int32_t rows_ = 0;
  std::size_t first_ = 0;  // the first Linear stage: nothing below it needs a gradient
  std::vector<double> inputs_;
  std::vector<Stage> stages_;
};

}  // namespace morvane

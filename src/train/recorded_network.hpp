// A network's forward graph for one batch shape, recorded once and then re-run in place: new inputs
// are written into its input leaves, and values, local derivatives and gradients are evaluated
// again through the same nodes, by the same rules (scalar_rules.hpp), in a flattened order taken
// from the engine's own passes. No node is allocated or freed by a re-run.
//
// Only the network's part of a training step is kept. The loss is recorded afresh every step by
// the loss function itself, on leaves holding the predictions: whatever depends on the labels (the
// class a cross-entropy reads, the row maximum it subtracts) is then exactly what the ordinary step
// records, and its pass is the engine's own. What the network part needs from it is the gradient of
// each prediction and the order in which the engine's pass over the whole graph would reach the
// predictions: the network's order below them follows from that one, captured once.
//
// Gradients must come out to the bit as in the ordinary step (record, backward, optimize, reset),
// so every gradient receives its contributions in the order the engine's pass gives them:
// - the pass over the whole graph at recording lists the nodes as it expands them
//   (backwardListingOrder). Network nodes are reached only through predictions, and the pass
//   finishes everything below a prediction before it goes back to the loss, so the network's
//   nodes are expanded in that listed order whenever the predictions are reached in the same order;
// - each re-run lists the pass over the loss alone, and re-runs the network's part only when it
//   reached the predictions in the order captured. Otherwise it reports OrderChanged and touches
//   nothing of the network: the caller takes the ordinary step (and may record again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "autodiff/node_side_array.hpp"
#include "autodiff/var.hpp"
#include "matrix/matrix.hpp"
#include "nn/network.hpp"
#include "train/dense_network.hpp"
#include "train/optimizers.hpp"

namespace morvane {

// Var::backward from `start`, appending every node to `order` as the pass expands it (var.cpp).
void backwardListingOrder(const Var& start, std::vector<Node*>& order);

class RecordedNetwork {
 public:
  // Whether every layer is one whose graph can be re-run: Linear and the element-wise activations.
  // Softmax subtracts each row's maximum as a constant, a constant taken from the values, so its
  // graph would need recording every step.
  static bool supports(const NeuralNetwork& network);

  // Records network.forward() on fresh leaves holding `inputs` (rows x cols, row-major). Throws
  // std::invalid_argument for an unsupported network or inputs of another size. With `dense`, a
  // captured graph whose pass the dense loops reproduce is re-run by them (DenseNetwork), and the
  // graph itself is released at capture: nothing reads it again.
  RecordedNetwork(const NeuralNetwork& network, int32_t rows, int32_t cols,
                  std::span<const double> inputs, bool dense = true);

  int32_t rows() const noexcept { return rows_; }
  int32_t cols() const noexcept { return cols_; }
  bool captured() const noexcept { return captured_; }
  // Whether the captured graph is re-run by the dense loops.
  bool dense() const noexcept { return dense_ != nullptr; }
  // The recorded predictions: handles to the graph's own output nodes (until a dense capture).
  const Matrix& predictions() const noexcept { return predictions_; }

  // The first step's backward pass: from `loss`, recorded by the loss function on predictions(),
  // with a gradient of `seed`, as morvane.backward(loss, seed) does. Returns false, having changed
  // nothing, when the graph cannot be re-run (an operation the re-run does not evaluate, a node
  // consumed outside the graph, a loss that reaches into the network other than through the
  // predictions): the caller then runs the ordinary pass on the same graph. Returns true when the
  // pass has run and its order is kept.
  bool capture(const Var& loss, double seed = 1.0);

  // Whether `network` still has the layers and the parameter nodes the graph was recorded with. A
  // Linear layer whose W or b slot was replaced by another node, or a layer added, makes the
  // recorded graph train nodes the network no longer uses.
  bool matches(const NeuralNetwork& network) const;

  // Writes `inputs` into the input leaves and evaluates the graph again. Returns fresh leaves
  // holding the predictions, for the loss function; nullopt, having released the graph, when the
  // network no longer matches it. Requires captured().
  std::optional<Matrix> forward(const NeuralNetwork& network, std::span<const double> inputs);

  enum class Backward {
    Done,          // the loss's pass and the network's re-run pass have both run
    Refused,       // nothing has run: the loss's graph is not one this can pass through
    OrderChanged,  // the loss's pass has run (its own nodes and `leaves` have their gradients),
                   // but reached the predictions in another order: the network is untouched
  };
  // The backward pass from `loss` seeded with `seed`, recorded on `leaves` (the matrix forward()
  // returned): the engine's pass through the loss, then the predictions' gradients carried into
  // the graph and the network's part re-run.
  Backward backward(const Var& loss, const Matrix& leaves, double seed = 1.0);

  // After a dense re-run's backward(): the step of a GradientDescentOptimizer (descend) or none,
  // then the optimizer's resetGrad(), on the parameters' columns in place. Returns false, having
  // done nothing, unless the graph is re-run dense and the optimizer's network is the one it was
  // recorded from, with the same layers and parameter nodes (and, to descend, a plain
  // GradientDescentOptimizer): the caller then calls the optimizer itself.
  bool optimizeDense(Optimizer& optimizer, bool descend);

  // Releases the graph (also when dropped); captured() is false afterwards.
  void release();

 private:
  // A product and the running sum it is added to, as Var::addProduct records them: p = a * b,
  // s = previous + p. A matrix product's chains of these are most of every step. The parents are
  // kept here as addresses, read once at recording, so that the passes need not decode the
  // nodes' parent references again at every step.
  struct Pair {
    Node* sum;
    Node* product;
    Node* previous;  // the sum's first parent
    Node* a;         // the product's parents
    Node* b;
  };
  // One step of a flattened pass: a single node, or pairs [begin, end) of one chain.
  struct Step {
    Node* node;  // nullptr for a run of pairs
    std::uint32_t begin;
    std::uint32_t end;
    bool fromBottom;  // the run includes the chain's first pair
  };

  void evaluateForward();
  void evaluateBackward();
  // Whether the graph of the loss (down to `leaves` or the recorded predictions) can be passed
  // through by backwardListingOrder exactly as by morvane.backward, and owns every node it reaches
  // but the stops: see the definition.
  bool lossGraphIsOwn(Node* loss, bool leavesAreStops);
  // Flattens the graph from the pass's order (expanded_); false where it has a shape the
  // flattened passes do not reproduce. `nodes` counts the network's nodes that have edges.
  bool buildProgram(std::size_t nodes);
  // After a dense capture: lets go of the graph, keeping only what the dense re-run and the
  // checks of later steps read (the parameters, the predictions' order).
  void keepOnlyDense();

  int32_t rows_;
  int32_t cols_;
  int32_t outputs_ = 0;              // the predictions' columns
  NeuralNetwork::LayerList layers_;  // as recorded
  std::vector<Node*> parameters_;    // W then b of each Linear layer, row-major, as recorded
  Matrix inputs_;
  Matrix predictions_;
  std::vector<Node*> inputNodes_;
  std::vector<Node*> predictionNodes_;
  std::vector<Node*> zeroedLeaves_;  // leaves of the graph other than inputs and parameters
  bool captured_ = false;
  bool denseWanted_;
  std::unique_ptr<DenseNetwork> dense_;

  std::vector<Pair> pairs_;     // the chains, each from its first pair to its last
  std::vector<Step> forward_;   // in an order where every node follows its parents
  std::vector<Step> backward_;  // in the engine's order of expansion
  std::vector<std::uint32_t>
      order_;  // the predictions' indices, in the order the pass reached them

  // Per node: what it is in the recorded graph (Role), and per re-run, the stamp of the loss
  // graph's nodes and leaves.
  NodeSideArray roles_;
  NodeSideArray seen_;
  NodeSideArray edges_;
  NodeSideArray leafStamp_;
  NodeSideArray leafIndex_;
  std::uint32_t stamp_ = 0;
  std::vector<Node*> walk_;
  std::vector<Node*> lossNodes_;
  std::vector<Node*> expanded_;
};

}  // namespace morvane

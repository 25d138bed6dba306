// A node recorded with more consumers than its pending count can track: morvane.backward either
// back-propagates the graph correctly or refuses it, before changing anything, saying why.
// Recording 2^24 consumers takes 16 M nodes (800 MB), so the count is set just below the bound
// and the last consumers are recorded by ordinary operations: what the count holds then is what
// the many consumers would have left, the others being consumers outside the graph.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "autodiff/node.hpp"
#include "autodiff/subgraph.hpp"
#include "autodiff/var.hpp"
#include "matrix/matrix.hpp"

namespace {
int failures = 0;

void expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

// The message of the error backwardThroughAll throws, or "" when it goes through.
std::string refusal(const morvane::Var& start) {
  try {
    morvane::backwardThroughAll(start, 1.0);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// The count of `node`, less one: what the many consumers recorded before would have left.
void preload(const morvane::Var& v, std::uint32_t consumers) {
  morvane::Var copy = v;
  morvane::Var::Node* node = nullptr;
  std::memcpy(&node, &copy, sizeof node);  // a Var is its node's address
  morvane::setPendingCount(node, consumers);
}
}  // namespace

int main() {
  using morvane::Var;
  // A weight in more than 2^24 products: a leaf's count never decides anything, so the pass goes
  // through and every product adds its share.
  {
    Var w(0.5);
    preload(w, (1u << 24) - 1);
    Var x1(3.0), x2(4.0);
    Var total = w.multiply(x1).add(w.multiply(x2));
    expect(refusal(total).empty(), "a weight with more than 2^24 consumers is passed through");
    expect(w.getGrad() == 7.0, "d(w x1 + w x2)/dw = x1 + x2");
  }
  // An inner node past 2^23 consumers, its count shown below 0: refused before anything changes,
  // for that reason, whether its last consumers came one by one or through a matrix product.
  for (bool product : {false, true}) {
    Var a(0.5);
    Var h = a.multiply(2.0);
    preload(h, (1u << 23) - 1);
    Var total;
    if (product) {
      morvane::Matrix left(1, 1), right(1, 2);
      left(0, 0) = h;
      right(0, 0) = Var(3.0);
      right(0, 1) = Var(4.0);
      const morvane::Matrix out = left.matmul(right);
      total = out(0, 0).add(out(0, 1));
    } else {
      total = h.multiply(3.0).add(h.multiply(4.0));
    }
    const std::string message = refusal(total);
    expect(message.find("2^23") != std::string::npos, "the refusal names the consumer count");
    expect(h.getGrad() == 0.0 && a.getGrad() == 0.0, "nothing was added before the refusal");
    expect(total.getGrad() == 0.0, "not even the start's gradient was set");
  }

  if (failures == 0) std::puts("consumer overflow: ok");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

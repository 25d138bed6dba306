// The pending-consumer count of a node stays well defined past 2^31 uses (a bias read by 2^31
// inference rows in a long-running process). Reaching that bound from Python would take hours, so
// this drives the node's own count across it; the sanitizer build turns any signed overflow into
// a failure.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "autodiff/var.hpp"

namespace {
int failures = 0;

void expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}
}  // namespace

int main() {
  morvane::Var::Node node(1.0);

  node.childCount = INT32_MAX;
  node.addConsumer();  // the 2^31-th pending consumer
  expect(!node.consumerDone(), "a consumer propagates while 2^31 are pending");
  expect(node.childCount == INT32_MAX, "increments and decrements stay inverse across the bound");

  node.childCount = -1;  // a pass already went past this node once
  node.addConsumer();
  expect(node.childCount == 0, "a count below zero rises as any other");

  node.childCount = INT32_MIN;
  expect(!node.consumerDone(), "decrement below the most negative count");
  expect(node.childCount == INT32_MAX, "wraps instead of overflowing");

  // A real graph: the count follows uses and passes exactly below the bound.
  morvane::Var x(2.0);
  morvane::Var y = x.multiply(3.0).add(x);
  y.setGrad(1.0);
  y.backward();
  expect(x.getGrad() == 4.0, "d(3x + x)/dx = 4");
  expect(x.childCount() == 0, "every consumer of x propagated");

  if (failures == 0) std::puts("pending count: ok");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

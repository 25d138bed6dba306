// Adam, AdamW and RMSprop as subclasses of _morvane.Optimizer, and every optimizer's state as
// arrays. The state crosses as (step or None, [(position, parameter, linear, buffer, array)]), each
// array in the parameter's own (rows, cols) layout; the package names them, and transposes (or
// flattens) those of a Linear layer as the state dict does.
#include "train/optimizers.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "train/adaptive_optimizers.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {

using ValueArray = py::array_t<double, py::array::c_style>;
using Buffer = std::tuple<std::size_t, std::string, bool, std::string, ValueArray>;
using Betas = std::pair<double, double>;

std::pair<std::optional<std::int64_t>, std::vector<Buffer>> stateOf(const Optimizer& optimizer) {
  const OptimizerState state = optimizer.state();
  std::vector<Buffer> buffers;
  for (const auto& p : state.parameters) {
    for (std::size_t j = 0; j < state.names.size(); ++j) {
      ValueArray array({p.rows, p.cols});
      const std::vector<double>& values = p.buffers.at(j);
      if (values.size() != static_cast<std::size_t>(array.size()))
        throw std::logic_error("a buffer does not match its parameter's shape");
      std::copy(values.begin(), values.end(), array.mutable_data());
      buffers.emplace_back(p.position, p.name, p.linear, state.names[j], std::move(array));
    }
  }
  return {state.step, std::move(buffers)};
}

// `arrays` in the order stateOf gives the buffers; their count and sizes are checked by
// loadState, which changes nothing unless all fit.
void loadStateOf(Optimizer& optimizer, std::optional<std::int64_t> step,
                 const std::vector<ValueArray>& arrays) {
  OptimizerState state = optimizer.state();
  const std::size_t expected = state.parameters.size() * state.names.size();
  if (arrays.size() != expected)
    throw py::value_error("expected " + std::to_string(expected) + " arrays, got " +
                          std::to_string(arrays.size()));
  std::size_t i = 0;
  for (auto& p : state.parameters)
    for (auto& buffer : p.buffers) {
      const ValueArray& array = arrays[i++];
      buffer.assign(array.data(), array.data() + array.size());
    }
  state.step = step;
  optimizer.loadState(state);
}

// (kind, settings): what it takes to build an optimizer that steps as this one does.
using Settings = std::map<std::string, double>;
std::pair<std::string, Settings> settingsOf(const Optimizer& optimizer) {
  const double lr = optimizer.learningRate();
  if (const auto* o = dynamic_cast<const SGDOptimizer*>(&optimizer))
    return {"SGDOptimizer",
            {{"lr", lr}, {"momentum", o->momentum()}, {"weight_decay", o->weightDecay()}}};
  if (const auto* o = dynamic_cast<const Adam*>(&optimizer))
    return {dynamic_cast<const AdamW*>(&optimizer) ? "AdamW" : "Adam",
            {{"lr", lr},
             {"beta1", o->beta1()},
             {"beta2", o->beta2()},
             {"eps", o->eps()},
             {"weight_decay", o->weightDecay()}}};
  if (const auto* o = dynamic_cast<const RMSprop*>(&optimizer))
    return {"RMSprop",
            {{"lr", lr},
             {"alpha", o->alpha()},
             {"eps", o->eps()},
             {"weight_decay", o->weightDecay()},
             {"momentum", o->momentum()}}};
  if (dynamic_cast<const GradientDescentOptimizer*>(&optimizer))
    return {"GradientDescentOptimizer", {{"lr", lr}}};
  throw py::type_error("no settings known for this kind of optimizer");
}

}  // namespace

void bindAdaptiveOptimizers(py::module_& m) {
  // As _morvane's optimizers: keep_alive<1, 2> ties the network (argument 2, `model`) to the
  // optimizer (argument 1, self), which refers to it without owning it.
  py::class_<Adam, Optimizer>(
      m, "Adam", "Adam: steps scaled by running averages of each gradient and its square.",
      keptAliveVisibleToCollector())
      .def(py::init([](NeuralNetwork& model, double lr, Betas betas, double eps,
                       double weight_decay) {
             return std::make_unique<Adam>(model, lr, betas.first, betas.second, eps, weight_decay);
           }),
           py::arg("model").none(false), py::arg("lr") = 1e-3, py::arg("betas") = Betas(0.9, 0.999),
           py::arg("eps") = 1e-8, py::arg("weight_decay") = 0.0, py::keep_alive<1, 2>(),
           "Adam on every parameter of `model`; weight_decay adds weight_decay * value to "
           "each gradient.");

  py::class_<AdamW, Optimizer>(m, "AdamW", "Adam with weight decay decoupled from the gradient.",
                               keptAliveVisibleToCollector())
      .def(py::init(
               [](NeuralNetwork& model, double lr, Betas betas, double eps, double weight_decay) {
                 return std::make_unique<AdamW>(model, lr, betas.first, betas.second, eps,
                                                weight_decay);
               }),
           py::arg("model").none(false), py::arg("lr") = 1e-3, py::arg("betas") = Betas(0.9, 0.999),
           py::arg("eps") = 1e-8, py::arg("weight_decay") = 0.01, py::keep_alive<1, 2>(),
           "AdamW on every parameter of `model`: each step first multiplies every value by "
           "1 - lr * weight_decay.");

  py::class_<RMSprop, Optimizer>(
      m, "RMSprop", "RMSprop: steps divided by a running root mean square of the gradient.",
      keptAliveVisibleToCollector())
      .def(uniqueInit<RMSprop, NeuralNetwork&, double, double, double, double, double>(),
           py::arg("model").none(false), py::arg("lr") = 1e-3, py::arg("alpha") = 0.99,
           py::arg("eps") = 1e-8, py::arg("weight_decay") = 0.0, py::arg("momentum") = 0.0,
           py::keep_alive<1, 2>(), "RMSprop on every parameter of `model`.");

  m.def("optimizer_state", &stateOf, py::arg("optimizer"),
        "(step or None, [(layer position, parameter name, whether a Linear layer's, buffer name, "
        "array)]), each array in its parameter's (rows, cols) layout.");
  m.def("optimizer_settings", &settingsOf, py::arg("optimizer"),
        "(kind, {setting: value}) of one of the module's optimizers, the learning rate as 'lr'.");
  m.def("load_optimizer_state", &loadStateOf, py::arg("optimizer"), py::arg("step"),
        py::arg("arrays").noconvert(),
        "Replace the optimizer's state with float64 arrays in the order optimizer_state gives "
        "them; nothing changes unless all fit.");

  // Classes registered above get allocation that survives running out of memory.
  makeInstancesOrMemoryError(m);
}

}  // namespace morvane::bindings

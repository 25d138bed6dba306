/*
 * Registers the training surface: an Optimizer base class, two optimizer subclasses built from a
 * learning rate and the network they update, and five loss functions over a labels matrix and a
 * predictions or logits matrix. The optimizer constructors go through uniqueInit, so a failed
 * allocation surfaces as MemoryError. Each subclass binds optimize and resetGrad again with the
 * base member pointers, only to give them its own docstrings.
 */
#include "bindings/bindings.hpp"
#include "train/losses.hpp"
#include "train/optimizers.hpp"

namespace py = pybind11;

namespace morvane::bindings {

namespace {
// Used only by the base Optimizer class; each subclass names its own algorithm instead.
constexpr const char* kOptimizeDoc =
    "Optimize the weight matrices and bias vectors of every layer in a Neural Network once "
    "gradients have been accumulated through backpropagation.";
// Shared by all three optimizer classes, whose resetGrad binds the same base member.
constexpr const char* kResetGradDoc =
    "Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any "
    "parent node references.";
}  // namespace

void bindOptimizers(py::module_& m) {
  // The optimizer refers to its network without owning it: keep_alive<1, 3> ties the network's
  // Python object (argument 3, `model`) to the optimizer's (argument 1, self).
  py::class_<Optimizer>(m, "Optimizer", "\nBase class for all optimizers for a Neural Network.\n")
      .def("optimize", byRef(&Optimizer::optimize), kOptimizeDoc)
      .def("resetGrad", byRef(&Optimizer::resetGrad), kResetGradDoc);

  // In the constructor's argument numbering, 1 is self and 2 is learning_rate, so 3 is model.
  // none(false) rejects None while overloads are matched, so passing None gives TypeError instead
  // of a null network reference.
  py::class_<GradientDescentOptimizer, Optimizer>(
      m, "GradientDescentOptimizer",
      "\nGradient descent optimizer for a Neural Network to update weight matrices and bias "
      "vectors.\n",
      keptAliveVisibleToCollector())
      .def(uniqueInit<GradientDescentOptimizer, double, NeuralNetwork&>(), py::arg("learning_rate"),
           py::arg("model").none(false), py::keep_alive<1, 3>(),
           "Intiialize the Gradient Descent optimizer with a learning rate and the Neural Network "
           "model to optimize.")
      .def("optimize", byRef(&Optimizer::optimize),
           "Optimize the weight matrices and bias vectors of every layer in a Neural Network using "
           "the Gradient Descent algorithm once gradients have been accumulated through "
           "backpropagation.")
      .def("resetGrad", byRef(&Optimizer::resetGrad), kResetGradDoc);

  // momentum and weight_decay default to 0.0 and come after model, so keep_alive<1, 3> still names
  // model here.
  py::class_<SGDOptimizer, Optimizer>(
      m, "SGDOptimizer",
      "\nStochastic gradient descent (SGD) optimizer with momentum/weight decay.\n",
      keptAliveVisibleToCollector())
      .def(uniqueInit<SGDOptimizer, double, NeuralNetwork&, double, double>(),
           py::arg("learning_rate"), py::arg("model").none(false), py::arg("momentum") = 0.0,
           py::arg("weight_decay") = 0.0, py::keep_alive<1, 3>(),
           "Intiialize the Stochastic Gradient Descent (SGD) optimizer with a learning rate, the "
           "Neural Network model to optimize, momentum, and weight decay.")
      .def("optimize", byRef(&Optimizer::optimize),
           "Optimize the weight matrices and bias vectors of every layer in a Neural Network using "
           "the Stochastic Gradient Descent (SGD) algorithm once gradients have been accumulated "
           "through backpropagation.")
      .def("resetGrad", byRef(&Optimizer::resetGrad), kResetGradDoc);
}

// These are free functions, so they are bound directly; byRef only adapts member functions.
void bindLosses(py::module_& m) {
  m.def("MSELoss", &MSELoss, py::arg("labels"), py::arg("preds"),
        "Compute the Mean Squared Error (MSE) Loss given a matrix of labels and a matrix of "
        "predictions.");
  m.def("MAELoss", &MAELoss, py::arg("labels"), py::arg("preds"),
        "Compute the Mean Absolute Error (MAE) Loss given a matrix of labels and a matrix of "
        "predictions.");
  // BCE's eps defaults to 1e-07, while both cross-entropy losses default theirs to 1e-09.
  m.def("BCELoss", &BCELoss, py::arg("labels"), py::arg("preds"), py::arg("eps") = 1e-07,
        "Compute the Binary Cross-Entropy (BCE) Loss given a matrix of labels and a matrix of "
        "predictions.");
  m.def("CrossEntropyLoss", &CrossEntropyLoss, py::arg("labels"), py::arg("preds"),
        py::arg("eps") = 1e-09,
        "Compute the Cross Entropy Loss given a matrix of labels and a matrix of predictions.");
  m.def("CrossEntropyLossWithLogits", &CrossEntropyLossWithLogits, py::arg("labels"),
        py::arg("logits"), py::arg("eps") = 1e-09,
        "Compute the Cross Entropy with Logits Loss given a matrix of labels and a matrix of "
        "logits.");
}

}  // namespace morvane::bindings

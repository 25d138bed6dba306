#include "nn/activations.hpp"

#include "autodiff/format.hpp"

namespace morvane {

// The name shows alpha to six decimals; the layer keeps it at full precision.
LeakyReLU::LeakyReLU(double alpha)
    : Layer("LeakyReLU(alpha=" + formatFixed(alpha) + ")", false), alpha_(alpha) {}

ELU::ELU(double alpha) : Layer("ELU(alpha=" + formatFixed(alpha) + ")", false), alpha_(alpha) {}

}  // namespace morvane

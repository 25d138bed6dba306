// Numbers in every text of the system are written as printf's "%f" writes a double.
#pragma once

#include <cstdio>
#include <string>

namespace morvane {

inline void appendFixed(std::string& out, double value) {
  // "%f" of the largest double has 309 integer digits; 400 bytes cover every finite value.
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, "%f", value);
  out.append(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

inline std::string formatFixed(double value) {
  std::string out;
  appendFixed(out, value);
  return out;
}

}  // namespace morvane

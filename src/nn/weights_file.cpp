// The weights file: int32 layer count, then for every Linear entry of the layer list its W block
// and its b block, each an int32 row count, an int32 column count and the values row by row as
// binary64. Everything little-endian, nothing else in the file.
//
// Saving replaces the file in one step (file_replace.hpp), so a failed save never destroys the
// previous file. Loading reads and checks everything it needs before it writes a single value, so a
// failed load changes nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/file_replace.hpp"
#include "nn/linear.hpp"
#include "nn/network.hpp"

namespace morvane {

namespace {

std::vector<Linear*> linearLayers(const NeuralNetwork::LayerList& layers) {
  std::vector<Linear*> linears;
  for (const auto& layer : layers)
    if (auto* linear = dynamic_cast<Linear*>(layer.get())) linears.push_back(linear);
  return linears;
}

void putInt32(std::string& out, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

void putDouble(std::string& out, double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

void putBlock(std::string& out, const Matrix& m) {
  putInt32(out, m.rows());
  putInt32(out, m.cols());
  for (int32_t i = 0; i < m.rows(); ++i)
    for (const Var& v : m.row(i)) putDouble(out, v.getVal());
}

[[noreturn]] void failOpen() { throw std::runtime_error("Failed to open file"); }

// The file a load reads, open for reading. Only a regular file is read: opening a named pipe
// would wait for a writer, and a device may never end, so either fails as a file that cannot be
// opened. The open itself never waits (O_NONBLOCK), and the check is made on what was opened, so a
// name swapped meanwhile is still checked.
class WeightsFile {
 public:
  explicit WeightsFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) failOpen();
    struct stat info;
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd_);
      failOpen();
    }
  }
  WeightsFile(const WeightsFile&) = delete;
  WeightsFile& operator=(const WeightsFile&) = delete;
  ~WeightsFile() { ::close(fd_); }

  // Up to `size` bytes into `into`, fewer only at the end of the file (or on a read error).
  std::size_t read(unsigned char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd_, into + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

class BlockReader {
 public:
  explicit BlockReader(WeightsFile& in) : in_(in) {}

  int32_t readInt32() {
    unsigned char bytes[4];
    readExactly(bytes, sizeof bytes);
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[i];
    return static_cast<int32_t>(bits);
  }

  // The values of one rows x cols block, once its header has been checked against the matrix.
  std::vector<double> readValues(const Matrix& m) {
    const std::size_t count =
        static_cast<std::size_t>(m.rows()) * static_cast<std::size_t>(m.cols());
    std::vector<unsigned char> bytes(count * 8);
    readExactly(bytes.data(), bytes.size());
    std::vector<double> values(count);
    for (std::size_t k = 0; k < count; ++k) {
      uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[k * 8 + i];
      values[k] = std::bit_cast<double>(bits);
    }
    return values;
  }

 private:
  void readExactly(unsigned char* into, std::size_t size) {
    if (size == 0) return;
    if (in_.read(into, size) != size) throw std::runtime_error("Weights file is truncated");
  }

  WeightsFile& in_;
};

void storeValues(Matrix& m, const std::vector<double>& values) {
  std::size_t k = 0;
  for (int32_t i = 0; i < m.rows(); ++i)
    for (Var& v : m.row(i)) v.setVal(values[k++]);
}

// An empty path or one with an embedded NUL names no file (the NUL would silently cut the path).
void requireUsablePath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) failOpen();
}

}  // namespace

void NeuralNetwork::saveWeights(const std::string& path) const {
  std::string bytes;
  putInt32(bytes, static_cast<int32_t>(layers_.size()));
  for (const Linear* linear : linearLayers(layers_)) {
    putBlock(bytes, linear->W);
    putBlock(bytes, linear->b);
  }

  replaceFileContents(path, bytes);
}

void NeuralNetwork::loadWeights(const std::string& path) {
  requireUsablePath(path);
  WeightsFile in(path);
  BlockReader reader(in);
  reader.readInt32();  // the saving network's layer count: informative only

  struct Staged {
    Linear* layer;
    std::vector<double> weights;
    std::vector<double> biases;
  };
  std::vector<Staged> staged;
  for (Linear* linear : linearLayers(layers_)) {
    Staged block{linear, {}, {}};
    const int32_t wRows = reader.readInt32();
    const int32_t wCols = reader.readInt32();
    if (wRows != linear->W.rows() || wCols != linear->W.cols())
      throw std::runtime_error("Weight shape mismatch");
    block.weights = reader.readValues(linear->W);
    const int32_t bRows = reader.readInt32();
    const int32_t bCols = reader.readInt32();
    if (bRows != linear->b.rows() || bCols != linear->b.cols())
      throw std::runtime_error("Bias shape mismatch");
    block.biases = reader.readValues(linear->b);
    staged.push_back(std::move(block));
  }

  // A layer listed twice takes the values of its later blocks, as a sequential load would leave it.
  for (Staged& block : staged) {
    storeValues(block.layer->W, block.weights);
    storeValues(block.layer->b, block.biases);
  }
}

}  // namespace morvane

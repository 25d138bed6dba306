// The weights file: int32 layer count, then for every Linear entry of the layer list its W block
// and its b block, each an int32 row count, an int32 column count and the values row by row as
// binary64. Everything little-endian, nothing else in the file.
//
// Saving replaces the file atomically (a temporary in the same directory, renamed over the target),
// so a failed save never destroys the previous file; a device or pipe at the path is written into
// instead. Loading reads and checks everything it needs before it writes a single value, so a
// failed load changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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
[[noreturn]] void failWrite() { throw std::runtime_error("Failed to write file"); }

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) failWrite();
    done += static_cast<std::size_t>(n);
  }
}

// Owns a temporary file until it is renamed into place; removes it on any failure.
// Creates a new file with a fresh name in `directory`, as a plain open would: mode 0666 less the
// umask. Fails with "Failed to open file" when the directory does not take new files.
int createUniqueFile(const std::string& directory, std::string& path) {
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "/.weights-%08x%08x", device(), device());
    path = directory + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  failOpen();
}

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& directory) : fd_(createUniqueFile(directory, path_)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  void write(const std::string& bytes) { writeAll(fd_, bytes); }

  // A file that is replaced keeps its permissions; a new one has those it was created with.
  void commit(const std::string& target) {
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd_, existing.st_mode & 07777) != 0)
      failWrite();
    if (::fsync(fd_) != 0) failWrite();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) failWrite();
    if (::rename(path_.c_str(), target.c_str()) != 0) failWrite();
    committed_ = true;
  }

 private:
  std::string path_;
  int fd_;
  bool committed_ = false;
};

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that a save replaces: symbolic links are followed, as opening the path would, even
// when the last one points at a file that does not exist yet (the save then creates that file).
std::string resolveTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0) return path;
    link.resize(static_cast<std::size_t>(length));
    path = !link.empty() && link.front() == '/' ? link : directoryOf(path) + "/" + link;
  }
  return path;
}

class BlockReader {
 public:
  explicit BlockReader(std::ifstream& in) : in_(in) {}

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
    in_.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in_.gcount()) != size)
      throw std::runtime_error("Weights file is truncated");
  }

  std::ifstream& in_;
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

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A device, pipe or socket at the path is written into, never replaced: swapping a temporary in
// would turn /dev/null or a named pipe into a regular file.
bool isSpecialFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

void writeInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) failOpen();
  try {
    writeAll(fd, bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) failWrite();
}

}  // namespace

void NeuralNetwork::saveWeights(const std::string& path) const {
  std::string bytes;
  putInt32(bytes, static_cast<int32_t>(layers_.size()));
  for (const Linear* linear : linearLayers(layers_)) {
    putBlock(bytes, linear->W);
    putBlock(bytes, linear->b);
  }

  requireUsablePath(path);
  const std::string target = resolveTarget(path);
  if (isDirectory(target)) failOpen();
  if (isSpecialFile(target)) return writeInPlace(target, bytes);
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) failOpen();
  TemporaryFile temporary(directoryOf(target));
  temporary.write(bytes);
  temporary.commit(target);
}

void NeuralNetwork::loadWeights(const std::string& path) {
  requireUsablePath(path);
  if (isDirectory(path)) failOpen();
  std::ifstream in(path, std::ios::binary);
  if (!in) failOpen();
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

#include "nn/file_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace morvane {

namespace {

// errno is read where the failure is seen: a default argument is evaluated at each call.
[[noreturn]] void failOpenForReplace(int error = errno) {
  throw FileReplaceError("Failed to open file", error);
}
[[noreturn]] void failWriteForReplace(int error = errno) {
  throw FileReplaceError("Failed to write file", error);
}

// Errors of naming the file (rather than of storing its bytes) are failures to open it.
[[noreturn]] void failPublish(int error) {
  switch (error) {
    case ENAMETOOLONG:
    case ELOOP:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      failOpenForReplace(error);
    default:
      failWriteForReplace(error);
  }
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWriteForReplace();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that a save replaces: symbolic links are followed, as opening the path would, even when
// the last one points at a file that does not exist yet (the save then creates that file). A chain
// that never ends in a file is a loop, as the system's own limit of 40 links decides.
std::string resolveTarget(std::string path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0) failOpenForReplace();
    link.resize(static_cast<std::size_t>(length));
    path = !link.empty() && link.front() == '/' ? link : directoryOf(path) + "/" + link;
  }
  failOpenForReplace(ELOOP);
}

// A device, pipe or socket is no file to replace: swapping a new file in would turn it into a
// regular one, and writing into it can wait for ever (a pipe nobody reads) or lose the content
// (/dev/null).
bool isSpecialFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string randomName(const std::string& directory) {
  std::random_device device;
  char name[32];
  std::snprintf(name, sizeof name, "/.weights-%08x%08x", device(), device());
  return directory + name;
}

// The hidden name a save of `target` passes through on its way in. It is the same for every save
// of one file, so that whatever a killed save leaves under it is found by the next save of that
// file. (A random name stands in where the file's own name is too long to extend.)
std::string passageName(const std::string& target) {
  const std::string directory = directoryOf(target);
  std::string name = ".";  // built by appending: GCC 12 warns falsely on "." + std::string
  name += baseNameOf(target);
  name += ".saving";
  const long nameMax = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax)) return randomName(directory);
  return directory + "/" + name;
}

// A save holds a lock on its file until the file has its final name; a file under a passage name
// that nobody holds was left by a save that was killed, and is removed.
void removeIfAbandoned(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    ::unlink(name.c_str());
  ::close(fd);
}

// The new content while it is being written. Preferably an unnamed file (O_TMPFILE), which a crash
// simply discards; where the file system has none, the passage name in the same directory. Either
// way it is created with no more permission bits than it will finally have, and locked.
class PendingFile {
 public:
  // `passage` is the target's passage name (passageName), free of abandoned files.
  PendingFile(const std::string& target, const std::string& passage, mode_t mode)
      : target_(target), passage_(passage) {
    if (::access("/proc/self/fd", X_OK) == 0)
      fd_ = ::open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ < 0) {
      name_ = passage;
      fd_ = createAt(name_, mode);
      // Taken: another save of this file is under way (an abandoned file was removed before).
      for (int attempt = 0; fd_ < 0 && errno == EEXIST && attempt < 100; ++attempt) {
        name_ = randomName(directoryOf(target));
        fd_ = createAt(name_, mode);
      }
      if (fd_ < 0) {
        const int error = errno;
        name_.clear();
        failOpenForReplace(error);
      }
    }
    (void)::flock(fd_, LOCK_EX);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }

  void write(const std::string& bytes) { writeAll(fd_, bytes); }

  // The replaced file's permissions, and for root its owner (chown first: it clears set-id bits).
  void takeOwnerAndModeOf(const struct stat& existing) {
    if (::geteuid() == 0) (void)::fchown(fd_, existing.st_uid, existing.st_gid);
    if (::fchmod(fd_, existing.st_mode & 07777) != 0) failWriteForReplace();
  }

  // Makes the complete, synced content appear under the target's name in one step.
  void publish(bool replacing) {
    if (::fsync(fd_) != 0) failWriteForReplace();
    if (name_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (!replacing && linkTo(self, target_)) return close();
      if (!replacing && errno != EEXIST) failPublish(errno);
      // An existing file is replaced by rename, which needs a name to rename from.
      std::string name = passage_;
      bool linked = linkTo(self, name);
      if (!linked && errno == EEXIST) {  // another save of this file is under way
        name = randomName(directoryOf(target_));
        linked = linkTo(self, name);
      }
      if (!linked) failPublish(errno);
      name_ = name;
    }
    if (::rename(name_.c_str(), target_.c_str()) != 0) failPublish(errno);
    name_.clear();
    close();
  }

 private:
  static int createAt(const std::string& name, mode_t mode) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  }
  static bool linkTo(const std::string& self, const std::string& name) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) failWriteForReplace();
  }

  std::string target_;
  std::string passage_;
  int fd_ = -1;
  std::string name_;  // the hidden name while it has one; removed unless published
};

}  // namespace

void replaceFileContents(const std::string& path, const std::string& bytes) {
  // An empty path or one with an embedded NUL names no file (the NUL would silently cut the path).
  if (path.empty()) failOpenForReplace(ENOENT);
  if (path.find('\0') != std::string::npos) failOpenForReplace(EINVAL);
  const std::string target = resolveTarget(path);
  if (isDirectory(target)) failOpenForReplace(EISDIR);
  if (isSpecialFile(target)) failOpenForReplace(EINVAL);

  struct stat existing;
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  if (replacing && ::access(target.c_str(), W_OK) != 0) failOpenForReplace();
  const std::string directory = directoryOf(target);
  const long nameMax = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  if (nameMax > 0 && baseNameOf(target).size() > static_cast<std::size_t>(nameMax))
    failOpenForReplace(ENAMETOOLONG);

  const std::string passage = passageName(target);
  removeIfAbandoned(passage);
  PendingFile pending(target, passage, replacing ? existing.st_mode & 0777 : 0666);
  pending.write(bytes);
  if (replacing) pending.takeOwnerAndModeOf(existing);
  pending.publish(replacing);
}

}  // namespace morvane

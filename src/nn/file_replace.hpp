// Replacing a file's whole content so that no reader, and no crash, ever sees half of it.
#pragma once

#include <stdexcept>
#include <string>

namespace morvane {

// What replaceFileContents throws: one of its two messages, and the system's error number for the
// step that failed, so that a caller can report it as the system would (for example as an OSError
// subclass in Python). Visible outside the core library so that a module linking it can catch it.
class [[gnu::visibility("default")]] FileReplaceError : public std::runtime_error {
 public:
  FileReplaceError(const char* message, int error) : std::runtime_error(message), error_(error) {}
  int error() const noexcept { return error_; }

 private:
  int error_;
};

// Writes `bytes` as the new content of the file at `path`.
//
// The content goes to an unnamed file in the target's directory, created with no more permission
// bits than it will finally have, which takes the target's name only once it is complete and on
// disk: a failed or killed save leaves the previous file intact. Replacing an existing file needs
// one hidden name for an instant (between two system calls); a save killed in that instant leaves
// the complete new file under it, and the next save of the same file removes it. A replaced file
// keeps its permissions (and, for root, its owner); a new one gets 0666 less the umask, as a plain
// open would give it. Symbolic links are followed. Only a regular file is replaced: nothing at the
// path is ever opened, so a save never waits on a pipe or a device.
//
// Throws FileReplaceError("Failed to open file") when the path cannot be written at all (no
// such directory, a directory, a device, pipe or socket (EINVAL), no permission, a name too long,
// a loop of links, an empty path or one with a NUL), and FileReplaceError("Failed to write file")
// when writing fails part-way.
void replaceFileContents(const std::string& path, const std::string& bytes);

}  // namespace morvane

// The machine side of self-update: the executable's path, the temporary file, renames and the
// restart.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dockeragent/selfupdate_internal.h"

extern char** environ;

namespace movra::dockeragent {
namespace {

Result<std::string> readExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminating zero and cuts a long path silently. With PATH_MAX at 4096 it may
  // fill 4096 bytes, and a result of that full length is refused because it could have been cut.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return osError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buf.size() - 1) {
    return Error::New("readlink /proc/self/exe: path too long");
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Replaces an existing target in one step, but only within one file system; across two it fails,
// and runSelfUpdate then restores the backup.
Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return osError(fmt::format("rename {} {}", from, to), errno);
  }
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return osError(fmt::format("remove {}", path), errno);
  }
  return Error();
}

// args only borrows the strings of argv, which must live until execve; the closing nullptr marks
// the end of the list, as execve requires.
Error execImage(const std::string& path, const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("no argument list recorded for the restart");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execve(path.c_str(), args.data(), environ);
  // Reached only when execve failed, so errno is still its own.
  return osError(fmt::format("execve {}", path), errno);
}

// The argument list the kernel keeps for the process.
std::vector<std::string> kernelArguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // Each argument ends with a zero byte. For "a\0--b\0" the first pass takes "a" and sets start to
  // 2, the second takes "--b" and sets start to 6, the end. Empty arguments are kept as "". An
  // unreadable file gives an empty list, which execImage refuses.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

selfUpdateSystem defaultSelfUpdateSystem(std::vector<std::string> arguments, std::string tempDir) {
  selfUpdateSystem s;
  s.executablePath = readExecutablePath;
  s.tempDir = [tempDir = std::move(tempDir)] { return tempDir; };
  s.rename = renameFile;
  s.remove = removeFile;
  s.exec = execImage;
  // The kernel's list is read when the restart asks for it, not when this object is built.
  s.arguments = [arguments = std::move(arguments)] {
    return arguments.empty() ? kernelArguments() : arguments;
  };
  return s;
}

Result<tempFile> tempFile::create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix) {
  std::string pattern = fmt::format("{}/{}XXXXXX{}", dir, prefix, suffix);
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The suffix length tells mkostemps where the six X stand. It writes the chosen name into buf,
  // hence the writable copy with its own terminator, and the path is read back from there.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return osError(fmt::format("create {}", pattern), errno);
  return tempFile(fd, std::string(buf.data()));
}

// The source must lose both descriptor and path, or its destructor would close and delete the file
// that now belongs to this object.
tempFile::tempFile(tempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

// The two halves are independent: after close() only the removal is left, after release() only the
// closing.
tempFile::~tempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error tempFile::write(std::string_view data) {
  if (fd_ < 0) return Error::New(fmt::format("write {}: file is closed", path_));
  // One write may take only part of the data, so the rest is sent again; an interrupted call is
  // repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(fmt::format("write {}", path_), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error tempFile::close() {
  if (fd_ < 0) return Error();
  // fd_ is cleared before the call, so that even after a failed close the destructor does not
  // close the number again, when it may already belong to another file. A second close() does
  // nothing and succeeds.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return osError(fmt::format("close {}", path_), errno);
  return Error();
}

Error tempFile::chmod(unsigned mode) {
  // Works on the path, so it can be called after close(), as runSelfUpdate does.
  if (::chmod(path_.c_str(), static_cast<mode_t>(mode)) != 0) {
    return osError(fmt::format("chmod {}", path_), errno);
  }
  return Error();
}

}  // namespace movra::dockeragent

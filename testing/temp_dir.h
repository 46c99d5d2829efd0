// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything in it.
#pragma once

#include <string>

namespace movra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The full path of name inside the directory (nothing is created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (creating parent folders) and returns its full path.
  std::string write(const std::string& relative, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace movra::testing

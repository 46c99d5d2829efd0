/*
 * Copies a file through its stream buffer; a failed open inserts nothing, leaving the string
 * empty.
 */
#include "testing/files.h"

#include <fstream>
#include <sstream>

namespace movra::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace movra::testing

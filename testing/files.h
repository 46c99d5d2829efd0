// Reading files in tests: fixtures, goldens, and what a fake or the agent wrote.
#pragma once

#include <string>

namespace movra::testing {

// The whole file, byte for byte, or empty when it cannot be read (a file not written yet reads
// as empty, so a test may poll for it).
std::string readFile(const std::string& path);

}  // namespace movra::testing

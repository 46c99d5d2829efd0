// Extra CA certificates from a PEM file, as the HTTP layer trusts them beside the system's.
#pragma once

#include <string>

#include "base/error.h"

namespace movra {

// Success when path is a readable PEM file with at least one certificate; else why not
// (`ca file "<path>": ...`).
Error checkCaFile(const std::string& path);

}  // namespace movra

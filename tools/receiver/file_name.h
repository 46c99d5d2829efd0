// The name under which the receiver keeps a host's last report.
#pragma once

#include <string>
#include <string_view>

namespace movra::receiver {

// "<kind>-<host>.json" where <host> keeps only letters, digits, '.', '-' and '_' of the host
// name (others become '_', leading dots are dropped, at most 64 characters). When that changed
// the name, a hash of the original is appended so that different hosts keep different files.
// The result never contains a path separator and never starts with a dot.
std::string ReportFileName(std::string_view kind, std::string_view host);

}  // namespace movra::receiver

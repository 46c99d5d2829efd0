// Cutting a JSON object down to the top-level members a decoder reads, before any tree is built.
//
// An engine's container inspection is a few KiB of which the agent reads a fifth; building the
// whole tree costs most of a container's share of a pass. keepTopLevelMembers scans the text
// once, checking it as it goes, and copies out only the members asked for, so the parser builds
// a tree of those alone.
//
// It accepts only what the full parser accepts and then gives the same values for the members
// kept. Anything it is not sure of (a syntax error, a byte that is not ASCII, a NUL, an escape
// for a surrogate, a number with an exponent, nesting past 64 levels, an escaped member name)
// gives nullopt, and the caller parses the whole text as before, which words any error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace movra {

// The object text with only the top-level members named in keep (in their order of the text,
// written as they are), or nullopt as said above.
std::optional<std::string> keepTopLevelMembers(std::string_view text,
                                               std::span<const std::string_view> keep);

// A member to keep, and of an object value, which of its own members (nested objects are cut
// the same way). A value that is not an object is kept whole.
struct JsonCut {
  std::string_view name;
  std::span<const JsonCut> members{};  // none: the whole value
  bool every = false;                  // any name: the entries of a table (name unused)
};

// keepTopLevelMembers with nested cuts: an inspection's NetworkSettings holds a dozen members
// beside the two per network read. nullopt as said above.
std::optional<std::string> keepMembers(std::string_view text, std::span<const JsonCut> keep);

}  // namespace movra

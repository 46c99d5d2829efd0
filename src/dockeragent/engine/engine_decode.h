// Decoders of the engine's JSON answers into the typed documents of engine_types.h.
//
// Tolerant of missing and null members (zero values; optional records stay absent), strict
// about the JSON type of every member that is read (a text where a number belongs is an error
// naming the member's path), and unknown members are ignored. Pure; never throw. The member
// reader and the wording of its errors are base/json_reader's, shared with the server replies.
//
// Lists are decoded entry by entry (ListDecoder), so that what a list costs is its decoded
// entries plus one entry's tree, never a tree of the whole answer. A container list entry whose
// member is out of its range (a port of 70000) keeps that member at zero and names it in
// ContainerSummary::Omitted instead of failing the whole list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

// One entry of a list; real entries are a few KiB.
inline constexpr size_t kMaxListEntryBytes = 1u << 20;
// What the decoded entries of one list may hold (estimated: texts, table nodes, records).
inline constexpr size_t kMaxDecodedListBytes = 48u << 20;

// Decodes a list answer fed in pieces as they arrive. Instantiated for ContainerSummary,
// SwarmService and SwarmTask. Errors read "decode container list: ..." and stop the decoder.
template <class T>
class ListDecoder {
 public:
  // pull: container list entries read as the scan meets their members (false: each from its
  // full tree, the reference of tests).
  explicit ListDecoder(size_t maxDecodedBytes = kMaxDecodedListBytes, bool pull = true);
  ListDecoder(const ListDecoder&) = delete;
  ListDecoder& operator=(const ListDecoder&) = delete;

  Error feed(std::string_view chunk);
  // The entries, or the first error.
  Result<std::vector<T>> finish();

 private:
  Error addEntry(std::string_view element, size_t index);
  Error notArray(std::string_view whole);

  size_t maxDecodedBytes_;
  bool pull_;
  size_t decodedBytes_ = 0;
  std::vector<T> out_;
  Error err_;
  JsonArraySplitter splitter_;
};

Result<Info> decodeInfo(std::string_view body);
Result<EngineVersion> decodeVersion(std::string_view body);
Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body);
// The same with every entry from its full tree.
Result<std::vector<ContainerSummary>> decodeContainerListTree(std::string_view body);
// Reads the members it needs as it meets them, without a tree; a text it is not sure of (a
// byte that is not ASCII, an escaped member name, an exponent) or one with an error is decoded
// by decodeContainerInspectTree, which words every error.
Result<ContainerInspect> decodeContainerInspect(std::string_view body);
// The same from a full tree of the text.
Result<ContainerInspect> decodeContainerInspectTree(std::string_view body);
Result<Stats> decodeStats(std::string_view body);
Result<std::vector<SwarmService>> decodeServiceList(std::string_view body);
Result<std::vector<SwarmTask>> decodeTaskList(std::string_view body);

// The engine's explanation in an error reply: the `message` of a JSON object when there is
// one, else the body with surrounding white space removed (Podman answers some paths with
// plain text).
std::string engineErrorMessage(std::string_view body);

}  // namespace movra::dockeragent

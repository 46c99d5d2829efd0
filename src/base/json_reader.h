// Reading JSON from outside (server replies, engine documents) into plain records.
//
// parseJson turns text into an nlohmann value with its nesting bounded; JsonMemberReader reads
// the members of such a value into fields, tolerant of missing and null members and strict
// about their JSON type, with one wording for every decode error of the program:
//   member "Ports[0].PrivatePort": expected unsigned 16-bit integer, got string
// JsonArraySplitter cuts a JSON array that arrives in pieces into its elements, so that a long
// list is decoded one element at a time instead of as one tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace movra {

// Deeper than any document the agent reads by far; a reply nested beyond it is refused before
// a tree is built (a megabyte of "[" would otherwise cost tens of megabytes of nodes).
inline constexpr size_t kMaxJsonDepth = 256;

// Parses text as one JSON value. The error text is the parser's explanation, "NUL byte at
// offset N" (the parser would stop there), or "nesting deeper than 256 levels".
Result<nlohmann::json> parseJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// Reads members of one JSON object into fields, keeping the first error in the Error it was
// given. Every method is a no-op after an error, so a decoder reads straight through and checks
// once at the end. Each member name from the peer is cut to kMaxQuotedBytes as the path is
// built (pathOf), so paths reach fail() already cut.
// A value out of a field's range (below zero for an unsigned field too) is an error, unless the
// reader was given a list of omissions: then the field keeps its zero value and the text goes
// to that list.
// Not thread-safe; lives as long as one decode.
class JsonMemberReader {
 public:
  using json = nlohmann::json;

  JsonMemberReader(Error& err, std::string path, std::vector<std::string>* omitted = nullptr)
      : err_(err), path_(std::move(path)), omitted_(omitted) {}

  // The path of a member below this reader's ("Swarm.NodeID", "[3].Ports[0]").
  std::string pathOf(std::string_view key) const;
  // A reader for the members of the object at key (same error, same omissions).
  JsonMemberReader child(std::string_view key) const {
    return JsonMemberReader(err_, pathOf(key), omitted_);
  }
  bool ok() const { return err_.ok(); }

  // The member, or nullptr when missing, null, or after an error.
  const json* find(const json& obj, const char* key) const;
  // The member as an object or array (nullptr when missing or null; of another type: error).
  const json* object(const json& obj, const char* key);
  const json* array(const json& obj, const char* key);

  void str(const json& obj, const char* key, std::string& out);
  void boolean(const json& obj, const char* key, bool& out);
  void i64(const json& obj, const char* key, int64_t& out);
  void optI64(const json& obj, const char* key, std::optional<int64_t>& out);
  template <class U>
  void unsignedNum(const json& obj, const char* key, U& out) {
    if (const json* v = find(obj, key)) unsignedValue(*v, pathOf(key), out);
  }
  void strList(const json& obj, const char* key, std::vector<std::string>& out);
  void strMap(const json& obj, const char* key, std::map<std::string, std::string>& out);
  // Calls fn(reader, element) for every object of the array member key (null elements skipped).
  void eachObject(const json& obj, const char* key,
                  const std::function<void(JsonMemberReader&, const json&)>& fn);

  void strValue(const json& v, std::string_view path, std::string& out);
  void i64Value(const json& v, std::string_view path, int64_t& out);
  template <class U>
  void unsignedValue(const json& v, std::string_view path, U& out) {
    uint64_t x = 0;
    if (!readUnsigned(v, path, sizeof(U) * 8, x)) return;
    if (x > std::numeric_limits<U>::max()) {
      return outOfRange(path, std::to_string(x), sizeof(U) * 8);
    }
    out = U(x);
  }

  // Records a type error: member "<path>": expected <expected>, got <type>.
  void fail(std::string_view path, std::string_view expected, const json& got);
  // Records an error of the caller's wording (peer texts in it already cut).
  void failText(std::string text);
  // A value out of its field's range: an omission when the reader keeps them, else an error.
  void omit(std::string text);

 private:
  bool readUnsigned(const json& v, std::string_view path, size_t bits, uint64_t& out);
  void outOfRange(std::string_view path, std::string_view value, size_t bits);

  Error& err_;
  std::string path_;
  std::vector<std::string>* omitted_;
};

// Parses body as one JSON object and fills it with fill(reader, object). Errors read
// "decode <what>: ...".
Error decodeJsonObject(std::string_view what, std::string_view body,
                       const std::function<void(JsonMemberReader&, const nlohmann::json&)>& fill);

// Cuts one JSON array, fed in pieces, into the texts of its elements, calling onElement with
// each as soon as it is complete; memory is one element's text at a time. A body that is not an
// array is collected whole (up to maxElementBytes) and handed to onNotArray at finish(), which
// tells "null" from other values. An element longer than maxElementBytes is an error, as is text
// after the closing bracket. Structure inside an element is left to its parser.
class JsonArraySplitter {
 public:
  using ElementFn = std::function<Error(std::string_view element, size_t index)>;
  using NotArrayFn = std::function<Error(std::string_view whole)>;

  JsonArraySplitter(size_t maxElementBytes, ElementFn onElement, NotArrayFn onNotArray);

  Error feed(std::string_view chunk);
  // The end of the text: an error when the array is not closed.
  Error finish();

 private:
  enum class State { kBefore, kNotArray, kBetween, kInElement, kAfter };
  // Hands on one whole element (a view into the chunk, or element_ holding its pieces).
  Error endElement(std::string_view element);

  size_t maxElementBytes_;
  ElementFn onElement_;
  NotArrayFn onNotArray_;
  State state_ = State::kBefore;
  std::string element_;
  size_t index_ = 0;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  Error err_;
};

}  // namespace movra

/*
 * Checks JSON text for NUL bytes and deep nesting before nlohmann builds a tree, copies members of
 * such a tree into the caller's fields, or cuts a top-level array into element texts as its bytes
 * arrive. A reader and the children made from it write to one Error, so the first failure anywhere
 * in a nested decode turns the remaining reads into no-ops. The splitter carries its scan state
 * from chunk to chunk. It needs the chunks in order and then a call to finish, which is where an
 * unclosed array is reported.
 */
#include "base/json_reader.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/json_scan_internal.h"
#include "base/strings.h"

namespace movra {
namespace {

// Deepest bracket nesting outside strings, stopping as soon as it passes limit. Malformed text
// is left to the parser, which explains it better.
bool nestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Tested after the increment, so the limit itself is allowed. With a limit of 2,
        // {"a":{"b":[1]}} returns at its third opener and the rest is not scanned.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer at depth 0 is ignored, since a decrement there would wrap the unsigned
        // count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> parseJson(std::string_view text, size_t maxDepth) {
  // No JSON text holds a NUL byte, and the parser takes one for the end of its input, so what
  // follows it would go unread.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error::New(fmt::format("NUL byte at offset {}", nul));
  }
  if (nestsDeeperThan(text, maxDepth)) {
    return Error::New(fmt::format("nesting deeper than {} levels", maxDepth));
  }
  // The handler takes std::exception and not only the parser's own type, so a failed allocation
  // while the tree is built is caught here too.
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(clipText(e.what()));
  }
}

// The key is clipped before it is joined, so only the new segment is shortened and not the path so
// far. A leading bracket suppresses the dot: "[0]" under "Ports" gives "Ports[0]", and
// "PrivatePort" under that gives "Ports[0].PrivatePort".
std::string JsonMemberReader::pathOf(std::string_view key) const {
  std::string k = clipText(key);
  if (path_.empty()) return k;
  if (!k.empty() && k.front() == '[') return path_ + k;
  return fmt::format("{}.{}", path_, k);
}

// An explicit null is folded into a missing member here, which is why the readers built on this
// leave their field as it was for both. The pointer aims into obj and is good only while obj lives
// unchanged. If obj is not an object, nlohmann's find returns end(), so the result is nullptr
// without an error.
const nlohmann::json* JsonMemberReader::find(const json& obj, const char* key) const {
  if (!err_.ok()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// nullptr stands for an absent member and for one of the wrong type alike; only the recorded error
// tells them apart.
const nlohmann::json* JsonMemberReader::object(const json& obj, const char* key) {
  const json* v = find(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    fail(pathOf(key), "object", *v);
    return nullptr;
  }
  return v;
}

const nlohmann::json* JsonMemberReader::array(const json& obj, const char* key) {
  const json* v = find(obj, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    fail(pathOf(key), "array", *v);
    return nullptr;
  }
  return v;
}

void JsonMemberReader::fail(std::string_view path, std::string_view expected, const json& got) {
  if (err_.ok()) {
    err_ = Error::New(
        fmt::format("member \"{}\": expected {}, got {}", path, expected, got.type_name()));
  }
}

void JsonMemberReader::failText(std::string text) {
  if (err_.ok()) err_ = Error::New(std::move(text));
}

void JsonMemberReader::omit(std::string text) {
  // After an error nothing more is listed, so the list holds just the omissions met before it.
  if (!err_.ok()) return;
  if (omitted_ == nullptr) return failText(std::move(text));
  omitted_->push_back(std::move(text));
}

// The readers below take the common case before they make a member's path, which only an error
// or an omission shows.

void JsonMemberReader::str(const json& obj, const char* key, std::string& out) {
  const json* v = find(obj, key);
  if (v == nullptr) return;
  if (v->is_string()) {
    out = v->get_ref<const std::string&>();
    return;
  }
  // find has ruled out null and an earlier error, so what arrives here is a value of another type
  // and strValue records the error.
  strValue(*v, pathOf(key), out);
}

void JsonMemberReader::boolean(const json& obj, const char* key, bool& out) {
  const json* v = find(obj, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return fail(pathOf(key), "boolean", *v);
  out = v->get<bool>();
}

void JsonMemberReader::i64(const json& obj, const char* key, int64_t& out) {
  const json* v = find(obj, key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  i64Value(*v, pathOf(key), out);
}

void JsonMemberReader::optI64(const json& obj, const char* key, std::optional<int64_t>& out) {
  const json* v = find(obj, key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return;
  }
  // Reads into a local so that a failed conversion leaves out as it was, instead of holding a 0
  // that the document never had.
  int64_t x = 0;
  i64Value(*v, pathOf(key), x);
  if (err_.ok()) out = x;
}

// A missing or null member leaves out untouched, while an array replaces its contents, so []
// empties it. A null item is pushed as an empty string, which keeps positions: ["a",null,"b"]
// gives three entries. An item of another type ends the loop with the earlier items still in out.
void JsonMemberReader::strList(const json& obj, const char* key, std::vector<std::string>& out) {
  const json* v = array(obj, key);
  if (v == nullptr) return;
  out.clear();
  out.reserve(v->size());
  // One path serves all items, so an error names the list, as in "Args[]", but not the position.
  std::string itemPath = pathOf(key) + "[]";
  for (const json& item : *v) {
    std::string s;
    strValue(item, itemPath, s);
    if (!err_.ok()) return;
    out.push_back(std::move(s));
  }
}

// Merges into out without clearing it: entries already there stay unless the document has the same
// key. A null value is stored as an empty string. The inner reader serves only to build the path
// of a value with the wrong type.
void JsonMemberReader::strMap(const json& obj, const char* key,
                              std::map<std::string, std::string>& out) {
  const json* v = object(obj, key);
  if (v == nullptr) return;
  JsonMemberReader inner = child(key);
  for (const auto& [k, item] : v->items()) {
    std::string s;
    if (item.is_string()) {
      s = item.get_ref<const std::string&>();
    } else {
      strValue(item, inner.pathOf(k), s);
      if (!err_.ok()) return;
    }
    out[k] = std::move(s);
  }
}

// Null elements are skipped but still counted, so the index in a path is the place in the
// document: in [null,{}] the object is read under index 1. The child shares this reader's Error,
// so a failure inside fn ends the loop at its ok() test. The child lives for one call, and fn must
// not keep the reference.
void JsonMemberReader::eachObject(const json& obj, const char* key,
                                  const std::function<void(JsonMemberReader&, const json&)>& fn) {
  const json* arr = array(obj, key);
  if (arr == nullptr) return;
  for (size_t i = 0; i < arr->size() && ok(); ++i) {
    const json& item = (*arr)[i];
    if (item.is_null()) continue;
    std::string path = fmt::format("{}[{}]", clipText(key), i);
    if (!item.is_object()) return fail(pathOf(path), "object", item);
    JsonMemberReader c = child(path);
    fn(c, item);
  }
}

void JsonMemberReader::strValue(const json& v, std::string_view path, std::string& out) {
  // Tests for null and an earlier error again, because values also come here without passing
  // through find, such as list items.
  if (!err_.ok() || v.is_null()) return;
  if (!v.is_string()) return fail(path, "string", v);
  out = v.get<std::string>();
}

void JsonMemberReader::i64Value(const json& v, std::string_view path, int64_t& out) {
  if (!err_.ok() || v.is_null()) return;
  // is_number_integer is true for a value stored as unsigned as well, hence the second test. The
  // unsigned branch takes 9223372036854775807 and refuses 9223372036854775808, which the cast
  // could not hold.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned() &&
             v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(v.get<uint64_t>());
  } else {
    fail(path, "64-bit integer", v);
  }
}

// Reads at full 64-bit width; bits only words the messages, and unsignedValue checks the upper
// bound of the field. False means that out was not set: an earlier error, a null, a negative
// number or another type.
bool JsonMemberReader::readUnsigned(const json& v, std::string_view path, size_t bits,
                                    uint64_t& out) {
  if (!err_.ok() || v.is_null()) return false;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    // The parser stores a number with a minus sign as signed, so -0 comes this way.
    out = uint64_t(v.get<int64_t>());
  } else if (v.is_number_integer()) {
    // A whole number below zero is out of range like one above the maximum, not of another
    // type: it is left out the same way.
    outOfRange(path, std::to_string(v.get<int64_t>()), bits);
    return false;
  } else {
    fail(path, fmt::format("unsigned {}-bit integer", bits), v);
    return false;
  }
  return true;
}

void JsonMemberReader::outOfRange(std::string_view path, std::string_view value, size_t bits) {
  omit(
      fmt::format("member \"{}\": {} out of range for unsigned {}-bit integer", path, value, bits));
}

Error decodeJsonObject(std::string_view what, std::string_view body,
                       const std::function<void(JsonMemberReader&, const nlohmann::json&)>& fill) {
  Result<nlohmann::json> doc = parseJson(body);
  if (!doc.ok()) return Error::wrap(fmt::format("decode {}", what), doc.error());
  // The reader holds a reference to err, so err is declared first and outlives it. A top-level
  // null is refused below, unlike a null member.
  Error err;
  if (!doc->is_object()) {
    err = Error::New(fmt::format("expected an object, got {}", doc->type_name()));
  } else {
    JsonMemberReader r(err, "");
    fill(r, *doc);
  }
  return Error::wrap(fmt::format("decode {}", what), err);
}

JsonArraySplitter::JsonArraySplitter(size_t maxElementBytes, ElementFn onElement,
                                     NotArrayFn onNotArray)
    : maxElementBytes_(maxElementBytes),
      onElement_(std::move(onElement)),
      onNotArray_(std::move(onNotArray)) {}

namespace {
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

Error JsonArraySplitter::endElement(std::string_view element) {
  // The callback runs before element_ is cleared, because element may be a view of element_
  // itself. A callback that keeps the text must copy it. The index advances even when the callback
  // returns an error.
  Error e = onElement_(element, index_++);
  element_.clear();
  // A long element's buffer is not kept for the next short ones.
  if (element_.capacity() != std::string().capacity()) element_.shrink_to_fit();
  return e;
}

// A step that changes the state without moving i leaves the same byte to the next state, so the
// first byte of an element is scanned again as part of it. An error found here or returned by
// onElement_ stays in err_, and later calls return it without reading.
Error JsonArraySplitter::feed(std::string_view chunk) {
  if (!err_.ok()) return err_;
  size_t i = 0;
  auto tooLong = [&] {
    return Error::New(
        fmt::format("member \"[{}]\": element exceeds {} bytes", index_, maxElementBytes_));
  };
  while (i < chunk.size() && err_.ok()) {
    char c = chunk[i];
    switch (state_) {
      case State::kBefore:
        if (isJsonSpace(c)) {
          ++i;
        } else if (c == '[') {
          state_ = State::kBetween;
          ++i;
        } else {
          state_ = State::kNotArray;
        }
        break;
      case State::kNotArray:
        if (element_.size() + (chunk.size() - i) > maxElementBytes_) {
          err_ = Error::New(fmt::format(
              "expected an array, got more than {} bytes of another value", maxElementBytes_));
          break;
        }
        element_.append(chunk.substr(i));
        i = chunk.size();
        break;
      case State::kBetween:
        if (isJsonSpace(c)) {
          // A closing bracket means an empty array only before the first element. In [1,] index_
          // is already 1, so the bracket goes to kInElement, which ends at once and hands the
          // callback an empty element to judge.
          ++i;
        } else if (c == ']' && index_ == 0 && element_.empty()) {
          state_ = State::kAfter;
          ++i;
        } else {
          state_ = State::kInElement;
          depth_ = 0;
          inString_ = escaped_ = false;
        }
        break;
      case State::kInElement: {
        // Finds the end of the element in this chunk (on locals: a char read could alias the
        // members), then hands the element on from the chunk itself when it lies whole in it.
        const char* const base = chunk.data();
        const char* const stop = base + chunk.size();
        const char* p = base + i;
        bool inString = inString_;
        bool escaped = escaped_;
        size_t depth = depth_;
        bool ended = false;
        for (; p < stop; ++p) {
          // The jump is made only inside a string and not on the byte after a backslash, which has
          // to be read singly to clear escaped. It may land on stop, so p is tested again before
          // it is read.
          if (inString && !escaped) p = jsonscan::pastPlain(p, stop);
          if (p == stop) break;
          char d = *p;
          // No JSON text holds a NUL byte, and the element's own parser would take one for the
          // end of its input, accepting what follows it unread.
          if (d == '\0') {
            err_ = Error::New(fmt::format("member \"[{}]\": NUL byte in the text", index_));
            break;
          }
          if (inString) {
            if (escaped) {
              escaped = false;
            } else if (d == '\\') {
              escaped = true;
            } else if (d == '"') {
              inString = false;
            }
            continue;
          }
          if (d == '"') {
            inString = true;
          } else if (d == '[' || d == '{') {
            ++depth;
          } else if ((d == ']' || d == '}') && depth > 0) {
            // While depth is above 0 a ']' closes something inside the element. In [[1],2] it
            // brings depth from 1 to 0, and the comma after it ends the element.
            --depth;
          } else if (depth == 0 && (d == ',' || d == ']')) {
            ended = true;
            break;
          }
        }
        // Saved for a chunk that ends inside a string or right after a backslash; the next one
        // resumes from these.
        inString_ = inString;
        escaped_ = escaped;
        depth_ = depth;
        const size_t start = i;
        i = static_cast<size_t>(p - base);
        if (!err_.ok()) break;
        // Tested before any copy, and for an element lying whole in the chunk too. Blanks before
        // the delimiter count and are handed on: in [1 ,2] the first element is "1 ".
        if (element_.size() + (i - start) > maxElementBytes_) {
          err_ = tooLong();
          break;
        }
        std::string_view run = chunk.substr(start, i - start);
        if (!ended) {
          element_.append(run);
          break;
        }
        char d = chunk[i++];
        if (element_.empty()) {
          err_ = endElement(run);
        } else {
          element_.append(run);
          err_ = endElement(element_);
        }
        state_ = d == ']' ? State::kAfter : State::kBetween;
        break;
      }
      case State::kAfter:
        if (!isJsonSpace(c)) err_ = Error::New("unexpected text after the end of the array");
        ++i;
        break;
    }
  }
  return err_;
}

// Judges by the state the last chunk left. For [1,2 without a closing bracket the callback has had
// 1 but not 2, and the default branch reports the error, so elements already handed on do not
// prove the list complete.
Error JsonArraySplitter::finish() {
  if (!err_.ok()) return err_;
  switch (state_) {
    case State::kAfter:
      return Error();
    case State::kNotArray:
      return onNotArray_(element_);
    case State::kBefore:
      return onNotArray_("");
    default:
      return Error::New("unexpected end of the array");
  }
}

}  // namespace movra

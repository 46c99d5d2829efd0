// Reading a JSON object's members as the scan meets them, before (or instead of) any tree.
//
// An engine's container inspection is a few KiB of which the agent reads a fifth; building the
// whole tree cost most of a container's share of a pass. JsonPull scans the text once,
// checking it as it goes, and hands the decoder the members it asks for.
//
// It accepts only what the full parser accepts and then gives the same values. Anything it is
// not sure of (a syntax error, a byte that is not ASCII, a NUL, an escape for a surrogate, a
// number with an exponent, nesting past 64 levels, an escaped member name) fails the reader,
// and the caller decodes the whole text the full way, which words any error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace movra {

// Reads an object's members as the scan meets them, building no tree, for a decoder that wants
// a few members of a long text. Anything it is not sure of (above), or a value not of the type
// asked for, fails the reader: failed() turns true, every later call returns
// false, and the caller decodes the text the full way, which words any error.
//
//   if (!p.enterObject()) ...; std::string_view name;
//   while (p.member(name)) { name == "Id" ? p.string(id) : p.skip(); }
//   if (p.failed()) ...
//
// Every value met must be consumed (read, skipped, or entered and iterated to its end).
class JsonPull {
 public:
  explicit JsonPull(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return failed_; }

  // Consumes a null and says true; false (nothing consumed) for any other value.
  bool null();
  // Consumes the '{' of an object (anything else fails the reader).
  bool enterObject() { return enter('{'); }
  // The next member's name (never escaped) with the reader at its value; false at the end of
  // the object (consumed) or on failure.
  bool member(std::string_view& name);
  // Consumes the '[' of an array.
  bool enterArray() { return enter('['); }
  // True with the reader at the next element; false at the end of the array or on failure.
  bool element();

  // A string, escapes decoded, assigned to out (so out, when empty before, has the room a copy
  // of the decoded text would have).
  bool string(std::string& out);
  // A whole number the full parser gives as a 64-bit integer (a fraction fails).
  bool integer(int64_t& out);
  bool boolean(bool& out);
  // Any value, checked and passed over.
  bool skip();
  // Only white space is left.
  bool end();

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  void space();
  bool enter(char open);
  // Past the comma before the next entry of an object or array: false at close (consumed).
  bool entry(char close);
  bool next(char c) {
    space();
    return !failed_ && p_ < end_ && *p_ == c;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool fresh_ = false;  // just inside '{' or '[': no comma before the first member
  bool failed_ = false;
};

}  // namespace movra

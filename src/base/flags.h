// FlagSet: the command-line syntax users of this kind of agent know.
//
// One or two leading dashes, then the name; the value as the next argument or joined by "=".
// A boolean flag given bare means true and takes a value only in the joined form, from
// 1 t T TRUE true True 0 f F FALSE false False. Parsing stops at the first argument that is
// not a flag ("-" alone or anything not starting with "-"); "--" ends the flags and is
// consumed. -h / -help / --help (when not defined by the program) ask for the usage listing.
//
// Values keep the defaults given at definition until parse() sets them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace movra {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each definer stores the pointer; the pointee must outlive parse(). The default shown in
  // the usage listing is the value at definition time, unless `secret` hides it.
  void stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage,
                 bool secret = false);
  void boolVar(bool* target, std::string name, bool defaultValue, std::string usage);
  void durationVar(Duration* target, std::string name, Duration defaultValue, std::string usage);
  // A decimal integer, optionally signed.
  void int64Var(int64_t* target, std::string name, int64_t defaultValue, std::string usage);
  // Repeatable: each occurrence appends its value unchanged. Shown as the values joined by ",".
  void multiVar(std::vector<std::string>* target, std::string name, std::string usage);
  // The usage listing shows `shown` as the default of the string flag `name` (defined before),
  // for a default that must not be shown as it is (a URL with credentials); the value stays.
  void showDefaultAs(std::string_view name, std::string_view shown);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // for kError: e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;  // arguments after the flags
  };
  // args excludes the program name.
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of <program>:" then, per flag in name order, "  -name type\n    \tusage (default x)".
  // A secret flag never shows its value.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string typeName;  // "string", "duration", "int", "value", "" for bools
    std::string defaultText;
    bool isBool = false;
    bool secret = false;
    std::function<Error(std::string_view)> set;
  };
  std::string program_;
  std::vector<Flag> flags_;
  const Flag* find(std::string_view name) const;
};

}  // namespace movra

/*
 * Defines command-line flags and parses arguments into the caller's variables. Each definer stores
 * a Flag whose set function converts the text and writes through a captured pointer. parse() looks
 * flags up by name and calls set in argument order, so a later value replaces an earlier one,
 * except for the repeatable kind, which appends. usage() reads the same list, so flags must be
 * defined before either is called.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/strings.h"

namespace movra {

namespace {

// The parser's boolean words (stricter than the environment's ParseBool).
std::optional<bool> parseFlagBool(std::string_view v) {
  // Matched exactly, so "tRUE" or "yes" is in neither list and gives no value.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view w : kTrue) {
    if (v == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (v == w) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::stringVar(std::string* target, std::string name, std::string defaultValue,
                        std::string usage, bool secret) {
  *target = defaultValue;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.typeName = "string";
  // An empty default text makes usage() leave out the default note.
  f.defaultText = defaultValue.empty() ? "" : quote(defaultValue);
  f.secret = secret;
  f.set = [target](std::string_view v) {
    *target = std::string(v);
    return Error();
  };
  flags_.push_back(std::move(f));
}

void FlagSet::showDefaultAs(std::string_view name, std::string_view shown) {
  for (Flag& f : flags_) {
    // An unknown name changes nothing, and a flag marked secret still hides the text given here.
    if (f.name == name) f.defaultText = shown.empty() ? "" : quote(shown);
  }
}

void FlagSet::boolVar(bool* target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.defaultText = defaultValue ? "true" : "";
  f.isBool = true;
  f.set = [target](std::string_view v) {
    std::optional<bool> b = parseFlagBool(v);
    if (!b) return Error::New("parse error: not a boolean");
    *target = *b;
    return Error();
  };
  flags_.push_back(std::move(f));
}

void FlagSet::durationVar(Duration* target, std::string name, Duration defaultValue,
                          std::string usage) {
  *target = defaultValue;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.typeName = "duration";
  f.defaultText = defaultValue.count() == 0 ? "" : formatDuration(defaultValue);
  f.set = [target](std::string_view v) {
    Result<Duration> d = parseDuration(v);
    // Returns before the target is touched, so a bad value leaves the old one in place.
    if (!d.ok()) return d.error();
    *target = *d;
    return Error();
  };
  flags_.push_back(std::move(f));
}

void FlagSet::int64Var(int64_t* target, std::string name, int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.typeName = "int";
  f.defaultText = defaultValue == 0 ? "" : std::to_string(defaultValue);
  f.set = [target](std::string_view v) {
    int64_t n = 0;
    const char* first = v.data();
    const char* last = v.data() + v.size();
    // from_chars() takes a leading minus but no plus, so "+5" is read from the 5.
    if (!v.empty() && v.front() == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (v.empty() || ec == std::errc::result_out_of_range) {
      return Error::New(ec == std::errc::result_out_of_range ? "value out of range"
                                                             : "parse error");
    }
    // ptr short of last means trailing text: "12x" stops at the x and is refused.
    if (ec != std::errc() || ptr != last) return Error::New("parse error");
    *target = n;
    return Error();
  };
  flags_.push_back(std::move(f));
}

void FlagSet::multiVar(std::vector<std::string>* target, std::string name, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.typeName = "value";
  // Entries already in the target count as the default; parse() adds to them and does not clear
  // them.
  f.defaultText = target->empty() ? "" : quote(join(*target, ","));
  f.set = [target](std::string_view v) {
    target->emplace_back(v);
    return Error();
  };
  flags_.push_back(std::move(f));
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    // With a name defined twice, the first definition wins. The pointer is into flags_, so adding
    // a flag may invalidate it.
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Stops at the first bad argument; flags set before it keep their new values, and rest stays
// empty.
FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&](std::string text) {
    result.outcome = Outcome::kError;
    result.error = std::move(text);
    return result;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a plain argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        // Steps past "--" so that it is not copied into rest.
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    // Kept optional to tell "-tag=", an empty value, from "-tag", which has none.
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so "--token=t=1" gives the value "t=1".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Checked only after the lookup fails, so a program's own help flag takes precedence.
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->isBool) {
      std::string_view v = value.value_or("true");
      if (Error e = flag->set(v); !e.ok()) {
        return fail("invalid value " + quote(v) + " for flag -" + flag->name + ": " + e.text());
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + flag->name);
      // Takes the next argument whatever it looks like, so a value may begin with a dash.
      value = args[++i];
    }
    if (Error e = flag->set(*value); !e.ok()) {
      return fail("invalid value " + quote(*value) + " for flag -" + flag->name + ": " + e.text());
    }
  }
  // i is the first argument not used: {"-insecure", "true"} stops at 1 and leaves {"true"}.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->typeName.empty()) out += " " + f->typeName;
    out += "\n    \t" + f->usage;
    // A secret's default may come from the environment: it is never shown.
    if (!f->secret && !f->defaultText.empty()) out += " (default " + f->defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace movra

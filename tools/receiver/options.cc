/*
 * Turns the argument list and the environment's token into one ParsedOptions, stopping at the
 * first error or at a help flag. Each argument is stripped of its dashes and split at "=", then
 * matched by name; small lambdas fetch the value from the joined text or from the next argument
 * and record the error text themselves. Rules that depend on the whole command line, a non-empty
 * listen list and a token, are checked after the loop.
 */
#include "options.h"

#include <charconv>
#include <string_view>

namespace movra::receiver {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Requires the whole text to be a number: "12a" stops at the "a" and fails, as do empty text and a
// value too large for long long. The output is written only on success.
bool parseInt(std::string_view text, long long lo, long long hi, long long& out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

void splitInto(std::string_view list, std::vector<std::string>& out) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto part = trim(list.substr(0, comma));
    // Empty parts are dropped, so " , " adds nothing and the caller can detect a list without
    // addresses.
    if (!part.empty()) out.emplace_back(part);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // loop forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string Usage() {
  return "usage: movra-receiver [options]\n"
         "  --token TOKEN       token that requests must carry (default: $MOVRA_TOKEN; required)\n"
         "  --listen ADDRS      addresses to listen on, comma-separated or repeated\n"
         "                      (default: 127.0.0.1 and ::1 where available)\n"
         "  --port N            port (default 7655; 0 picks a free one)\n"
         "  --save-dir DIR      keep the last report of each host as DIR/<kind>-<host>.json\n"
         "  --command stop      answer container-host reports with a stop command\n"
         "  --reply-removed     refuse container-host reports as from a removed host (400)\n"
         "  --reply-body TEXT   answer reports with this body\n"
         "  --status CODE       answer reports with this status\n"
         "  --ack-status CODE   answer acknowledgements with this status (default 200)\n"
         "  --log FILE          append every request as one JSON line\n"
         "  --max-body BYTES    largest accepted request body (default 33554432)\n"
         "  --help              this text\n";
}

ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& envToken) {
  ParsedOptions r;
  Options& o = r.options;
  o.token = std::string(trim(envToken));
  bool listenGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is rejected here too, so arg[1] below always exists.
    if (arg.size() < 2 || arg[0] != '-') {
      r.error = "unexpected argument \"" + std::string(arg) + "\"";
      return r;
    }
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> joined;
    // Only the first "=" splits, so "--token=a=b" gives the value "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      joined = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    const std::string name(arg);
    auto flagOnly = [&]() {
      if (joined) r.error = "flag --" + name + " takes no value";
      return !joined;
    };
    // Takes the joined text if there is one, even when empty, and otherwise consumes the next
    // argument by advancing the loop's index. That argument is taken as it stands, so a value may
    // begin with a dash.
    auto value = [&](std::string& out) {
      if (joined) {
        out = *joined;
        return true;
      }
      if (i + 1 >= args.size()) {
        r.error = "flag --" + name + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    auto number = [&](long long lo, long long hi, long long& out) {
      std::string text;
      if (!value(text)) return false;
      if (!parseInt(trim(text), lo, hi, out)) {
        // Quotes the text as given, before trimming.
        r.error = "invalid value \"" + text + "\" for --" + name;
        return false;
      }
      return true;
    };
    std::string text;
    long long n = 0;
    if (name == "h" || name == "help") {
      if (!flagOnly()) return r;
      r.help = true;
      // Returns before the token check, so help works without a token; an error in an earlier
      // argument still comes first.
      return r;
    } else if (name == "token") {
      if (!value(text)) return r;
      o.token = std::string(trim(text));
    } else if (name == "listen") {
      if (!value(text)) return r;
      // Only the first --listen clears the list; later ones add to it.
      if (!listenGiven) o.listen.clear();
      listenGiven = true;
      splitInto(text, o.listen);
    } else if (name == "port") {
      if (!number(0, 65535, n)) return r;
      o.port = static_cast<int>(n);
    } else if (name == "save-dir") {
      if (!value(text)) return r;
      o.saveDir = text;
    } else if (name == "command") {
      if (!value(text)) return r;
      if (text != "stop") {
        r.error = "unsupported command \"" + text + "\": only stop";
        return r;
      }
      o.command = text;
    } else if (name == "reply-removed") {
      if (!flagOnly()) return r;
      o.replyRemoved = true;
    } else if (name == "reply-body") {
      if (!value(text)) return r;
      o.replyBody = text;
    } else if (name == "status") {
      if (!number(100, 599, n)) return r;
      o.status = static_cast<int>(n);
    } else if (name == "ack-status") {
      if (!number(100, 599, n)) return r;
      o.ackStatus = static_cast<int>(n);
    } else if (name == "log") {
      if (!value(text)) return r;
      o.logPath = text;
    } else if (name == "max-body") {
      if (!number(1, 1LL << 40, n)) return r;
      o.maxBodyBytes = static_cast<std::size_t>(n);
    } else {
      r.error = "unknown flag --" + name;
      return r;
    }
  }
  // An empty list means the default addresses to the receiver, so a --listen that names none must
  // be an error here instead of silently selecting them.
  if (listenGiven && o.listen.empty()) {
    r.error = "--listen needs at least one address";
    return r;
  }
  // Checked after the flags because --token replaces the environment's value, even with a blank
  // one.
  if (o.token.empty()) {
    r.error = "a token is required: pass --token or set MOVRA_TOKEN";
    return r;
  }
  return r;
}

}  // namespace movra::receiver

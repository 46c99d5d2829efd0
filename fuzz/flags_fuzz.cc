// FlagSet::parse on any argument list (the input split at NUL bytes), with a flag of every
// kind, and the log level parser on the same texts. Never a crash; the usage listing never
// shows the secret flag's value; an error always says what was wrong.
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = movra::fuzz::asText(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }

  std::string url, token;
  bool enable = false;
  movra::Duration interval{};
  int64_t count = 0;
  std::vector<std::string> tags;
  movra::FlagSet flags("movra-agent");
  flags.stringVar(&url, "url", "http://localhost:8080", "server URL");
  flags.stringVar(&token, "token", "tok-SECRET-default", "API token", /*secret=*/true);
  flags.boolVar(&enable, "enable-host", true, "host module");
  flags.durationVar(&interval, "interval", std::chrono::seconds(30), "interval");
  flags.int64Var(&count, "count", 0, "count");
  flags.multiVar(&tags, "tag", "tags");

  movra::FlagSet::ParseResult r = flags.parse(args);
  if (r.outcome == movra::FlagSet::Outcome::kError) MOVRA_FUZZ_CHECK(!r.error.empty());
  MOVRA_FUZZ_CHECK(r.rest.size() <= args.size());
  std::string usage = flags.usage();
  MOVRA_FUZZ_CHECK(usage.find("tok-SECRET-default") == std::string::npos);

  for (const std::string& a : args) (void)movra::parseLevel(a);
  return 0;
}

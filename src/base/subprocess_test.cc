/*
 * Runs real programs through runCommand, mostly as sh scripts, and checks what comes back: exit
 * status, captured streams, death by signal and the error when a context ends. Other tests look at
 * the state a child starts with (signals, descriptors, environment) and at the helpers
 * filterEnvironment and lookPath. A child that ran and failed still gives an ok Result, so tests
 * assert ok() before they read the outcome. The host needs the usual shell tools, and /proc for
 * two of the tests.
 */
#include "base/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "testing/temp_dir.h"

namespace movra {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The whole script is one argument after -c, so the shell under test handles quoting, redirection
// and $$. By default the context has no deadline.
Result<CommandResult> sh(const std::string& script, CommandOptions opts = {},
                         const Context& ctx = Context::background()) {
  return runCommand(ctx, "sh", {"-c", script}, opts);
}

TEST(RunCommand, ExitStatusAndOutput) {
  auto ok = sh("echo out; echo err >&2");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->output, "out\n");
  EXPECT_EQ(ok->errorOutput, "") << "standard error goes nowhere unless asked for";

  CommandOptions separate;
  separate.captureStderr = true;
  auto failed = sh("echo out; echo err >&2; exit 3", separate);
  ASSERT_TRUE(failed.ok()) << "a non-zero exit is a result, not an error";
  EXPECT_EQ(failed->exitStatus, 3);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->output, "out\n");
  EXPECT_EQ(failed->errorOutput, "err\n");
  EXPECT_EQ(describeExit(*failed), "exit status 3");

  // Both streams land in output in the order written, and errorOutput is not needed.
  CommandOptions combined;
  combined.combineOutput = true;
  auto both = sh("echo out; echo err >&2", combined);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->output, "out\nerr\n");

  // printf repeats its format for each argument, so the empty one shows as a bare bar. Losing it
  // would give "a b|c|", splitting at the space "a|b||c|".
  auto args = runCommand(Context::background(), "printf", {"%s|", "a b", "", "c"});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->output, "a b||c|") << "arguments pass untouched, no shell in between";

  // cat reads until end of input, so reaching "done" shows that the child's stdin is already at
  // its end and not the test's own.
  auto stdinNull = sh("cat; echo done");
  ASSERT_TRUE(stdinNull.ok());
  EXPECT_EQ(stdinNull->output, "done\n");
}

TEST(RunCommand, OutputOverTheCapIsDropped) {
  CommandOptions opts;
  opts.maxOutputBytes = 1000;
  // Far more than a pipe holds: the child must not block on a full pipe.
  auto r = sh("head -c 300000 /dev/zero | tr '\\0' x; echo tail", opts);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->success());
  // The first 1000 bytes are the ones kept; "tail", written last, is read and dropped.
  EXPECT_EQ(r->output, std::string(1000, 'x'));
}

TEST(RunCommand, SignalStatus) {
  // $$ is the shell's own process ID, so the direct child dies by the signal and has no exit
  // status: hence -1.
  auto r = sh("kill -KILL $$");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitStatus, -1);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(describeExit(*r), "signal: killed");
  auto term = sh("kill -TERM $$");
  ASSERT_TRUE(term.ok());
  EXPECT_EQ(describeExit(*term), "signal: terminated");
}

TEST(RunCommand, ContextEndKillsTheChildAndItsChildren) {
  // Both sleeps last 30 s, so only the 200 ms deadline can end this call early.
  auto ctx = Context::background().withTimeout(200ms);
  CancelOnExit release(ctx);
  // The grandchild holds the output pipe: if it survived, the read would not end.
  auto r = sh("sleep 30 & sleep 30; echo never", {}, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().sameAs(DeadlineExceeded())) << r.error().text();

  auto cancelled = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
  });
  auto c = sh("sleep 30", {}, cancelled);
  // Join before the first ASSERT: a failed one returns from the test, and destroying a joinable
  // std::thread terminates the process.
  t.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(isError(c.error(), Canceled()));
}

TEST(RunCommand, ChildStartsWithCleanSignalState) {
  // Blocked and ignored signals survive fork and exec, so the test sets up both here and expects
  // the child not to inherit them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &oldAction);

  auto r = sh("grep -E '^Sig(Blk|Ign)' /proc/self/status");

  // Restored before any ASSERT can return early, or later tests would run with these signals
  // blocked and ignored.
  sigaction(SIGUSR1, &oldAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(r->output, HasSubstr("SigBlk:\t0000000000000000\n"));
  // The C library keeps its two internal real-time signals (32, 33) ignored; the standard
  // ones must all be back at their defaults.
  size_t at = r->output.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // "SigIgn:\t" is 8 characters long and the mask after it is 16 hex digits.
  unsigned long long ignored = std::stoull(r->output.substr(at + 8, 16), nullptr, 16);
  // Bit n - 1 stands for signal n, so the mask 0x7fffffff covers signals 1 to 31 and leaves out 32
  // and 33.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r->output;
}

TEST(RunCommand, NoInheritedDescriptors) {
  auto r = sh("ls /proc/self/fd");
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls opens to read the directory.
  EXPECT_EQ(r->output, "0\n1\n2\n3\n");
}

TEST(RunCommand, AgentSettingsAreWithheldFromTheChild) {
  ::setenv("MOVRA_TOKEN", "secret-token-1234", 1);
  ::setenv("MOVRA_URL", "https://u:pw@movra.example", 1);
  ::setenv("MOVRA_SUBPROCESS_TEST_KEPT", "kept", 1);
  auto r = sh("env");
  // With no prefixes withheld the token does reach the child, which proves that the first run
  // dropped it and that it was not simply absent.
  CommandOptions keep;
  keep.withheldEnvPrefixes.clear();
  auto all = sh("env", keep);
  ::unsetenv("MOVRA_TOKEN");
  ::unsetenv("MOVRA_URL");
  ::unsetenv("MOVRA_SUBPROCESS_TEST_KEPT");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->output, ::testing::Not(HasSubstr("MOVRA_")));
  EXPECT_THAT(r->output, HasSubstr("PATH="));
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(all->output, HasSubstr("MOVRA_TOKEN=secret-token-1234"));
}

TEST(FilterEnvironment, DropsByNamePrefixOnly) {
  // Only the first entry goes: "X=MOVRA_TOKEN" has the prefix in its value, "MOVRA=1" lacks the
  // underscore, and "=odd" has an empty name. The null pointer ends the list, as in environ.
  const char* env[] = {"MOVRA_TOKEN=x", "PATH=/bin", "X=MOVRA_TOKEN", "MOVRA=1", "=odd", nullptr};
  EXPECT_EQ(filterEnvironment(env, {"MOVRA_"}),
            (std::vector<std::string>{"PATH=/bin", "X=MOVRA_TOKEN", "MOVRA=1", "=odd"}));
  EXPECT_EQ(filterEnvironment(env, {}).size(), 5u);
}

TEST(LookPath, FindsAndReports) {
  auto found = lookPath("sh");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->front(), '/');

  auto missing = lookPath("movra-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "exec: \"movra-no-such-program\": executable file not found in $PATH");

  // A program that cannot be found is an error with lookPath's text, unlike a non-zero exit, which
  // is a result.
  auto r = runCommand(Context::background(), "movra-no-such-program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), missing.error().text());

  testing::TempDir dir;
  // Mode 0644 has no execute bit, so the file exists but cannot be run, and the message differs
  // from the one for a missing program.
  std::string plain = dir.write("plain", "data", 0644);
  auto notExec = lookPath(plain);
  ASSERT_FALSE(notExec.ok());
  EXPECT_EQ(notExec.error().text(), "exec: \"" + plain + "\": Permission denied");
}

}  // namespace
}  // namespace movra

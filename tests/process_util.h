// Helpers for tests that run the built executables as processes: a child with a fixed
// environment whose output is collected as it arrives, and the agent's JSON log lines, beside
// testing/'s bounded polling, scratch directory and file reading. Header-only, so every
// tests/*_test.cc can include it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace movra::processtest {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

using ::movra::testing::eventually;

// One run of a program with exactly the given environment (nothing inherited, so no proxy or
// token of the machine leaks in). Standard output and standard error are collected as they
// arrive. The destructor kills a child that is still running.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const Env& env)
      : program_(program) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<std::string> argStore = {program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    for (auto& e : envStore) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) {
      close(out[0]);
      close(err[0]);
      return;
    }
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      reap(0);
    }
    for (auto& t : readers_) t.join();
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0 && !status_) kill(pid_, sig);
  }

  // Waits until standard output holds text; false after the time-out.
  bool waitForStdout(const std::string& text, std::chrono::seconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
  }

  // The exit status (-1 when ended by a signal) once the process has ended within the
  // time-out; nothing while it still runs.
  std::optional<int> waitExit(std::chrono::seconds timeout = 60s) {
    eventually([&] { return reap(WNOHANG); }, timeout);
    if (status_) joinReaders();
    return status_;
  }

  // The exit status (-1 when ended by a signal) once the process has ended. One still running
  // after the time-out fails the test, is killed and gives -1.
  int wait(std::chrono::seconds timeout = 60s) {
    if (!waitExit(timeout)) {
      ADD_FAILURE() << program_ << " (pid " << pid_ << ") still running after " << timeout.count()
                    << " s; killed\n"
                    << dump();
      kill(pid_, SIGKILL);
      reap(0);
      joinReaders();
    }
    return status_.value_or(-1);
  }

  std::string out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Both outputs, for failure messages.
  std::string dump() const { return "--- stdout:\n" + out() + "--- stderr:\n" + err(); }

 private:
  bool reap(int flags) {
    if (status_) return true;
    if (pid_ <= 0) {
      status_ = -1;
      return true;
    }
    int ws = 0;
    pid_t r;
    while ((r = waitpid(pid_, &ws, flags)) < 0 && errno == EINTR) {
    }
    if (r == 0) return false;
    status_ = r > 0 && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return true;
  }

  void joinReaders() {
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

  void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        into.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    close(fd);
  }

  std::string program_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

using ::movra::testing::readFile;
using ::movra::testing::TempDir;

inline void writeFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Every line of text that is a JSON object, in order; other lines are skipped.
inline std::vector<nlohmann::ordered_json> jsonLines(const std::string& text) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_object()) lines.push_back(std::move(j));
  }
  return lines;
}

// The log lines (JSON objects) whose "message" is message.
inline std::vector<nlohmann::ordered_json> linesWithMessage(const std::string& out,
                                                            const std::string& message) {
  std::vector<nlohmann::ordered_json> found;
  for (auto& j : jsonLines(out)) {
    if (j.value("message", "") == message) found.push_back(std::move(j));
  }
  return found;
}

// A log line: the keys in order and the values that matter (null: only has to be there; "time"
// must be RFC 3339 to whole seconds).
inline void expectLine(const nlohmann::ordered_json& j,
                       const std::vector<std::pair<std::string, nlohmann::ordered_json>>& want) {
  ASSERT_TRUE(j.is_object()) << j;
  std::vector<std::string> keys, wantKeys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  for (const auto& [k, v] : want) wantKeys.push_back(k);
  EXPECT_EQ(keys, wantKeys) << j;
  for (const auto& [k, v] : want) {
    if (!j.contains(k)) continue;
    if (k == "time") {
      EXPECT_TRUE(std::regex_match(
          j.value(k, ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
          << j;
    } else if (!v.is_null()) {
      EXPECT_EQ(j[k], v) << k << " in " << j;
    }
  }
}

}  // namespace movra::processtest

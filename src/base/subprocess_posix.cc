// Child processes with posix_spawn (no code of ours runs between fork and exec).
//
// The child gets its own process group, so that killing it on cancellation also ends whatever
// it started (a shell's children).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "base/subprocess.h"

extern char** environ;

namespace movra {
namespace {

// 0 when path is an executable regular file, else the errno explaining why not.
int checkExecutable(const std::string& path) {
  // stat follows symbolic links, so the target is judged. Any one of the three execute bits is
  // enough; whether this process may run the file shows at the spawn.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

// Sole owner of a descriptor, closed on destruction or reset; -1 means none. Copying is barred
// because two owners would close the same number twice, the second time perhaps someone else's
// file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  int open() {
    int fds[2];
    // Setting O_CLOEXEC at creation keeps both ends out of programs that other threads start
    // meanwhile; the copies that dup2 makes in our child do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return 0;
  }
};

// Owns the spawn attribute and file action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Appends what fd has to offer to out (up to cap; the rest is dropped). False at end of file
// or on a read error.
bool drain(int fd, std::string& out, size_t cap) {
  // fd must be non-blocking, or the read after the last waiting byte would hang. Reading goes on
  // past cap so that the child is not left blocked on a full pipe: with cap 10 and 8 bytes held, a
  // read of 5 keeps 2 and drops 3.
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      size_t room = out.size() < cap ? cap - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return Error::New("exec: no command");
  if (name.find('/') != std::string::npos) {
    int err = checkExecutable(name);
    if (err != 0) return osError("exec: " + quote(name), err);
    return name;
  }
  const char* path = std::getenv("PATH");
  // An unset PATH becomes one empty entry, which the loop skips, so the name is simply not found.
  for (const std::string& dir : split(path == nullptr ? "" : path, ":")) {
    // Relative entries (".", "") would make the result depend on the working directory: skip.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (checkExecutable(candidate) == 0) return candidate;
  }
  return Error::New("exec: " + quote(name) + ": executable file not found in $PATH");
}

std::vector<std::string> filterEnvironment(const char* const* env,
                                           const std::vector<std::string>& withheldPrefixes) {
  std::vector<std::string> out;
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool withheld = std::any_of(withheldPrefixes.begin(), withheldPrefixes.end(),
                                [&](const std::string& p) { return name.rfind(p, 0) == 0; });
    if (!withheld) out.emplace_back(entry);
  }
  return out;
}

Result<CommandResult> runCommand(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const CommandOptions& options) {
  if (Error e = ctx.err(); !e.ok()) return e;
  Result<std::string> path = lookPath(program);
  if (!path.ok()) return path.error();

  Pipe out, err;
  if (int e = out.open()) return osError("pipe", e);
  bool separateErr = options.captureStderr && !options.combineOutput;
  if (separateErr) {
    if (int e = err.open()) return osError("pipe", e);
  }

  SpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked or ignored signal would stay so across exec, so mask and dispositions are reset.
  // Group 0 makes the child the leader of a new group whose id is its pid, which the kill of -pid
  // below relies on.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // The child runs these actions in the order they were added: the pipe ends must be duplicated
  // onto 1 and 2 before the descriptors from 3 up are closed.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  if (options.combineOutput) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 2);
  } else if (separateErr) {
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without O_CLOEXEC stay ours too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(program);
  for (const auto& a : args) argvStore.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken once the strings are all in place, as a growing vector could move them;
  // argvStore must then stay untouched until posix_spawn returns.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore = filterEnvironment(environ, options.withheldEnvPrefixes);
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return osError("fork/exec " + *path, rc);
  // Our copies of the write ends must go, or the pipes would never report end of file. Resetting
  // err.write does nothing when it was never opened.
  out.write.reset();
  err.write.reset();
  fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  if (separateErr) fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

  CommandResult result;
  bool outOpen = true;
  bool errOpen = separateErr;
  int status = 0;
  bool exited = false;
  // True once the child has been collected and status is set; with WNOHANG, false can also mean
  // that it still runs.
  auto reap = [&](int flags) {
    while (true) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  };

  while (true) {
    // Checked on each round, and no poll waits over 50 ms, so a cancelled ctx is noticed soon even
    // when the child is silent. Once the child is reaped its pid may be reused, hence no kill
    // then.
    if (Error e = ctx.err(); !e.ok()) {
      if (!exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(0);
      }
      return e;
    }
    // A child may close its output and run on, so end of file alone does not end the loop; poll
    // without descriptors then serves as a 10 ms sleep.
    if (!outOpen && !errOpen) {
      if (exited || reap(WNOHANG)) break;
    } else if (!exited) {
      exited = reap(WNOHANG);
    }
    pollfd fds[2];
    int n = 0;
    if (outOpen) fds[n++] = {out.read.get(), POLLIN, 0};
    if (errOpen) fds[n++] = {err.read.get(), POLLIN, 0};
    int ready = n > 0 ? ::poll(fds, static_cast<nfds_t>(n), 50) : ::poll(nullptr, 0, 10);
    if (ready < 0 && errno != EINTR) break;
    // Output still in a pipe makes poll return at once, so this holds only after 50 ms with
    // nothing to read.
    if (ready == 0 && exited) {
      // The child is gone but something it started still holds the pipes: do not wait for it.
      break;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // revents can also hold POLLHUP, which poll reports unasked: drain then takes what is left
      // and meets end of file.
      if (fds[i].revents == 0) continue;
      bool isOut = fds[i].fd == out.read.get();
      std::string& dest = (isOut || options.combineOutput) ? result.output : result.errorOutput;
      if (!drain(fds[i].fd, dest, options.maxOutputBytes)) {
        (isOut ? outOpen : errOpen) = false;
      }
    }
  }
  if (!exited) reap(0);
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitStatus = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string describeExit(const CommandResult& r) {
  if (r.signal != 0) {
    // Signal 9 is "Killed" in the C locale and gives "signal: killed"; an exit code of 3 gives
    // "exit status 3".
    std::string name = ::strsignal(r.signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(r.exitStatus);
}

}  // namespace movra

// The one runner of git: a child process without a shell, its standard output collected
// and repaired as UTF-8, bounded in time, and always reaped.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "repository/repository.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h hides it

namespace kelvane {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Spawn set-up that is released when the scope ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;
  bool ok = false;

  SpawnSetup(const std::filesystem::path& folder, int out_fd) {
    have_actions = ::posix_spawn_file_actions_init(&actions) == 0;
    have_attr = have_actions && ::posix_spawnattr_init(&attr) == 0;
    if (!have_attr) return;
    sigset_t no_signals;
    sigset_t defaults;
    sigemptyset(&no_signals);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    // Own process group, so that a run that has to be stopped is stopped with everything
    // it started; default signal handling and no blocked signals, whatever the caller uses.
    ok = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1) == 0 &&
         ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
         ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0 &&
         ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
         ::posix_spawnattr_setflags(
             &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
         ::posix_spawnattr_setpgroup(&attr, 0) == 0 &&
         ::posix_spawnattr_setsigmask(&attr, &no_signals) == 0 &&
         ::posix_spawnattr_setsigdefault(&attr, &defaults) == 0;
  }
  ~SpawnSetup() {
    if (have_attr) ::posix_spawnattr_destroy(&attr);
    if (have_actions) ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads what the pipe holds right now. Returns false once the pipe is closed or broken.
bool drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Whether the child has ended, without reaping it (its process group stays reserved).
// A child that is already gone (reaped because SIGCHLD is ignored) counts as ended.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

// Starts git with its output going to `out_fd`; returns its process id, or -1.
pid_t spawn_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                int out_fd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string program = "git";
  argv.push_back(program.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnSetup setup(folder, out_fd);
  if (!setup.ok) return -1;
  // A child that fails before it runs git (missing folder, no git on the search path) is
  // reaped by posix_spawnp itself, which then reports the error.
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "git", &setup.actions, &setup.attr, argv.data(), environ) != 0) {
    return -1;
  }
  return pid;
}

// Reads the child's output until it has ended and the pipe is drained, or until the
// deadline. Returns false when the deadline passed (or waiting failed) first.
bool collect(pid_t pid, int read_fd, std::chrono::milliseconds limit, std::string& raw) {
  // The process descriptor wakes the wait when git ends even if something it started
  // still holds the pipe open; without one, the wait looks again every 50 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by design
  const auto deadline = Clock::now() + limit;
  bool pipe_open = true;
  bool exited = false;
  while (pipe_open || !exited) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    pollfd pfds[2];
    nfds_t n = 0;
    if (pipe_open) pfds[n++] = {read_fd, POLLIN, 0};
    const bool watch_pid = !exited && pidfd.get() >= 0;
    if (watch_pid) pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (!exited && !watch_pid) wait_ms = std::min(wait_ms, 50);
    const int ready = ::poll(pfds, n, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (pipe_open) pipe_open = drain(read_fd, raw);
    const bool pid_ready = watch_pid && ready > 0 && pfds[n - 1].revents != 0;
    if (!exited && (pid_ready || has_exited(pid))) {
      exited = true;
      // Everything git wrote is in the pipe now; what comes later is not git's.
      if (pipe_open) drain(read_fd, raw);
      pipe_open = false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  if (folder.empty()) return Fail("no folder to run git in");

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("git could not be started");
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  pid_t pid = -1;
  try {
    pid = spawn_git(folder, args, write_end.get());
  } catch (...) {  // out of memory before the start: nothing to clean up
    return Fail("git could not be started");
  }
  if (pid < 0) return Fail("git could not be started");
  write_end.reset();
  int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags >= 0) ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);

  std::string raw;
  bool finished = false;
  try {
    finished = collect(pid, read_end.get(), limit, raw);
  } catch (...) {  // out of memory while reading: stop the run
  }
  if (!finished) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // What a run that was stopped, or that failed, wrote is never taken for its answer: a
  // list cut off in the middle would pass for a complete one.
  if (!finished) return Fail("git did not finish within its time limit and was stopped");
  if (reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail("git failed with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (reaped == pid && WIFSIGNALED(status)) {
    return Fail("git was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  try {
    return decode_utf8(raw);
  } catch (...) {
    return Fail("out of memory");
  }
}

}  // namespace kelvane

#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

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

// A pipe whose write end the child gets and whose read end we drain.
struct Pipe {
  Fd read_end;
  Fd write_end;
  bool open = false;
  std::string* sink = nullptr;

  bool make(std::string* into) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    open = true;
    sink = into;
    return true;
  }
};

// Spawn set-up that is released when the scope ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;
  bool ok = false;

  bool stream(int target, Stream how, const Pipe& pipe) {
    switch (how) {
      case Stream::inherit:
        return true;
      case Stream::discard:
        return ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
      case Stream::capture:
        return ::posix_spawn_file_actions_adddup2(&actions, pipe.write_end.get(), target) == 0;
    }
    return false;
  }

  SpawnSetup(const ProcessOptions& options, const Pipe& out, const Pipe& err) {
    have_actions = ::posix_spawn_file_actions_init(&actions) == 0;
    have_attr = have_actions && ::posix_spawnattr_init(&attr) == 0;
    if (!have_attr) return;
    sigset_t no_signals;
    sigset_t defaults;
    sigemptyset(&no_signals);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    // Default signal handling and no blocked signals, whatever the caller uses. A run with
    // a time limit gets its own process group, so that it is stopped with everything it
    // started.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.time_limit) flags |= POSIX_SPAWN_SETPGROUP;
    ok = stream(0, options.input == Stream::inherit ? Stream::inherit : Stream::discard, out) &&
         stream(1, options.output, out) && stream(2, options.errors, err) &&
         (options.folder.empty() ||
          ::posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str()) == 0) &&
         ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
         ::posix_spawnattr_setflags(&attr, flags) == 0 &&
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
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<std::size_t>(n));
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

// Reads the child's output until it has ended and the pipes are drained, or until the
// deadline. Returns false when the deadline passed (or waiting failed) first.
bool collect(pid_t pid, std::array<Pipe*, 2> pipes, std::optional<Clock::time_point> deadline) {
  // The process descriptor wakes the wait when the child ends even if something it
  // started still holds a pipe open; without one, the wait looks again every 50 ms.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by design
  bool exited = false;
  auto any_open = [&] {
    return std::any_of(pipes.begin(), pipes.end(), [](const Pipe* p) { return p->open; });
  };
  while (any_open() || !exited) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    std::array<pollfd, 3> pfds{};
    nfds_t n = 0;
    for (const Pipe* p : pipes) {
      if (p->open) pfds[n++] = {p->read_end.get(), POLLIN, 0};
    }
    const bool watch_pid = !exited && pidfd.get() >= 0;
    if (watch_pid) pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (!exited && !watch_pid) wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
    const int ready = ::poll(pfds.data(), n, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    for (Pipe* p : pipes) {
      if (p->open) p->open = drain(p->read_end.get(), *p->sink);
    }
    const bool pid_ready = watch_pid && ready > 0 && pfds[n - 1].revents != 0;
    if (!exited && (pid_ready || has_exited(pid))) {
      exited = true;
      // Everything the child wrote is in the pipes now; what comes later is not its own.
      for (Pipe* p : pipes) {
        if (p->open) drain(p->read_end.get(), *p->sink);
        p->open = false;
      }
    }
  }
  return true;
}

}  // namespace

Result<ProcessRun> run_process(const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  if (argv.empty()) return Fail("no program given");
  const auto deadline = options.time_limit
                            ? std::optional<Clock::time_point>(Clock::now() + *options.time_limit)
                            : std::nullopt;
  ProcessRun run;
  Pipe out;
  Pipe err;
  if ((options.output == Stream::capture && !out.make(&run.output)) ||
      (options.errors == Stream::capture && !err.make(&run.errors))) {
    return Fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  pid_t pid = -1;
  {
    SpawnSetup setup(options, out, err);
    if (!setup.ok) return Fail("cannot prepare the process start");
    // A child that fails before it runs the program (missing folder, no such program) is
    // reaped by posix_spawnp itself, which then reports the error.
    const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(),
                                  options.environment ? env.data() : environ);
    if (rc != 0) return Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  out.write_end.reset();
  err.write_end.reset();
  for (Pipe* p : {&out, &err}) {
    if (!p->open) continue;
    const int flags = ::fcntl(p->read_end.get(), F_GETFL);
    if (flags >= 0) ::fcntl(p->read_end.get(), F_SETFL, flags | O_NONBLOCK);
  }

  bool finished = false;
  try {
    finished = collect(pid, {&out, &err}, deadline);
  } catch (...) {  // out of memory while reading: stop the run, keep what came
  }
  if (!finished) {
    run.timed_out = true;
    if (options.time_limit) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (Pipe* p : {&out, &err}) {
      try {
        if (p->open) drain(p->read_end.get(), *p->sink);
      } catch (...) {
      }
    }
  }
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited == pid && WIFEXITED(status) && !run.timed_out) run.exit_status = WEXITSTATUS(status);
  if (waited == pid && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace kelvane

// Runs a piece of a test in a child process that has given up root, so that file
// permissions are enforced even when the tests run as root (as CI does).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kelvane::testing {

inline constexpr uid_t kNobody = 65534;

// Runs `fn` in a forked child (as uid/gid 65534 when started as root, unless
// `drop_root` is false) and returns the text it produced. Returns "<child failed>" when
// the child did not finish normally. Limits set in the child stay in the child.
inline std::string run_unprivileged(const std::function<std::string()>& fn, bool drop_root = true) {
  int fds[2];
  if (::pipe(fds) != 0) return "<child failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (drop_root && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(3);
    std::string out = fn();
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace kelvane::testing

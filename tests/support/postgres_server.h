// A private PostgreSQL server for a test: a fresh cluster in a temporary folder, listening
// only on a Unix socket in that folder, run as an unprivileged user when the tests run as
// root (the server refuses to run as root). Stopped and removed with everything in it.
// The server is a child of the thread that starts it and gets SIGQUIT (its immediate
// shutdown) when that thread's process dies, so a crashed or killed test leaves no server
// behind: start it from the main thread.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.h"
#include "unprivileged.h"

namespace kelvane::testing {

class PostgresServer {
 public:
  // The folder of Debian's PostgreSQL 15 programs, or KELVANE_PG_BINDIR when set.
  static std::filesystem::path bin_dir() {
    if (const char* dir = std::getenv("KELVANE_PG_BINDIR"); dir != nullptr && *dir != '\0')
      return dir;
    return "/usr/lib/postgresql/15/bin";
  }
  // Empty when the server programs are there; otherwise why tests should skip.
  static std::string missing() {
    for (const char* tool : {"initdb", "pg_ctl", "pg_isready", "postgres"}) {
      if (::access((bin_dir() / tool).c_str(), X_OK) != 0)
        return "PostgreSQL server programs not found in " + bin_dir().string() +
               " (install postgresql-15 or set KELVANE_PG_BINDIR)";
    }
    return {};
  }

  // Creates the cluster and starts the server; `error()` says what failed when not `ok()`.
  PostgresServer() {
    if (const auto why = missing(); !why.empty()) {
      error_ = why;
      return;
    }
    if (::geteuid() == 0) {
      if (::chown(dir_.path().c_str(), kNobody, kNobody) != 0) {
        error_ = "cannot hand the folder to the unprivileged user: " +
                 std::generic_category().message(errno);
        return;
      }
    }
    if (!run({(bin_dir() / "initdb").string(), "-D", data().string(), "-U", kUser, "-A", "trust",
              "-E", "UTF8", "--no-locale", "--no-sync"})) {
      error_ = "initdb failed: " + read_file(dir_ / "tool.log");
      return;
    }
    if (!start()) return;
    if (!run({(bin_dir() / "createdb").string(), "-h", socket_dir().string(), "-p", kPort, "-U",
              kUser, kDatabase})) {
      error_ = "createdb failed: " + read_file(dir_ / "tool.log");
      return;
    }
    ok_ = true;
  }
  ~PostgresServer() {
    if (running_) stop();
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // A libpq connection URI for a database of this server over the Unix socket.
  std::string uri(const std::string& database = kDatabase) const {
    return "postgresql:///" + database + "?host=" + socket_dir().string() + "&port=" + kPort +
           "&user=" + kUser;
  }

  // A new empty database; its URI, or "" when it could not be made.
  std::string create_database() {
    const std::string name = "test" + std::to_string(++databases_);
    if (!run({(bin_dir() / "createdb").string(), "-h", socket_dir().string(), "-p", kPort, "-U",
              kUser, name})) {
      return {};
    }
    return uri(name);
  }

  // Starts (again) the stopped server and waits until it accepts connections.
  bool start() {
    server_ = spawn({(bin_dir() / "postgres").string(), "-D", data().string(), "-c",
                     "listen_addresses=", "-k", socket_dir().string(), "-p", kPort},
                    dir_ / "server.log", true);
    if (server_ < 0) {
      error_ = "cannot start postgres";
      return false;
    }
    for (int i = 0; i < 600; ++i) {
      if (run({(bin_dir() / "pg_isready").string(), "-q", "-h", socket_dir().string(), "-p",
               kPort})) {
        running_ = true;
        return true;
      }
      int status = 0;
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        error_ = "postgres ended at start: " + read_file(dir_ / "server.log");
        return false;
      }
      ::usleep(100000);
    }
    error_ = "postgres did not accept connections within 60 s: " + read_file(dir_ / "server.log");
    stop();
    return false;
  }
  // Stops the server at once, dropping its connections.
  bool stop() {
    running_ = false;
    if (server_ < 0) return false;
    ::kill(server_, SIGQUIT);
    int status = 0;
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
    server_ = -1;
    return true;
  }

 private:
  static constexpr const char* kUser = "kelvane";
  static constexpr const char* kDatabase = "kelvane";
  static constexpr const char* kPort = "5432";

  std::filesystem::path data() const { return dir_ / "cluster"; }
  std::filesystem::path socket_dir() const { return dir_.path(); }

  // Runs a server program (as the unprivileged user when root) with its output in
  // tool.log; true when it exits with 0.
  bool run(const std::vector<std::string>& argv) const {
    const pid_t pid = spawn(argv, dir_ / "tool.log", false);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Starts a server program (as the unprivileged user when root) with its output in `log`;
  // with `tied`, it gets SIGQUIT when this thread's process dies. Its pid, or -1.
  static pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                     bool tied) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    {
      if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      // After the change of user, which would clear it.
      if (tied && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) {
        ::_exit(125);
      }
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      ::setenv("LC_ALL", "C", 1);
      ::unsetenv("PGDATA");
      ::unsetenv("PGHOST");
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  TempDir dir_;
  bool ok_ = false;
  bool running_ = false;
  pid_t server_ = -1;
  int databases_ = 0;
  std::string error_;
};

}  // namespace kelvane::testing

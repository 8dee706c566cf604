// kelvane-board: the self-hostable board server.
//   kelvane-board [--listen ADDR:PORT] [--data DIR | --database URI] [--tls-cert F --tls-key F] ...
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "admission.h"
#include "board.h"
#include "board_version.h"
#include "secrets.h"
#include "server.h"
#include "storage.h"

namespace {

// Printed by --help on standard output, and after an error about a missing value or a bad option.
// The defaults and ranges are plain text here, so a change to an option's default or to its
// parse_number() range must be repeated by hand. The 18072, for one, is 24096 less a quarter of it
// (6024).
constexpr std::string_view kUsage = R"(usage: kelvane-board [options]
  --listen ADDR:PORT     address to listen on (default 127.0.0.1:8787; [::1]:PORT for IPv6)
  --data DIR             data folder holding board.sqlite3 (default ./board-data)
  --database URI         a shared PostgreSQL database instead (postgresql://...); the
                         password is best kept in PGPASSFILE or PGPASSWORD
  --database-connections N
                         connections to that database (default 8)
  --tls-cert FILE        PEM certificate chain: serve HTTPS (needs --tls-key)
  --tls-key FILE         PEM private key
  --threads N            worker threads (default: one per processor)
  --max-connections N    open connections in total, held radar requests included
                         (default 24096, kept below the process's file limit, which is
                         raised to make room for them)
  --max-waiting N        radar requests held at once until their reply changes (default
                         and most: the total less the larger of 1024 and a quarter of
                         it, 18072 by default; past it they are answered at once)
  --max-connections-per-client N
                         open connections per client address (default 64; not applied
                         with --trust-proxy)
  --max-connections-per-network N
                         open connections per network, the addresses sharing their first
                         --ipv4-prefix or --ipv6-prefix bits (default 256; not applied with
                         --trust-proxy)
  --ipv4-prefix BITS     leading bits of an IPv4 address that make its network (default 24)
  --ipv6-prefix BITS     leading bits of an IPv6 address that make its network (default 64)
  --header-timeout S     seconds for a request's head to arrive, and for an idle
                         connection to stay open (default 15)
  --body-timeout S       seconds for a request's body to arrive and for a reply to be
                         taken (default 60)
  --max-report-paths N   paths in one report (default 20000)
  --max-path-bytes N     bytes in one reported path (default 1024)
  --max-body BYTES       largest report body (default: from the two limits above);
                         every other route takes at most 8192 bytes
  --max-members N        live members of one project; a join past it gets 409
                         (default 200)
  --max-project-paths N  paths the reports of one project's members hold together; a
                         report past it gets 413 (default 200000)
  --max-radar-paths N    shared paths listed in one radar reply, and paths in one board
                         reply; the rest is counted in each peer's "more" (default 5000)
  --active-seconds N     how long after a report or radar query a member stays active
                         (default 120)
  --away-hours N         how long after that a member with a report stays on the radar
                         as away; their report is then deleted (default 12, 1 to 720).
                         A revoked member is told so for this long, at least a day
  --invite-hours N       lifetime of an invite code (default 168)
  --view-minutes N       lifetime of a board link's view token (default 60)
  --rate-per-minute N    /projects and /join requests per minute per client address
                         (per --ipv6-prefix network for IPv6; default 20, bursts of 10)
  --issue-per-minute N   /invites and /viewtoken requests per minute per member
                         (default 10, bursts of 10)
  --reports-per-minute N /report requests per minute per member (default 120, bursts
                         of 10)
  --max-open-invites N   unspent, unexpired invites per member (default 50)
  --max-open-links N     unexpired board links per member (default 20)
  --cors-origin ORIGIN   an origin whose cross-origin API calls are answered; repeatable;
                         a trailing * matches by prefix (default kelvane://app,
                         the origin of kelvane's settings page)
  --trust-proxy=LIST     the reverse proxies in front of the server, as addresses or
                         networks (127.0.0.1,10.0.0.0/8): on their connections the
                         client address is the last entry of the last X-Forwarded-For
                         line, the one the proxy appended
  --trust-proxy          the same for a connection from anywhere (and no caps per
                         address or network); only where nobody but the proxy can
                         reach the server
  --version              print the version and exit
)";

// Accepts a whole decimal number from min to max and leaves `out` untouched otherwise. strtoll
// stops at the first character it cannot use, so *end catches trailing text such as "10s"; errno,
// cleared first, catches a number too large for long long, which would otherwise come back as the
// largest one.
bool parse_number(const std::string& text, long long min, long long max, long long& out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  out = v;
  return true;
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:8787" gives
// "[::1]" and 8787, and the brackets are then taken off. An empty address (":8787") is refused.
// `address` is already written when a bad port makes this return false, so a caller must not use
// it after a failure.
bool parse_listen(const std::string& text, std::string& address, unsigned short& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  address = text.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  long long p = 0;
  if (!parse_number(text.substr(colon + 1), 0, 65535, p)) return false;
  port = static_cast<unsigned short>(p);
  return true;
}

// Whether only this machine can reach a listener on `address`.
bool listens_on_loopback(const std::string& address) {
  // Text that is no literal address, such as a host name, counts as reachable from elsewhere,
  // which errs on the side of showing the warning in main().
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

// Returns the exit status, so that main() can print the message and leave in one statement: return
// fail(...).
int fail(const std::string& message) {
  std::cerr << "kelvane-board: " << message << "\n";
  return 2;
}

}  // namespace

// Runs in a fixed order: read the options, derive limits from them, set up process-wide state
// (libsodium, umask, file limit, signals), then open the storage, build the Board on it and the
// Server on the Board. Steps that shape files or threads come before the first file or thread is
// made. Shutdown goes the other way round, server before storage.
int main(int argc, char** argv) {
  using namespace kelvane::board;
  ServerOptions server_options;
  BoardOptions board_options;
  std::string data = "board-data";
  std::string database;
  bool data_given = false;
  std::size_t database_connections = 8;
  bool origins_given = false;
  // The *_given flags tell an option the user typed from its default, which the value cannot do
  // when both are equal. This one decides whether max_connections may be derived from
  // --max-waiting, and which message a low file limit leads to.
  bool connections_given = false;

  // Options without a value are handled first and end in return or continue. A new one must also
  // go before the missing-value check below, or it would swallow the next argument as its value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "kelvane-board " << kBoardVersion << "\n";
      return 0;
    }
    if (arg == "--trust-proxy") {
      server_options.trust_proxy = true;
      continue;
    }
    // rfind() with position 0 looks at the start of the text only, so this tests for a prefix.
    // Unlike the bare --trust-proxy, this form leaves trust_proxy alone and fills the list of
    // proxies; giving it again adds to the list.
    if (arg.rfind("--trust-proxy=", 0) == 0) {
      const std::string list = arg.substr(std::string_view("--trust-proxy=").size());
      const auto ranges = parse_address_ranges(list);
      if (!ranges) return fail("--trust-proxy=LIST: " + ranges.error());
      for (std::size_t from = 0; from <= list.size();) {
        const auto comma = std::min(list.find(',', from), list.size());
        server_options.proxies.push_back(list.substr(from, comma - from));
        from = comma + 1;
      }
      continue;
    }
    // What follows an option is taken as its value whatever it looks like, even when it starts
    // with dashes.
    if (i + 1 >= argc) return fail("missing value after " + arg + "\n" + std::string(kUsage));
    const std::string value = argv[++i];
    long long n = 0;
    if (arg == "--listen") {
      if (!parse_listen(value, server_options.address, server_options.port)) {
        return fail("--listen wants ADDR:PORT, got " + value);
      }
    } else if (arg == "--data") {
      data = value;
      data_given = true;
    } else if (arg == "--database") {
      // The value may hold a password: it is never repeated in a message, and the copy in
      // the process's arguments is wiped so that other users' process listings miss it.
      if (value.rfind("postgresql://", 0) != 0 && value.rfind("postgres://", 0) != 0) {
        return fail("--database wants a postgresql:// connection URI");
      }
      database = value;
      // `i` has already moved on to the value, so argv[i] is the URI itself. Exactly its length is
      // overwritten, which keeps the terminating NUL in place; `value` and `database` are copies
      // and stay intact.
      std::fill(argv[i], argv[i] + value.size(), 'x');
    } else if (arg == "--tls-cert") {
      server_options.tls_cert = value;
    } else if (arg == "--tls-key") {
      server_options.tls_key = value;
    } else if (arg == "--database-connections" && parse_number(value, 1, 1000, n)) {
      // From here on the range check of a numeric option is part of its branch's condition. A
      // number out of range therefore matches no branch and falls to the last else: --threads 300
      // is reported as a bad option or value.
      database_connections = static_cast<std::size_t>(n);
    } else if (arg == "--threads" && parse_number(value, 1, 256, n)) {
      server_options.threads = static_cast<unsigned>(n);
    } else if (arg == "--max-body" && parse_number(value, 8192, 1LL << 30, n)) {
      // The lower bound equals kSmallBody. It also keeps 0 out, which in max_report_body means
      // that the limit is derived from the path limits.
      board_options.max_report_body = static_cast<std::size_t>(n);
    } else if (arg == "--max-connections" && parse_number(value, 1, 1000000, n)) {
      server_options.max_connections = static_cast<std::size_t>(n);
      connections_given = true;
    } else if (arg == "--max-waiting" && parse_number(value, 0, 1000000, n)) {
      // max_waiting is optional, and 0 is a value of its own here: it differs from not giving the
      // option, which leaves the choice to the server.
      server_options.max_waiting = static_cast<std::size_t>(n);
    } else if (arg == "--max-connections-per-client" && parse_number(value, 1, 1000000, n)) {
      server_options.max_connections_per_client = static_cast<std::size_t>(n);
    } else if (arg == "--max-connections-per-network" && parse_number(value, 1, 1000000, n)) {
      server_options.max_connections_per_network = static_cast<std::size_t>(n);
    } else if (arg == "--ipv4-prefix" && parse_number(value, 8, 32, n)) {
      server_options.ipv4_prefix = static_cast<unsigned>(n);
    } else if (arg == "--ipv6-prefix" && parse_number(value, 16, 128, n)) {
      server_options.ipv6_prefix = static_cast<unsigned>(n);
    } else if (arg == "--header-timeout" && parse_number(value, 1, 3600, n)) {
      server_options.header_timeout = std::chrono::seconds(n);
    } else if (arg == "--body-timeout" && parse_number(value, 1, 3600, n)) {
      server_options.body_timeout = std::chrono::seconds(n);
    } else if (arg == "--max-report-paths" && parse_number(value, 1, 1000000, n)) {
      board_options.max_report_paths = static_cast<std::size_t>(n);
    } else if (arg == "--max-path-bytes" && parse_number(value, 16, 65536, n)) {
      board_options.max_path_bytes = static_cast<std::size_t>(n);
    } else if (arg == "--max-members" && parse_number(value, 1, 1000000, n)) {
      board_options.max_members = n;
    } else if (arg == "--max-project-paths" && parse_number(value, 1, 1000000000, n)) {
      board_options.max_project_paths = n;
    } else if (arg == "--max-radar-paths" && parse_number(value, 1, 1000000, n)) {
      board_options.max_radar_paths = n;
    } else if (arg == "--issue-per-minute" && parse_number(value, 1, 1000000, n)) {
      board_options.issue_per_minute = static_cast<double>(n);
      // The burst is a minute's worth of requests but at most 10: 4 per minute gives a burst of 4,
      // and 60 gives 10. Without this a low rate would keep the default burst of 10 and let more
      // through at once than it allows in a minute.
      board_options.issue_burst = std::max(1.0, std::min(10.0, static_cast<double>(n)));
    } else if (arg == "--reports-per-minute" && parse_number(value, 1, 1000000, n)) {
      board_options.reports_per_minute = static_cast<double>(n);
      board_options.reports_burst = std::max(1.0, std::min(10.0, static_cast<double>(n)));
    } else if (arg == "--max-open-invites" && parse_number(value, 1, 1000000, n)) {
      board_options.max_live_invites = n;
    } else if (arg == "--max-open-links" && parse_number(value, 1, 1000000, n)) {
      board_options.max_live_view_tokens = n;
    } else if (arg == "--active-seconds" && parse_number(value, 1, 86400, n)) {
      board_options.active_seconds = n;
    } else if (arg == "--away-hours" && parse_number(value, 1, 720, n)) {
      board_options.away_seconds = n * 3600;
    } else if (arg == "--invite-hours" && parse_number(value, 1, 24LL * 365, n)) {
      board_options.invite_seconds = n * 3600;
    } else if (arg == "--view-minutes" && parse_number(value, 1, 24LL * 60 * 30, n)) {
      board_options.view_token_seconds = n * 60;
    } else if (arg == "--rate-per-minute" && parse_number(value, 1, 1000000, n)) {
      board_options.rate_per_minute = static_cast<double>(n);
      // Half a minute's worth, without the cap of 10 used above: 20 gives 10, and 1000 gives 500.
      // A rate of 1 would give 0.5, less than one request, so the burst is at least 1.
      board_options.rate_burst = std::max(1.0, static_cast<double>(n) / 2);
    } else if (arg == "--cors-origin") {
      if (!origins_given) board_options.cors_origins.clear();
      origins_given = true;
      board_options.cors_origins.push_back(value);
    } else {
      // A mistyped --database must not show the URI, which may hold a password.
      std::string message = "bad option or value: " + arg;
      message +=
          " " + (value.find("://") == std::string::npos ? value : "(a URI, not shown)") + "\n";
      message += kUsage;
      return fail(message);
    }
  }

  // Looks at data_given and not at `data`, which is never empty by default. A --data that repeats
  // the default folder still conflicts with --database.
  if (data_given && !database.empty()) return fail("--data and --database exclude each other");
  // trust_proxy is set by the bare form only. This is a warning and not an error, so the server
  // starts all the same.
  if (server_options.trust_proxy && !listens_on_loopback(server_options.address)) {
    std::cerr << "kelvane-board: warning: --trust-proxy takes X-Forwarded-For from anyone who "
                 "reaches "
              << server_options.address
              << "; name the proxies instead with --trust-proxy=ADDRESS[,NETWORK...]" << std::endl;
  }
  // Room for the held radar requests asked for, besides the reserve for everyone else's.
  if (!connections_given && server_options.max_waiting) {
    const std::size_t waiting = *server_options.max_waiting;
    // The last term is 4/3 of the held requests, rounded up, because a quarter of the total may be
    // kept back for others: 30000 held requests need 40000 connections, of which a quarter, 10000,
    // leaves 30000. The middle term covers the reserve worked out for the held requests
    // themselves, and the default keeps a small --max-waiting from lowering the total.
    server_options.max_connections = std::max(
        {kDefaultMaxConnections, waiting + unheld_reserve(waiting), (4 * waiting + 2) / 3});
  }
  // Large requests take at most half the worker threads; the rest stay for small ones.
  const unsigned threads = server_options.threads != 0
                               ? server_options.threads
                               : std::max(1u, std::thread::hardware_concurrency());
  // Eight threads allow four large requests at once. A single thread would give 0, which would
  // refuse them all, so at least one is allowed. Board takes its options by value, so this has to
  // be set before it is built.
  board_options.large_at_once = std::max(1u, threads / 2);
  // libsodium has to be initialised before its other functions are used, so this comes before the
  // storage, the board and the server's threads exist.
  if (!init_secrets()) return fail("cannot initialise libsodium");

  // Everything the server creates (the data folder, the database and its journal) is its
  // owner's alone.
  umask(077);
  struct stat folder {};
  // The umask affects only what is created from now on, so a folder that already exists keeps its
  // mode. 0755 & 077 leaves 055 and warns; 0700 leaves 0. When the folder does not exist yet,
  // stat() fails and there is nothing to warn about.
  if (database.empty() && stat(data.c_str(), &folder) == 0 && (folder.st_mode & 077) != 0) {
    std::cerr << "kelvane-board: warning: " << data
              << " can be read by other users; consider chmod 700" << std::endl;
  }
  // One descriptor per connection, and a few for the database, the log and the rest: raise
  // the file limit that far if the hard limit allows it.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // With the defaults this is 24096 + 8 + 64 = 24168. The database connections are counted for
    // SQLite too, which only makes the estimate a little larger.
    const rlim_t needed = server_options.max_connections + database_connections + 64;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
      // An ordinary process may raise its soft limit only up to the hard one. With a soft limit of
      // 1024 and a hard limit of 4096, a need of 24168 ends at 4096. A soft limit that is already
      // high enough is never lowered.
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? needed : std::min(needed, files.rlim_max);
      setrlimit(RLIMIT_NOFILE, &files);
      // Reads the limit back, because setrlimit() may have failed; the check below then compares
      // with the limit really in force.
      getrlimit(RLIMIT_NOFILE, &files);
    }
    // Only what the operator asked for is worth a warning; the defaults simply follow the
    // limit (see below).
    if (connections_given && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
      std::cerr << "kelvane-board: warning: the file limit (" << files.rlim_cur
                << ") leaves room for fewer connections than --max-connections ("
                << server_options.max_connections << "); raise the hard limit (LimitNOFILE)"
                << std::endl;
    }
  }

  // SIGINT and SIGTERM are taken by the main thread only, which then shuts down cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits the signal mask of the one that starts it, so this must come before the
  // storage and the server can start threads. A thread left with the signals unblocked could
  // receive SIGTERM with its default action, which ends the process without server.stop().
  // sigwait() below also needs them blocked.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the other side has closed then fails with EPIPE instead of ending the
  // whole process.
  signal(SIGPIPE, SIG_IGN);

  auto opened = database.empty() ? open_sqlite_storage(data)
                                 : open_postgres_storage(database, database_connections);
  if (!opened) return fail(opened.error());
  std::unique_ptr<Storage> storage = std::move(*opened);
  // Keeps a reference to the storage, not a share in it, so the storage must live for as long as
  // the board is used.
  Board board(*storage, board_options);
  {
    // The block ends the server's life before storage.reset() below. Declared outside it, the
    // server would still exist when the storage it reaches through the board is gone.
    Server server(board, server_options);
    if (const auto started = server.start(); !started) {
      return fail("cannot listen on " + server_options.address + ":" +
                  std::to_string(server_options.port) + ": " + started.error());
    }
    // max_connections() is what the server settled on, which may be less than what was asked for.
    // An explicit --max-connections has had its warning above, so this note is for a default or
    // derived total only.
    if (!connections_given && server.max_connections() < server_options.max_connections) {
      std::cerr << "kelvane-board: the file limit leaves room for " << server.max_connections()
                << " connections, " << server.max_waiting() << " of them for held radar requests"
                << std::endl;
    } else if (server_options.max_waiting && server.max_waiting() < *server_options.max_waiting) {
      // For example, --max-connections 4000 with --max-waiting 4000: the larger of 1024 and a
      // quarter (1000) is kept for everyone else, so at most 2976 requests are held.
      std::cerr << "kelvane-board: warning: --max-waiting (" << *server_options.max_waiting
                << ") leaves too little of the " << server.max_connections()
                << " connections to everyone else; up to " << server.max_waiting()
                << " radar requests are held" << std::endl;
    }
    // Prints the port the server reports rather than the one asked for, since --listen accepts
    // port 0, with which the system picks a free one. An IPv6 address gets back the brackets that
    // parse_listen() took off. For PostgreSQL the URI is left out, as it may hold a password.
    std::cerr << "kelvane-board listening on "
              << (server_options.tls_cert.empty() ? "http://" : "https://")
              << (server_options.address.find(':') != std::string::npos
                      ? "[" + server_options.address + "]"
                      : server_options.address)
              << ":" << server.port()
              << (database.empty() ? " with data in " + data : std::string(" on PostgreSQL"))
              << std::endl;
    int received = 0;
    // The main thread sleeps here while the server works. A signal that arrived during startup was
    // blocked and stayed pending, so it is taken at once and the server stops right after it
    // started.
    sigwait(&signals, &received);
    server.stop();
    // Read after stop() rather than before it, when further lines could still be dropped. The
    // notice goes to standard error, as standard output is the stream that fell behind.
    if (const auto dropped = server.dropped_log_lines(); dropped != 0) {
      std::cerr << "kelvane-board: " << dropped
                << " access-log lines were dropped because standard output did not take them"
                << std::endl;
    }
  }
  // Closes the storage before the last message, so that "stopped" is printed once the data is no
  // longer in use. `board` still exists and refers to the destroyed storage, so nothing may call
  // it from here on.
  storage.reset();
  std::cerr << "kelvane-board stopped" << std::endl;
  return 0;
}

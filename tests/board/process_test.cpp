// The kelvane-board executable: start-up, HTTPS, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "at_once.h"
#include "http_client.h"
#include "postgres_server.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

using nlohmann::json;

// A running kelvane-board; its access log goes to a file (or, without one, to a pipe that
// nobody reads), its start-up lines are read back.
class BoardProcess {
 public:
  BoardProcess(std::vector<std::string> args, const std::filesystem::path& log) {
    int err_pipe[2];
    if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    int out_pipe[2] = {-1, -1};
    if (log.empty() && pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      const int out =
          log.empty() ? out_pipe[1] : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(err_pipe[1], 2);
      close(err_pipe[0]);
      std::vector<char*> argv{const_cast<char*>(KELVANE_BOARD_EXE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KELVANE_BOARD_EXE, argv.data());
      _exit(127);
    }
    close(err_pipe[1]);
    err_ = err_pipe[0];
    if (log.empty()) {
      close(out_pipe[1]);
      unread_ = out_pipe[0];
    }
    // "kelvane-board listening on http://127.0.0.1:PORT with data in DIR", maybe after
    // warnings.
    std::string line;
    for (int i = 0; i < 5 && line.find("listening on") == std::string::npos; ++i) {
      line = read_line(10000);
      startup.push_back(line);
    }
    const auto colon = line.rfind(':', line.find(" with data"));
    if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
      throw std::runtime_error("no start-up line: " + line);
    }
    port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
  }
  ~BoardProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
    if (unread_ >= 0) close(unread_);
  }
  // Sends SIGTERM and returns the exit status (-1 when it did not end within 10 s).
  int terminate() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }
  std::string read_line(int timeout_ms) {
    std::string line;
    char c = 0;
    while (true) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0 || read(err_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  pid_t pid() const { return pid_; }

  unsigned short port = 0;
  std::vector<std::string> startup;

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  int unread_ = -1;
};

HttpReply post(unsigned short port, const std::string& target, const json& body,
               const std::string& token = {}, boost::asio::ssl::context* tls = nullptr) {
  HttpRequestSpec spec{"POST", target, body.dump(), {{"content-type", "application/json"}}};
  if (!token.empty()) spec.headers["authorization"] = "Bearer " + token;
  return http_request(port, spec, tls);
}

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

HttpReply get(unsigned short port, const std::string& target, const std::string& token) {
  HttpRequestSpec spec{"GET", target, "", {}};
  spec.headers["authorization"] = "Bearer " + token;
  return http_request(port, spec);
}

// Two servers on one PostgreSQL database act as one board.
TEST(BoardProcess, TwoServersOnOneDatabaseShareMembersInvitesAndRevocations) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  BoardProcess a({"--listen", "127.0.0.1:0", "--database", database.uri()}, {});
  BoardProcess b(
      {"--listen", "127.0.0.1:0", "--database", database.uri(), "--database-connections", "2"}, {});
  for (const auto& line : a.startup) EXPECT_EQ(line.find("postgresql://"), std::string::npos);

  const auto created = post(a.port, "/projects", {{"repo", "r"}, {"user", "ana"}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string owner = created.json()["token"];
  const auto joined = post(b.port, "/join", {{"code", created.json()["code"]}, {"user", "bo"}});
  ASSERT_EQ(joined.status, 200u) << joined.body;
  const std::string bo = joined.json()["token"];
  EXPECT_EQ(get(a.port, "/members", bo).json()["members"].size(), 2u);

  // One code, joins through both servers at once: one member more.
  const auto invite = post(a.port, "/invites", json::object(), owner);
  ASSERT_EQ(invite.status, 200u) << invite.body;
  const std::string code = invite.json()["code"];
  const auto statuses = at_once(6, [&](std::size_t i) {
    return post(i % 2 == 0 ? a.port : b.port, "/join",
                {{"code", code}, {"user", "j" + std::to_string(i)}})
        .status;
  });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
  EXPECT_EQ(get(b.port, "/members", owner).json()["members"].size(), 3u);

  // Revoked through one server, the token fails on the other at once.
  const auto members = get(b.port, "/members", owner).json()["members"];
  ASSERT_EQ(members[1]["user"], "bo");
  ASSERT_EQ(post(a.port, "/revoke", {{"hash", members[1]["hash"]}}, owner).status, 200u);
  EXPECT_EQ(get(b.port, "/members", bo).status, 401u);
}

// Whichever server a request reaches, activity and rate limits count the same.
TEST(BoardProcess, TwoServersOnOneDatabaseCountActivityAndRateLimitsTogether) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  // Four a minute in bursts of two; active for two seconds after a report or radar query.
  const std::vector<std::string> args{
      "--listen",         "127.0.0.1:0", "--database",        database.uri(),
      "--active-seconds", "2",           "--rate-per-minute", "4"};
  BoardProcess a(args, {});
  BoardProcess b(args, {});

  const auto created = post(a.port, "/projects", {{"repo", "r"}, {"user", "ana"}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string ana = created.json()["token"];
  const auto joined = post(b.port, "/join", {{"code", created.json()["code"]}, {"user", "bo"}});
  ASSERT_EQ(joined.status, 200u) << joined.body;
  const std::string bo = joined.json()["token"];
  // Each server has seen one request from this address; together they used the burst.
  EXPECT_EQ(post(a.port, "/projects", {{"repo", "r"}, {"user", "u"}}).status, 429u);
  EXPECT_EQ(post(b.port, "/projects", {{"repo", "r"}, {"user", "u"}}).status, 429u);

  const json files{{"branch", "main"}, {"files", {"x"}}, {"repo", "r"}};
  ASSERT_EQ(post(a.port, "/report", files, ana).status, 200u);
  ASSERT_EQ(post(b.port, "/report", files, bo).status, 200u);
  const auto peers = [&](unsigned short port, const std::string& token) {
    const auto reply = get(port, "/radar", token);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json()["peers"];
  };
  ASSERT_EQ(peers(a.port, ana).size(), 1u) << "bo's report reached the other server";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto quiet = peers(b.port, bo);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0]["away"], true) << "ana has been quiet for longer than two seconds";
  // Bo's radar query on one server makes bo active on the other.
  const auto seen = peers(a.port, ana);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["user"], "bo");
  EXPECT_EQ(seen[0]["away"], false);
  EXPECT_EQ(seen[0]["files"], json({"x"}));
}

// A radar request held by one server answers when a teammate reports through the other;
// both servers give the same state the same version.
TEST(BoardProcess, TwoServersOnOneDatabaseWakeEachOthersWaitingRadar) {
  if (const auto why = PostgresServer::missing(); !why.empty()) GTEST_SKIP() << why;
  PostgresServer database;
  ASSERT_TRUE(database.ok()) << database.error();
  BoardProcess a({"--listen", "127.0.0.1:0", "--database", database.uri()}, {});
  BoardProcess b({"--listen", "127.0.0.1:0", "--database", database.uri()}, {});
  const auto created = post(a.port, "/projects", {{"repo", "r"}, {"user", "ana"}});
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string ana = created.json()["token"];
  const std::string bo =
      post(b.port, "/join", {{"code", created.json()["code"]}, {"user", "bo"}}).json()["token"];
  ASSERT_EQ(post(a.port, "/report", {{"files", {"a", "b"}}}, ana).status, 200u);
  ASSERT_EQ(post(b.port, "/report", {{"files", {"x"}}}, bo).status, 200u);

  for (const auto& [waits_on, reports_to] : {std::pair{a.port, b.port}, {b.port, a.port}}) {
    const std::string version = get(waits_on, "/radar", ana).json()["version"];
    EXPECT_EQ(get(reports_to, "/radar", ana).json()["version"], version);
    HttpReply woken;
    std::chrono::steady_clock::time_point answered;
    std::thread waiting([&, port = waits_on] {
      woken = get(port, "/radar?wait=20&version=" + version, ana);
      answered = std::chrono::steady_clock::now();
    });
    // Held long enough to be parked: a report before would be seen by its first look.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto reported = std::chrono::steady_clock::now();
    const json files = {{"files", {waits_on == a.port ? "a" : "b"}}};
    ASSERT_EQ(post(reports_to, "/report", files, bo).status, 200u);
    waiting.join();
    ASSERT_EQ(woken.status, 200u) << woken.error << woken.body;
    EXPECT_LT(answered - reported, std::chrono::seconds(2));
    EXPECT_EQ(woken.json()["peers"][0]["files"], files["files"]);
    EXPECT_EQ(woken.json()["version"], get(reports_to, "/radar", ana).json()["version"]);
  }
}

TEST(BoardProcess, SigtermStopsCleanlyAndNothingIsLost) {
  TempDir dir;
  const auto data = (dir / "data").string();
  const auto log = dir / "access.log";
  std::string owner, member;
  std::string code;
  {
    BoardProcess board({"--listen", "127.0.0.1:0", "--data", data}, log);
    const auto created = post(board.port, "/projects", {{"repo", "r"}, {"user", "ana"}});
    ASSERT_EQ(created.status, 200u) << created.error;
    owner = created.json()["token"];
    code = created.json()["code"];
    const auto joined = post(board.port, "/join", {{"code", code}, {"user", "bo"}});
    member = joined.json()["token"];
    ASSERT_EQ(
        post(board.port, "/report", {{"files", {"a", "b"}}, {"branch", "main"}}, member).status,
        200u);
    ASSERT_EQ(
        post(board.port, "/report", {{"files", {"b", "c"}}, {"branch", "main"}}, owner).status,
        200u);
    EXPECT_EQ(board.terminate(), 0);
  }
  // The WAL was folded back into the database on the way out.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "board.sqlite3-wal"));

  BoardProcess again({"--listen", "127.0.0.1:0", "--data", data}, log);
  HttpRequestSpec radar{
      "GET", "/radar?user=ana&repo=r", "", {{"authorization", "Bearer " + owner}}};
  const auto r = http_request(again.port, radar);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.json()["memberCount"], 2);
  EXPECT_EQ(r.json()["peers"][0]["files"], json({"b"}));
  EXPECT_EQ(again.terminate(), 0);

  const std::string lines = slurp(log);
  EXPECT_NE(lines.find(" POST /report 200 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" GET /radar 200 "), std::string::npos) << lines;
  for (const auto& secret : {owner, member, code}) {
    EXPECT_EQ(lines.find(secret), std::string::npos);
  }
}

TEST(BoardProcess, ServesHttpsWithACertificateAndKey) {
  TempDir dir;
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  BoardProcess board({"--listen", "127.0.0.1:0", "--data", (dir / "data").string(), "--tls-cert",
                      cert, "--tls-key", key},
                     dir / "access.log");
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.load_verify_file(cert);
  tls.set_verify_mode(boost::asio::ssl::verify_peer);
  const auto created = post(board.port, "/projects", {{"repo", "r"}, {"user", "ana"}}, {}, &tls);
  EXPECT_EQ(created.status, 200u) << created.error;
  EXPECT_EQ(created.json()["repo"], "r");
  // A radar request held over TLS answers when its wait is over.
  HttpRequestSpec radar{
      "GET", "/radar", "", {{"authorization", "Bearer " + std::string(created.json()["token"])}}};
  const std::string version = http_request(board.port, radar, &tls).json()["version"];
  radar.target = "/radar?wait=1&version=" + version;
  const auto asked = std::chrono::steady_clock::now();
  const auto held = http_request(board.port, radar, &tls);
  EXPECT_EQ(held.status, 200u) << held.error;
  EXPECT_EQ(held.json()["version"], version);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
  // Plain HTTP on the TLS port gets nowhere.
  EXPECT_EQ(post(board.port, "/projects", {{"repo", "r"}, {"user", "ana"}}).status, 0u);
  EXPECT_EQ(board.terminate(), 0);
}

TEST(BoardProcess, BadArgumentsAreRefused) {
  TempDir dir;
  for (const std::string args :
       {"--listen nowhere", "--threads 0", "--frobnicate 1",
        "--tls-cert /nonexistent --tls-key /nonexistent", "--ipv4-prefix 33", "--ipv6-prefix 8",
        "--max-connections-per-network 0", "--max-members 0", "--max-project-paths -1",
        "--max-radar-paths 0", "--trust-proxy=", "--trust-proxy=proxy.example",
        "--trust-proxy=10.0.0.0/33", "--trust-proxy=127.0.0.1,", "--reports-per-minute 0"}) {
    const std::string cmd = std::string(KELVANE_BOARD_EXE) + " --data " + (dir / "data").string() +
                            " " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
  }
}

// A database URI that is refused or cannot be reached stops the server with a message
// that never repeats the password.
TEST(BoardProcess, BadDatabaseUrisAreRefusedWithoutShowingThePassword) {
  TempDir dir;
  const std::string uri =
      "'postgresql://ana:s3cret-pw@/kelvane?host=" + (dir / "no-socket").string() + "'";
  for (const std::string& args :
       {"--database " + uri, std::string("--database mysql://ana:s3cret-pw@db/k"),
        "--data " + (dir / "data").string() + " --database " + uri,
        "--databse " + uri}) {  // a mistyped option is named, its URI is not
    const auto out = dir / "out.txt";
    const std::string cmd =
        std::string(KELVANE_BOARD_EXE) + " " + args + " >" + out.string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args;
    const std::string text = slurp(out);
    EXPECT_NE(text.find("kelvane-board: "), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
  }
}

TEST(BoardProcess, AStalledAccessLogDoesNotStopTheServer) {
  TempDir dir;
  BoardProcess board({"--listen", "127.0.0.1:0", "--data", (dir / "data").string()}, {});
  // Far more log lines than the pipe holds, over one keep-alive connection.
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect({asio::ip::make_address("127.0.0.1"), board.port});
  stream.expires_after(std::chrono::seconds(60));
  int answered = 0;
  for (int i = 0; i < 2500; ++i) {
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    answered += res.result_int() == 200 ? 1 : 0;
  }
  EXPECT_EQ(answered, 2500);
  EXPECT_EQ(board.terminate(), 0) << "stops although standard output takes nothing";
  const std::string report = board.read_line(2000);
  EXPECT_NE(report.find("access-log lines were dropped"), std::string::npos) << report;
}

TEST(BoardProcess, PrintsItsVersion) {
  FILE* out = popen((std::string(KELVANE_BOARD_EXE) + " --version").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[128] = {};
  const std::size_t n = fread(buf, 1, sizeof buf - 1, out);
  const int status = pclose(out);
  EXPECT_EQ(std::string(buf, n), "kelvane-board " KELVANE_PROJECT_VERSION "\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A start says what the operator should act on, and nothing they did not cause: a bare
// --trust-proxy on a listener others can reach is warned about; the defaults on a machine
// whose file limit is lower than they would take give one plain line, no warning.
TEST(BoardProcess, StartUpWarningsAreForWhatTheOperatorAskedFor) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const bool limited = files.rlim_max != RLIM_INFINITY && files.rlim_max < 30000;
  struct Case {
    std::vector<std::string> args;
    const char* warning;  // a part of the one warning expected; nullptr for none
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0"}, nullptr},
      {{"--listen", "127.0.0.1:0", "--trust-proxy"}, nullptr},
      {{"--listen", "0.0.0.0:0", "--trust-proxy"}, "--trust-proxy=ADDRESS"},
      {{"--listen", "0.0.0.0:0", "--trust-proxy=127.0.0.1,10.0.0.0/8"}, nullptr},
      {{"--listen", "127.0.0.1:0", "--max-connections", "30000"},
       limited ? "--max-connections (30000)" : nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data", (dir / "data").string()});
    BoardProcess board(args, dir / "access.log");
    std::vector<std::string> warnings;
    for (const auto& line : board.startup) {
      if (line.find("warning") != std::string::npos) warnings.push_back(line);
    }
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << json(warnings).dump();
    } else {
      ASSERT_EQ(warnings.size(), 1u) << json(board.startup).dump();
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
    EXPECT_LE(board.startup.size(), 3u) << json(board.startup).dump();
    EXPECT_EQ(board.terminate(), 0);
  }
}

// The file limit is raised at start to what the connections asked for need, within the
// hard limit: one descriptor each, the database's, and a few more.
TEST(BoardProcess, RaisesItsFileLimitForItsConnections) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t asked = 3000;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 1024) GTEST_SKIP() << "no room";
  // The server starts with a soft limit of 1,024, as a login shell gives.
  rlimit low = files;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  std::optional<BoardProcess> started;
  try {
    started.emplace(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", (dir / "data").string(),
                                 "--max-connections", std::to_string(asked)},
        dir / "access.log");
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &files);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  BoardProcess& board = *started;
  rlimit taken{};
  ASSERT_EQ(prlimit(board.pid(), RLIMIT_NOFILE, nullptr, &taken), 0);
  if (files.rlim_max == RLIM_INFINITY || files.rlim_max >= asked + 64) {
    EXPECT_GE(taken.rlim_cur, asked + 64);
  } else {
    EXPECT_EQ(taken.rlim_cur, files.rlim_max);
  }
  EXPECT_EQ(board.terminate(), 0);
}

TEST(BoardProcess, WarnsAboutADataFolderOthersCanRead) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms(0755));
  BoardProcess board({"--listen", "127.0.0.1:0", "--data", data.string()}, dir / "access.log");
  ASSERT_GE(board.startup.size(), 2u);
  EXPECT_NE(board.startup[0].find("can be read by other users"), std::string::npos)
      << board.startup[0];
  EXPECT_EQ(board.terminate(), 0);
  // The files the server creates are its owner's only.
  struct stat st {};
  ASSERT_EQ(stat((data / "board.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kelvane::testing

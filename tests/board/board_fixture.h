// Runs a real board server on 127.0.0.1 (a free port) over a data folder, with a clock the
// test moves by hand and the access log kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.h"
#include "http_client.h"
#include "secrets.h"
#include "server.h"
#include "storage.h"

namespace kelvane::testing {

using nlohmann::json;

class BoardServer {
 public:
  explicit BoardServer(const std::filesystem::path& data, board::BoardOptions board_options = {},
                       board::ServerOptions server_options = {})
      : BoardServer(open_sqlite(data), std::move(board_options), std::move(server_options)) {}

  // A server over a storage opened by the test.
  explicit BoardServer(std::unique_ptr<board::Storage> storage,
                       board::BoardOptions board_options = {},
                       board::ServerOptions server_options = {})
      : storage_(std::move(storage)) {
    board::init_secrets();
    board_options.clock = [this] { return now.load(); };
    server_options.address = "127.0.0.1";
    server_options.port = 0;
    if (server_options.threads == 0) server_options.threads = 2;
    server_options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    board_ = std::make_unique<board::Board>(*storage_, std::move(board_options));
    server_ = std::make_unique<board::Server>(*board_, std::move(server_options));
    if (const auto started = server_->start(); !started) throw std::runtime_error(started.error());
    port = server_->port();
  }
  ~BoardServer() {
    server_.reset();
    board_.reset();
    storage_.reset();
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& token = {}, const std::string& origin = {}) const {
    HttpRequestSpec spec{method, target, body, {}};
    spec.headers["content-type"] = "application/json";
    if (!token.empty()) spec.headers["authorization"] = "Bearer " + token;
    if (!origin.empty()) spec.headers["origin"] = origin;
    return http_request(port, spec);
  }
  HttpReply post(const std::string& target, const json& body, const std::string& token = {}) const {
    return call("POST", target, body.dump(), token);
  }
  HttpReply get(const std::string& target, const std::string& token = {}) const {
    return call("GET", target, "", token);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // The server's periodic upkeep, now rather than when its timer comes.
  void purge() { board_->purge(); }
  // Radar requests the server holds now, and the most it takes.
  std::size_t held() const { return server_->held(); }
  std::size_t max_connections() const { return server_->max_connections(); }
  std::size_t max_waiting() const { return server_->max_waiting(); }
  board::Storage& storage() { return *storage_; }

  std::atomic<std::int64_t> now{1'800'000'000};
  unsigned short port = 0;

 private:
  static std::unique_ptr<board::Storage> open_sqlite(const std::filesystem::path& data) {
    auto storage = board::open_sqlite_storage(data);
    if (!storage) throw std::runtime_error(storage.error());
    return std::move(*storage);
  }

  std::unique_ptr<board::Storage> storage_;
  std::unique_ptr<board::Board> board_;
  std::unique_ptr<board::Server> server_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// Rate limits that tests making many projects and joins from one address, or many reports
// of one member, never reach.
inline board::BoardOptions generous_limits() {
  board::BoardOptions options;
  options.rate_per_minute = 6000;
  options.rate_burst = 1000;
  options.reports_per_minute = 6000;
  options.reports_burst = 1000;
  return options;
}

// A project made through the API: the owner's token, and the first invite code.
struct Project {
  std::string token;
  std::string code;
  std::string repo;
};

inline Project make_project(const BoardServer& server, const std::string& user = "ana",
                            const std::string& repo = "github.com/acme/rocket") {
  const auto r = server.post("/projects", {{"repo", repo}, {"user", user}, {"inviteeName", "bo"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  const auto j = r.json();
  return {j.value("token", ""), j.value("code", ""), j.value("repo", "")};
}

inline std::string join(const BoardServer& server, const std::string& code,
                        const std::string& user) {
  const auto r = server.post("/join", {{"code", code}, {"user", user}});
  EXPECT_EQ(r.status, 200u) << r.body;
  return r.json().value("token", "");
}

inline void report(const BoardServer& server, const std::string& token,
                   const std::vector<std::string>& files, const std::string& branch = "main") {
  const auto r = server.post(
      "/report",
      {{"branch", branch}, {"files", files}, {"repo", "github.com/acme/rocket"}, {"user", "x"}},
      token);
  EXPECT_EQ(r.status, 200u) << r.body;
}

// A report as the current client sends it: paths as they are, some committed only.
inline void report_raw(const BoardServer& server, const std::string& token,
                       const std::vector<std::string>& files,
                       const std::vector<std::string>& committed = {}) {
  const auto r = server.post("/report",
                             {{"branch", "main"},
                              {"committed", committed},
                              {"files", files},
                              {"pathForm", "raw"},
                              {"repo", "github.com/acme/rocket"},
                              {"user", "x"}},
                             token);
  EXPECT_EQ(r.status, 200u) << r.body;
}

inline json radar(const BoardServer& server, const std::string& token) {
  const auto r = server.get("/radar?user=ana&repo=github.com%2Facme%2Frocket", token);
  EXPECT_EQ(r.status, 200u) << r.body;
  return r.json();
}

}  // namespace kelvane::testing

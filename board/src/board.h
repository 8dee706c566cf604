// The board's request handling: routes, authentication, validation, rate limits, CORS and
// the web page, independent of the HTTP transport (server.h feeds it parsed requests).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage.h"

namespace kelvane::board {

struct BoardOptions {
  // A member counts as active while their last report or radar query is at most this old.
  std::int64_t active_seconds = 120;
  std::int64_t invite_seconds = std::int64_t{7} * 24 * 3600;
  std::int64_t view_token_seconds = 3600;
  // Token bucket per client address for /projects and /join together.
  double rate_per_minute = 20;
  double rate_burst = 10;
  // Origins whose cross-origin requests are answered; an entry ending in "*" matches by prefix.
  std::vector<std::string> cors_origins = {"kelvane://app"};
  // Unix seconds; the system clock when empty.
  std::function<std::int64_t()> clock;
};

struct Request {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string origin;
  std::string access_control_request_method;
  std::string body;
  std::string client;  // the client's address, the key of the rate limit
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Board {
 public:
  Board(Storage& storage, BoardOptions options);

  // Answers one request; never throws.
  Response handle(const Request& request);
  // A JSON error reply for a request the transport refuses itself (e.g. a body too large).
  Response reject(const Request& request, unsigned status, const std::string& message) const;

 private:
  Response route(const Request& request, const std::string& path);
  Response preflight(const Request& request, const std::string& path) const;

  Response create_project(const Request& request);
  Response join(const Request& request);
  Response report(const Member& member, const Request& request);
  Response radar(const Member& member);
  Response members(const Member& member);
  Response revoke(const Member& member, const Request& request);
  Response invites(const Member& member, const Request& request);
  Response view_token(const Member& member);
  Response rotate(const Member& member);
  Response board_view(const Member& viewer);

  bool origin_allowed(const std::string& origin) const;
  bool allow_rate(const std::string& client);
  std::int64_t now() const;
  void touch(std::int64_t member_id, std::int64_t when);
  std::int64_t last_seen(std::int64_t member_id);

  Storage& storage_;
  BoardOptions options_;

  // Radar queries mark members active; kept in memory only (it is at most a couple of
  // minutes of state, and a report is stored with its time anyway).
  std::mutex seen_mutex_;
  std::unordered_map<std::int64_t, std::int64_t> seen_;

  struct Bucket {
    double tokens = 0;
    double at = 0;
  };
  std::mutex rate_mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace kelvane::board

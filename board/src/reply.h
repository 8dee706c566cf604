// What passes between the transport (server.h) and the board (board.h): a request, its
// reply, and the JSON replies every part of the board writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvane::board {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string origin;
  std::string access_control_request_method;
  std::string body;
  std::string client;  // the client's address
  // The key of the client's rate limits: the address for IPv4, its network for IPv6 (see
  // client_key in admission.h); the address when empty.
  std::string client_key;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // For the transport; never sent.
  // Set on the reply to a radar request that asked to wait ("wait=S&version=V") while the
  // reply's version is still V: the transport may hold the request until the project
  // changes or the wait is over, and then ask again (see server.h).
  struct Hold {
    std::chrono::seconds wait{0};
    std::int64_t project_id = 0;
    std::int64_t member_id = 0;
  };
  std::optional<Hold> hold;
  // The project whose radar replies this request may have changed (a report, a join, a
  // revoke), once it is stored; 0 when none.
  std::int64_t changed_project = 0;
};

// `value` as compact JSON; bytes that are not UTF-8 become U+FFFD.
std::string dump(const nlohmann::json& value);
// A reply of `status` with `value` as its body.
Response json_reply(unsigned status, const nlohmann::json& value);
// {"error": message}.
Response error_reply(unsigned status, const std::string& message);

}  // namespace kelvane::board

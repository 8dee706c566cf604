/*
 * Turns JSON values into replies; errors take the same path, from error_reply through json_reply
 * to dump.
 */
#include "reply.h"

#include <nlohmann/json.hpp>

namespace kelvane::board {

std::string dump(const nlohmann::json& value) {
  // The library's default handler throws on invalid UTF-8 instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_reply(unsigned status, const nlohmann::json& value) {
  Response r;
  r.status = status;
  r.body = dump(value);
  return r;
}

Response error_reply(unsigned status, const std::string& message) {
  return json_reply(status, nlohmann::json{{"error", message}});
}

}  // namespace kelvane::board

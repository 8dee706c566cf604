// Reading a request's body: a scan that refuses hostile JSON before anything is built from
// it, the object the body holds, and its text fields. A failure is the reply to send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "reply.h"

namespace kelvane::board {

// JSON bodies nest at most this deep.
inline constexpr std::size_t kMaxJsonDepth = 64;
// Values a body other than a report may hold; a few kilobytes hold far fewer.
inline constexpr std::size_t kSmallBodyValues = 256;

// How a body's JSON looks to a scan that allocates nothing: the first value must be an
// object, followed by nothing but white space.
enum class JsonShape {
  ok,
  invalid,   // not one object (or a NUL byte, or trailing bytes)
  too_deep,  // nested deeper than the limit
  too_many,  // more values than the limit
};
JsonShape scan_json_object(std::string_view body, std::size_t max_depth, std::size_t max_values);

// The body as a JSON object; a body of nothing but white space counts as {} when
// `empty_ok`. The body is scanned first, so that nothing is built from a body that nests
// too deeply or holds more than `max_values` values (refused with 413 and `too_many`).
Result<nlohmann::json, Response> parse_object(
    std::string_view body, bool empty_ok, std::size_t max_values = kSmallBodyValues,
    const std::string& too_many = "the request body holds too many values");

enum class Presence { optional, required };

// A text field of at most `max` bytes, holding no NUL character. An optional one that is
// absent or null gives "".
Result<std::string, Response> text_field(const nlohmann::json& object, std::string_view key,
                                         std::size_t max, Presence presence);
// A required text field of at most `max` bytes, without white space at its ends, and not
// empty then.
Result<std::string, Response> name_field(const nlohmann::json& object, std::string_view key,
                                         std::size_t max);

}  // namespace kelvane::board

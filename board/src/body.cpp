/*
 * Turns the raw bytes of a request body into checked values, or into the error reply to send
 * instead. parse_object() first runs scan_json_object() over the text and hands it to
 * nlohmann::json only when the scan passes; text_field() and name_field() then read single members
 * of the resulting object. The functions share no state, so they depend only on their arguments.
 */
#include "body.h"

#include <algorithm>

#include "base/json_fields.h"
#include "base/text.h"

namespace kelvane::board {
namespace {

// White space as JSON has it.
bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string quoted(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

}  // namespace

// Strings are skipped whole, so brackets and commas inside them do not count. Values are counted
// without parsing: one for the object itself, one for the first element of each container and one
// per comma. {"a":1,"b":[2,3]} starts at 1, then reaches 2 at the brace, 3 at the comma, 4 at the
// bracket and 5 at the last comma. An empty container counts one too many.
JsonShape scan_json_object(std::string_view body, std::size_t max_depth, std::size_t max_values) {
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n && json_space(body[i])) ++i;
  if (i == n || body[i] != '{') return JsonShape::invalid;
  std::size_t depth = 0;
  std::size_t values = 1;
  while (i < n) {
    const char c = body[i++];
    switch (c) {
      case '\0':
        return JsonShape::invalid;
      case '"':
        // A string: skip to its closing quote; an escape hides the character after it.
        while (i < n && body[i] != '"') {
          if (body[i] == '\0') return JsonShape::invalid;
          i += body[i] == '\\' ? 2 : 1;
        }
        // A backslash as the last byte moves i to n + 1, so the test is >= and not ==.
        if (i >= n) return JsonShape::invalid;
        ++i;
        break;
      case '{':
      case '[':
        if (++depth > max_depth) return JsonShape::too_deep;
        if (++values > max_values) return JsonShape::too_many;
        break;
      case ',':
        if (++values > max_values) return JsonShape::too_many;
        break;
      case '}':
      case ']':
        if (depth == 0) return JsonShape::invalid;
        --depth;
        break;
      default:
        break;
    }
    if (depth == 0) break;
  }
  if (depth != 0) return JsonShape::invalid;
  while (i < n && json_space(body[i])) ++i;
  return i == n ? JsonShape::ok : JsonShape::invalid;
}

Result<nlohmann::json, Response> parse_object(std::string_view body, bool empty_ok,
                                              std::size_t max_values, const std::string& too_many) {
  const auto not_object = [] { return error_reply(400, "the request body must be a JSON object"); };
  if (std::all_of(body.begin(), body.end(), json_space)) {
    if (!empty_ok) return Fail(not_object());
    return nlohmann::json::object();
  }
  switch (scan_json_object(body, kMaxJsonDepth, max_values)) {
    case JsonShape::ok:
      break;
    case JsonShape::invalid:
      return Fail(not_object());
    case JsonShape::too_deep:
      return Fail(error_reply(400, "the request body is nested more than " +
                                       std::to_string(kMaxJsonDepth) + " levels deep"));
    case JsonShape::too_many:
      return Fail(error_reply(413, too_many));
  }
  // The scan neither pairs bracket kinds nor checks the grammar, so {] passes it. With exceptions
  // off the parser returns a discarded value for such text, and is_object() is false for that.
  auto object = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!object.is_object()) return Fail(not_object());
  return object;
}

Result<std::string, Response> text_field(const nlohmann::json& object, std::string_view key,
                                         std::size_t max, Presence presence) {
  auto field = json_field<std::string>(object, key, Need::optional_or_null);
  if (field && !*field) {
    if (presence == Presence::required) return Fail(error_reply(400, quoted(key) + " is required"));
    return std::string();
  }
  if (!field || (*field)->size() > max) {
    return Fail(error_reply(
        400, quoted(key) + " must be a text of at most " + std::to_string(max) + " bytes"));
  }
  // JSON may carry a NUL ("\u0000"); no name, code or branch holds one, and not every store
  // could keep it.
  if ((*field)->find('\0') != std::string::npos) {
    return Fail(error_reply(400, quoted(key) + " must not hold a NUL character"));
  }
  return std::move(**field);
}

Result<std::string, Response> name_field(const nlohmann::json& object, std::string_view key,
                                         std::size_t max) {
  // The limit applies before trimming: with max 10, nine letters between two spaces make 11 bytes
  // and are refused.
  auto text = text_field(object, key, max, Presence::required);
  if (!text) return text;
  std::string name = trim(*text);
  if (name.empty()) return Fail(error_reply(400, quoted(key) + " must not be empty"));
  return name;
}

}  // namespace kelvane::board

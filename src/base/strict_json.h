// The JSON readers for every text kelvane takes in. Both refuse arrays and objects nested
// deeper than kMaxJsonDepth before nlohmann's parser sees the text: what the parser builds
// is copied, compared and written out again by code that recurses once per level, so a
// text nested a hundred thousand deep would end the process.
//
// parse_json_strict is for texts that must be exactly one value: comments, NUL bytes and
// anything but white space after the value are errors, UTF-8 is checked, and a key given
// twice in one object is an error too (nlohmann's parser keeps the last one silently).
// parse_json reads by nlohmann's own rules otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kelvane {

// How deep arrays and objects may nest in a JSON text that kelvane reads.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonError {
  bool duplicate_key = false;  // the text is JSON, but some object holds a key twice
  std::string text;
  bool too_deep = false;  // arrays and objects nest deeper than allowed
};

// Whether the arrays and objects in `text` nest at most `max_depth` deep. One pass, no
// recursion and no allocation; stops at the first level past the bound. Brackets inside
// strings do not count. Says nothing else about whether `text` is JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

Result<nlohmann::json, JsonError> parse_json_strict(std::string_view text);

// `text` read by nlohmann's rules (a key given twice keeps its last value), after the
// depth check. Json is nlohmann::json or nlohmann::ordered_json.
template <class Json = nlohmann::json>
Result<Json, JsonError> parse_json(std::string_view text) {
  if (!json_depth_within(text)) {
    return Fail(JsonError{false, "nested deeper than " + std::to_string(kMaxJsonDepth), true});
  }
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(JsonError{false, "not JSON"});
  return value;
}

}  // namespace kelvane

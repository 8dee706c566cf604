// A JSON reader for texts that must be exactly one value: comments and anything but
// white space after the value are errors, UTF-8 is checked, and keys given twice in one
// object are noted (nlohmann's parser keeps the last one silently).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvane {

struct StrictJson {
  std::optional<nlohmann::json> value;  // nullopt: not JSON (see `error`)
  bool duplicate_key = false;           // some object held a key twice
  std::string error;
};

StrictJson parse_json_strict(std::string_view text);

}  // namespace kelvane

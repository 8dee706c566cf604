// A JSON reader for texts that must be exactly one value: comments, NUL bytes and anything
// but white space after the value are errors, UTF-8 is checked, and a key given twice in
// one object is an error too (nlohmann's parser keeps the last one silently).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kelvane {

struct JsonError {
  bool duplicate_key = false;  // the text is JSON, but some object holds a key twice
  std::string text;
};

Result<nlohmann::json, JsonError> parse_json_strict(std::string_view text);

}  // namespace kelvane

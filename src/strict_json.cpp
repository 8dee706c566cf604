/*
 * Parses with nlohmann's parser and uses its callback only to spot repeated keys. Syntax errors
 * are caught here and leave no value, whereas a repeated key still leaves one.
 */
#include "strict_json.h"

#include <set>
#include <vector>

namespace kelvane {

StrictJson parse_json_strict(std::string_view text) {
  using json = nlohmann::json;
  StrictJson out;
  // One key set per open object, innermost last: {"a":{"a":1}} is no duplicate, {"a":1,"a":2} is.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) {
          out.duplicate_key = true;
          if (out.error.empty()) out.error = "duplicate key \"" + parsed.get<std::string>() + "\"";
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    out.value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    // A syntax error replaces any duplicate-key message, but duplicate_key stays set.
    out.value.reset();
    out.error = e.what();
  }
  return out;
}

}  // namespace kelvane

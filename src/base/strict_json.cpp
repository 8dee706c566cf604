#include "base/strict_json.h"

#include <set>
#include <vector>

namespace kelvane {

Result<nlohmann::json, JsonError> parse_json_strict(std::string_view text) {
  using json = nlohmann::json;
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  // nlohmann's reader takes a NUL byte for the end of the input and would accept whatever
  // follows it. JSON never holds one as it is (inside a text it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(JsonError{false, "NUL byte at offset " + std::to_string(nul)});
  }
  json value;
  try {
    value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    return Fail(JsonError{false, e.what()});
  }
  if (!duplicate.empty()) return Fail(JsonError{true, "duplicate key \"" + duplicate + "\""});
  return value;
}

}  // namespace kelvane

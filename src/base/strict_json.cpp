#include "base/strict_json.h"

#include <set>
#include <vector>

namespace kelvane {

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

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
  if (!json_depth_within(text)) {
    return Fail(JsonError{false, "nested deeper than " + std::to_string(kMaxJsonDepth), true});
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

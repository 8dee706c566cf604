#include "app_common/declarations.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"

namespace kelvane {

namespace {

using nlohmann::json;

// Reads one member; `required` members must be present. Returns an error text or empty.
template <typename T>
std::string read_member(const json& object, const char* key, T& out, bool required) {
  auto it = object.find(key);
  if (it == object.end()) return required ? std::string("missing \"") + key + "\"" : "";
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::string("\"") + key + "\" must be a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::string("\"") + key + "\" must be a boolean";
  } else if constexpr (std::is_same_v<T, int>) {
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 100000)
      return std::string("\"") + key + "\" must be a whole number of pixels";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!it->is_array() ||
        !std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); }))
      return std::string("\"") + key + "\" must be a list of strings";
  }
  out = it->get<T>();
  return "";
}

std::string read_window(const json& value, WindowDecl& w) {
  if (!value.is_object()) return "a window must be an object";
  std::string err;
  auto rd = [&](const char* key, auto& out, bool required = false) {
    if (err.empty()) err = read_member(value, key, out, required);
  };
  rd("label", w.label, true);
  rd("page", w.page);  // none: a window drawn natively
  rd("title", w.title);
  rd("width", w.width, true);
  rd("height", w.height, true);
  rd("min_width", w.min_width);
  rd("min_height", w.min_height);
  rd("max_width", w.max_width);
  rd("max_height", w.max_height);
  rd("resizable", w.resizable);
  rd("closable", w.closable);
  rd("decorations", w.decorations);
  rd("transparent", w.transparent);
  rd("always_on_top", w.always_on_top);
  rd("skip_taskbar", w.skip_taskbar);
  rd("focus", w.focus);
  if (!err.empty()) return "window " + (w.label.empty() ? std::string("?") : w.label) + ": " + err;
  if (w.label.empty()) return "a window has an empty label";
  if (w.width <= 0 || w.height <= 0) return "window " + w.label + ": size must be positive";
  if (w.max_width > 0 && w.max_width < w.min_width)
    return "window " + w.label + ": maximum width below minimum";
  if (w.max_height > 0 && w.max_height < w.min_height)
    return "window " + w.label + ": maximum height below minimum";
  return "";
}

}  // namespace

const WindowDecl* Declarations::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string Declarations::label_for_page(std::string_view page) const {
  if (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (page.empty()) return "";  // windows drawn natively show no page
  for (const auto& w : windows)
    if (w.page == page) return w.label;
  return "";
}

Result<Declarations> parse_declarations(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return Fail("the declarations are not valid JSON: " + parsed.error().text);
  if (!parsed->is_object()) return Fail("the declarations must be a JSON object");
  const json& doc = *parsed;
  Declarations d;
  std::string err;
  auto rd = [&](const char* key, auto& out) {
    if (err.empty()) err = read_member(doc, key, out, true);
  };
  rd("identifier", d.identifier);
  rd("product_name", d.product_name);
  rd("version", d.version);
  rd("description", d.description);
  if (!err.empty()) return Fail(err);

  auto windows = doc.find("windows");
  if (windows == doc.end() || !windows->is_array()) return Fail("\"windows\" must be a list");
  std::set<std::string> labels;
  for (const auto& value : *windows) {
    WindowDecl w;
    if (auto e = read_window(value, w); !e.empty()) return Fail(e);
    if (!labels.insert(w.label).second) return Fail("window " + w.label + " is declared twice");
    d.windows.push_back(std::move(w));
  }
  return d;
}

}  // namespace kelvane

/*
 * Turns the text of the declarations into a checked Declarations value, and looks windows up in it
 * by label or page. Parsing goes from the document's own texts to the list of windows, each read
 * member by member through one typed reader. The first problem found ends the parse with a message
 * naming the key or window, so a caller never gets a half-read result.
 */
#include "app_common/declarations.h"

#include <set>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/strict_json.h"

namespace kelvane {

namespace {

using nlohmann::json;

std::string quoted(const char* key) {
  return std::string("\"") + key + "\"";
}

// Reads member `key` into `out`, left as it is when the member is absent and not
// `required`: a text, a flag, or a size in pixels (a whole number up to 100000).
template <typename T>
Result<void> read_member(const json& object, const char* key, T& out, Need need) {
  // Sizes have a branch of their own because they need a range check as well as a type check.
  if constexpr (std::is_same_v<T, int>) {
    const auto it = object.find(key);
    if (it == object.end()) {
      if (need == Need::required) return Fail("missing " + quoted(key));
      return Ok();
    }
    // The type is tested before the value is read. 0 and 100000 pass; -1, 100001 and 640.0 are
    // refused, the last because JSON reads it as a floating-point number.
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 100000)
      return Fail(quoted(key) + " must be a whole number of pixels");
    out = it->get<int>();
    return Ok();
  } else {
    auto field = json_field<T>(object, key, need);
    if (!field) {
      if (field.error() == FieldProblem::missing) return Fail("missing " + quoted(key));
      return Fail(quoted(key) +
                  (std::is_same_v<T, bool> ? " must be a boolean" : " must be a string"));
    }
    // An absent optional member arrives as a success holding no value, and out then keeps its
    // default.
    if (*field) out = std::move(**field);
    return Ok();
  }
}

Result<WindowDecl> read_window(const json& value) {
  if (!value.is_object()) return Fail("a window must be an object");
  WindowDecl w;
  Result<void> read = Ok();
  // Once a read has failed the later calls do nothing, so the error reported is the first one.
  auto rd = [&](const char* key, auto& out, Need need = Need::optional) {
    if (read) read = read_member(value, key, out, need);
  };
  // The label is read first so that an error in any later member can name the window; a question
  // mark stands in when there is no label to show.
  rd("label", w.label, Need::required);
  rd("page", w.page);  // none: a window drawn natively
  rd("title", w.title);
  rd("width", w.width, Need::required);
  rd("height", w.height, Need::required);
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
  if (!read)
    return Fail("window " + (w.label.empty() ? std::string("?") : w.label) + ": " + read.error());
  if (w.label.empty()) return Fail("a window has an empty label");
  if (w.width <= 0 || w.height <= 0) return Fail("window " + w.label + ": size must be positive");
  // A maximum of 0 means no limit and skips the check: a minimum of 800 passes with a maximum of 0
  // but fails with 600.
  if (w.max_width > 0 && w.max_width < w.min_width)
    return Fail("window " + w.label + ": maximum width below minimum");
  if (w.max_height > 0 && w.max_height < w.min_height)
    return Fail("window " + w.label + ": maximum height below minimum");
  return w;
}

}  // namespace

// The pointer leads into the windows list, so it holds only while that list is neither changed nor
// destroyed. Null when no window has the label.
const WindowDecl* Declarations::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string Declarations::label_for_page(std::string_view page) const {
  // One leading slash is dropped, so "/float.html" finds a window declared with the page
  // "float.html". The declared page is compared as it stands.
  if (!page.empty() && page.front() == '/') page.remove_prefix(1);
  // Tested after the slash is gone, so "/" ends here too; an empty page would otherwise match the
  // first natively drawn window.
  if (page.empty()) return "";  // windows drawn natively show no page
  // When several windows declare the same page, the first in declared order wins.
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
  // Each key is paired with a pointer to its field, so the loop writes straight into d.
  for (auto [key, out] :
       {std::pair{"identifier", &d.identifier}, std::pair{"product_name", &d.product_name},
        std::pair{"version", &d.version}, std::pair{"description", &d.description}}) {
    if (auto read = read_member(doc, key, *out, Need::required); !read) return Fail(read.error());
  }

  auto windows = doc.find("windows");
  // A missing list and a value of another type get the same error; an empty list is accepted.
  if (windows == doc.end() || !windows->is_array()) return Fail("\"windows\" must be a list");
  std::set<std::string> labels;
  for (const auto& value : *windows) {
    auto w = read_window(value);
    if (!w) return Fail(w.error());
    // The set refuses a label it already holds. This keeps labels unique, so a lookup by label has
    // one possible answer.
    if (!labels.insert(w->label).second) return Fail("window " + w->label + " is declared twice");
    d.windows.push_back(std::move(*w));
  }
  return d;
}

}  // namespace kelvane

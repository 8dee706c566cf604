/*
 * Builds the JSON text of a report from a branch, its files and, where given, commits and changed
 * lines. Optional members are left out rather than written empty.
 */
#include "wire/report.h"

#include <nlohmann/json.hpp>

namespace kelvane {

std::string report_body(std::string_view branch, const std::vector<std::string>& files,
                        std::string_view repo, std::string_view user,
                        const std::vector<std::string>& committed, const ChangedLines* lines,
                        std::string_view head) {
  // nlohmann::json keeps object keys sorted, which is the order the body needs.
  nlohmann::json body = nlohmann::json::object();
  body["branch"] = branch;
  if (!committed.empty()) body["committed"] = committed;
  body["files"] = files;
  // `head` goes out only together with committed files; without them it is dropped.
  if (!committed.empty() && !head.empty()) body["head"] = head;
  if (lines != nullptr && !lines->empty()) {
    nlohmann::json by_path = nlohmann::json::object();
    for (const auto& [path, changed] : *lines) {
      nlohmann::json ranges = nlohmann::json::array();
      // Each range becomes a two-number array, the form read_line_entry accepts.
      for (const auto& r : changed.ranges) ranges.push_back({r.start, r.end});
      nlohmann::json entry = {{"base", changed.base}, {"ranges", std::move(ranges)}};
      if (!changed.result.empty()) entry["result"] = changed.result;
      by_path[path] = std::move(entry);
    }
    body["lines"] = std::move(by_path);
  }
  // The paths are the names' own bytes, not git's quoted form.
  body["pathForm"] = "raw";
  body["repo"] = repo;
  body["user"] = user;
  // Compact output. Raw path bytes may not be UTF-8; `replace` writes U+FFFD for them where the
  // default would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane

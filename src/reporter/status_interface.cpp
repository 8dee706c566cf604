/*
 * Builds the status as one JSON object for other programs to read. Light and reason are written at
 * the top and again in the single project entry, which flattens the overlap list into one entry
 * per path and teammate. `ordered_json` keeps keys in the order they are assigned, so moving a
 * statement moves its key in the output.
 */
#include "reporter/status_interface.h"

#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

nlohmann::ordered_json verdict_of(const Teammate& teammate) {
  switch (teammate.lines) {
    case LineMatch::clash:
      return "conflict likely";
    case LineMatch::apart:
      return "other lines";
    case LineMatch::same:
      return "same change";
    case LineMatch::unknown:
      break;
  }
  return nullptr;
}

}  // namespace

std::string status_interface_json(const StatusLight& status, std::string_view headline,
                                  std::string_view reason, const StatusProject& project,
                                  const std::vector<OverlapPath>& overlap) {
  using json = nlohmann::ordered_json;
  const bool grey = status.light == Light::offline;
  json out;
  out["schema"] = kStatusSchema;
  out["light"] = light_name(status.light);
  out["count"] = status.count;
  if (grey) out["reason"] = reason;
  out["headline"] = headline;
  json projects = json::array();
  if (!project.path.empty()) {
    json p;
    p["path"] = project.path;
    p["repo"] = project.repo;
    p["light"] = light_name(status.light);
    if (grey) p["reason"] = reason;
    json overlaps = json::array();
    for (const auto& o : overlap) {
      for (const auto& t : o.teammates) {
        json entry;
        entry["path"] = o.path;
        entry["user"] = t.user;
        entry["branch"] = t.branch;
        entry["committed"] = t.committed;
        entry["away"] = t.away;
        entry["verdict"] = verdict_of(t);
        if (t.lines == LineMatch::clash) {
          entry["ranges"] = json::array({json::array({t.clash_span.start, t.clash_span.end})});
        }
        overlaps.push_back(std::move(entry));
      }
    }
    p["overlaps"] = std::move(overlaps);
    projects.push_back(std::move(p));
  }
  out["projects"] = std::move(projects);
  // With `replace`, bytes that are not valid UTF-8, say in a path, become U+FFFD; the default
  // handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane

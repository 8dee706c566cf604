#include "reporter/overlap_alerts.h"

#include <cstddef>

namespace kelvane {
namespace {

// Room for the path in a notification's one-line summary.
constexpr std::size_t kNoticePathChars = 120;

}  // namespace

std::string overlap_notice(const std::vector<const OverlapPath*>& fresh) {
  const OverlapPath& first = *fresh.front();
  const auto& who = first.teammates;
  std::string names;
  if (who.empty()) {
    names = "someone";
  } else if (who.size() == 1) {
    names = who[0].user;
  } else if (who.size() == 2) {
    names = who[0].user + " and " + who[1].user;
  } else {
    names = who[0].user + " and " + std::to_string(who.size() - 1) + " others";
  }
  std::string text = names + (who.size() > 1 ? " are" : " is") + " also changing " +
                     display_text(first.path, kNoticePathChars);
  // What the first teammate's lines say of the first path.
  if (!who.empty() && who[0].lines == LineMatch::clash) {
    text += " (" + lines_text(who[0].clash_span) + ", conflict likely)";
  } else if (!who.empty() && who[0].lines == LineMatch::apart) {
    text += " (other lines)";
  }
  const std::size_t others = fresh.size() - 1;
  if (others == 1) text += " and 1 more file";
  if (others > 1) text += " and " + std::to_string(others) + " more files";
  return text;
}

std::optional<std::string> OverlapAlerts::next(const StatusLight& status,
                                               const std::vector<OverlapPath>& overlap,
                                               bool wanted) {
  if (status.light == Light::offline) return std::nullopt;
  if (status.light != Light::red) {
    red_ = false;
    known_.clear();
    return std::nullopt;
  }
  std::vector<const OverlapPath*> fresh;
  for (const auto& o : overlap) {
    if (!red_ || !known_.contains(o.path)) fresh.push_back(&o);
  }
  red_ = true;
  known_.clear();
  for (const auto& o : overlap) known_.insert(o.path);
  if (!wanted || fresh.empty()) return std::nullopt;
  return overlap_notice(fresh);
}

}  // namespace kelvane

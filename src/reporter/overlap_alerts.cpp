/*
 * Decides when a red light deserves a notification and words it. OverlapAlerts::next compares the
 * overlap with what it remembered from the last red light, in known_ and red_, then replaces that
 * memory before it returns. Newly overlapping paths go to overlap_notice; a known path where a
 * teammate's lines begin to clash goes to meet_notice.
 */
#include "reporter/overlap_alerts.h"

#include <cstddef>

namespace kelvane {
namespace {

// Room for the path in a notification's one-line summary.
constexpr std::size_t kNoticePathChars = 120;

}  // namespace

// `fresh` must not be empty: front() is taken unchecked, and next calls this only after testing.
// Names come from the first path alone; three teammates there give "Ada and 2 others are".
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
  } else if (!who.empty() && who[0].lines == LineMatch::same) {
    text += " (same change)";
  }
  const std::size_t others = fresh.size() - 1;
  if (others == 1) text += " and 1 more file";
  if (others > 1) text += " and " + std::to_string(others) + " more files";
  return text;
}

std::string meet_notice(const OverlapPath& path, const Teammate& teammate) {
  return teammate.user + "'s changes now meet yours in " +
         display_text(path.path, kNoticePathChars) + ", " + lines_text(teammate.clash_span);
}

std::optional<std::string> OverlapAlerts::next(const StatusLight& status,
                                               const std::vector<OverlapPath>& overlap,
                                               bool wanted) {
  // Offline leaves the memory alone, so overlaps already known are not announced again when red
  // returns.
  if (status.light == Light::offline) return std::nullopt;
  if (status.light != Light::red) {
    red_ = false;
    known_.clear();
    return std::nullopt;
  }
  std::vector<const OverlapPath*> fresh;
  std::optional<std::string> met;
  for (const auto& o : overlap) {
    const auto before = known_.find(o.path);
    if (!red_ || before == known_.end()) {
      fresh.push_back(&o);
      continue;
    }
    for (const auto& t : o.teammates) {
      if (met || t.lines != LineMatch::clash) continue;
      const auto was = before->second.find(t.user);
      // A move from unknown to clash is not told, as nothing shows the lines were apart before.
      if (was != before->second.end() &&
          (was->second == LineMatch::apart || was->second == LineMatch::same)) {
        met = meet_notice(o, t);
      }
    }
  }
  red_ = true;
  known_.clear();
  for (const auto& o : overlap) {
    auto& by_user = known_[o.path];
    for (const auto& t : o.teammates) by_user[t.user] = t.lines;
  }
  // Checked after the memory is updated, so what came up while notices were unwanted is not
  // announced later.
  if (!wanted) return std::nullopt;
  if (!fresh.empty()) return overlap_notice(fresh);
  return met;
}

}  // namespace kelvane

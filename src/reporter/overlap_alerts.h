// When to tell the user, with a desktop notification, that a teammate is changing the same
// paths: once when the light turns red, and again only when a path joins the overlap.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "reporter/overlap.h"

namespace kelvane {

// "Marno is also changing README.md", "Marno and Ada are also changing README.md and 2 more
// files": names the teammates of the first of `fresh` and counts the others. `fresh` must
// not be empty.
std::string overlap_notice(const std::vector<const OverlapPath*>& fresh);

// "Bo's changes now meet yours in README.md, lines 40–58".
std::string meet_notice(const OverlapPath& path, const Teammate& teammate);

class OverlapAlerts {
 public:
  // Fed every published status with its overlap, in order. Returns the text of the
  // notification to show now, if one is due:
  //  - the light turns red: one notification for the whole overlap;
  //  - it stays red and paths join the overlap: one for the paths that joined;
  //  - it stays red and a teammate's changes of a path, known to be on other lines or the
  //    same change, now meet the user's: one saying so;
  //  - it stays red with the same paths, or fewer: none;
  //  - `wanted` false: none, but the overlap is still remembered, so turning
  //    notifications on later does not announce an overlap the user has already seen.
  // "offline" says nothing about the overlap and changes nothing; "green" and "yellow"
  // end it, so the next red notifies again.
  std::optional<std::string> next(const StatusLight& status,
                                  const std::vector<OverlapPath>& overlap, bool wanted);

 private:
  bool red_ = false;
  // The paths of the last red overlap, with how each teammate's lines met the user's.
  std::map<std::string, std::map<std::string, LineMatch>> known_;
};

}  // namespace kelvane

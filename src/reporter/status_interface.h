// The status as data, for editor plug-ins, prompts and hooks: what the tray's tooltip and
// menu show, as one JSON object that the application offers on the session bus and
// `kelvane-cli status` prints. Documented in the README ("The status interface").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "reporter/overlap.h"

namespace kelvane {

inline constexpr int kStatusSchema = 1;

// The project a status is about; both empty when none is set up.
struct StatusProject {
  std::string path;  // the working copy's folder
  std::string repo;  // its identity on the board
};

// {"schema":1,"light":...,"count":N,"reason":... (grey only),"headline":...,
//  "projects":[{"path","repo","light","reason" (grey only),"overlaps":[{"path","user",
//  "branch","committed","away","verdict","ranges"}]}]}: one overlap entry per overlapping
// path and teammate, in the menu's order. "verdict" is "conflict likely", "other lines" or
// "same change", null where files are compared whole; "ranges" ([[first, past last]], the
// teammate's clashing lines) only with "conflict likely". No project entry when none is
// set up.
std::string status_interface_json(const StatusLight& status, std::string_view headline,
                                  std::string_view reason, const StatusProject& project,
                                  const std::vector<OverlapPath>& overlap);

}  // namespace kelvane

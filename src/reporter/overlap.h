// Who is changing which of the user's paths, read from the board's radar reply, and the
// short texts that show it: the tray tooltip's body and the menu's detail lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_state.h"
#include "base/text.h"

namespace kelvane {

// An active teammate as the radar reply names them. Texts from the reply are cleaned for
// display (display_text in base/text.h): control characters become spaces, bidirectional
// formatting characters are left out and long texts are cut with "…".
struct Teammate {
  std::string user;    // "someone" when the reply names nobody
  std::string branch;  // may be empty

  bool operator==(const Teammate&) const = default;
};

// One of the user's changed paths that active teammates report as well.
struct OverlapPath {
  std::string path;                 // exactly as the user's list holds it
  std::vector<Teammate> teammates;  // in the reply's order, each once

  bool operator==(const OverlapPath&) const = default;
};

// At most this many paths (or names) are listed; the rest are counted in "and N more".
inline constexpr std::size_t kDetailLines = 8;

// The active teammates in the reply's order; empty when "peers" is not an array.
std::vector<Teammate> active_teammate_list(const nlohmann::json& peers);

// The user's paths that active teammates report too, in the user's order, each with the
// teammates reporting it. Paths are compared byte for byte, as the light compares them.
std::vector<OverlapPath> overlapping_paths(const std::vector<std::string>& mine,
                                           const nlohmann::json& peers);

// "Marno (main)", or "Marno" without a branch.
std::string teammate_label(const Teammate& teammate);

// "README.md — Marno (main), Ada (dev)"
std::string overlap_line(const OverlapPath& overlap);

// What the tray shows beside the light.
struct StatusDetails {
  // The tooltip's body, one entry per line: for "red" the overlapping paths with their
  // teammates, for "yellow" the active teammates' names, else nothing.
  std::vector<std::string> lines;
  // The menu's detail lines: the overlap lines while the light is red, else none.
  std::vector<std::string> menu_lines;

  std::string body() const;  // `lines` joined by line feeds

  bool operator==(const StatusDetails&) const = default;
};

StatusDetails details_for(const StatusLight& status, const std::vector<OverlapPath>& overlap,
                          const std::vector<Teammate>& active);

}  // namespace kelvane

// Who is changing which of the user's paths, read from the board's radar reply, and the
// short texts that show it: the tray tooltip's body and the menu's detail lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_state.h"
#include "base/text.h"
#include "repository/line_ranges.h"
#include "wire/lines.h"

namespace kelvane {

// The user's changed lines, and whether a shared file changed on other lines only turns the
// light yellow instead of red.
struct LineChoice {
  const ChangedLines* mine = nullptr;
  bool red_for_lines_only = false;
};

// A teammate's lines of one file (their entry under the radar reply's "lines") against the
// user's: unknown when either side has none, a malformed entry, or another base. With
// `clash`, `span` is the stretch of the teammate's clashing ranges.
LineMatch match_lines(const FileLines& mine, const nlohmann::json& theirs, LineRange* span);

// An active teammate as the radar reply names them. Texts from the reply are cleaned for
// display (display_text in base/text.h): control characters become spaces, bidirectional
// formatting characters are left out and long texts are cut with "…".
struct Teammate {
  std::string user;    // "someone" when the reply names nobody
  std::string branch;  // may be empty
  // Their kelvane has not asked the board for a while; their changes still stand.
  bool away = false;
  std::int64_t seen_at = 0;  // when they were last active (seconds since the epoch), if told
  // In an overlap: the path is changed only in their commits not pushed yet.
  bool committed = false;
  // In an overlap: how their changed lines meet the user's, and where they clash.
  LineMatch lines = LineMatch::unknown;
  LineRange clash_span{};

  bool operator==(const Teammate&) const = default;
};

// One of the user's changed paths that active teammates report as well.
struct OverlapPath {
  std::string path;                 // exactly as the user's list holds it
  std::vector<Teammate> teammates;  // in the reply's order, each once

  bool operator==(const OverlapPath&) const = default;
};

// Which of the user's paths an entry of a teammate's list overlaps: the same path, a
// folder entry (ending in "/") holding it, or a path inside one of the user's folder
// entries. Paths are compared byte for byte.
class PathMatcher {
 public:
  explicit PathMatcher(const std::vector<std::string>& mine);
  // Calls `fn` with the index (into the list given) of every path `entry` overlaps, each
  // distinct path once.
  template <class Fn>
  void for_each_match(std::string_view entry, Fn&& fn) const;
  bool matches(std::string_view entry) const;

 private:
  void collect(std::string_view entry, std::vector<std::size_t>& out) const;

  std::unordered_map<std::string_view, std::size_t> exact_;
  std::unordered_map<std::string_view, std::size_t> folders_;
  std::vector<std::pair<std::string_view, std::size_t>> sorted_;
  bool has_folders_ = false;
};

template <class Fn>
void PathMatcher::for_each_match(std::string_view entry, Fn&& fn) const {
  std::vector<std::size_t> found;
  collect(entry, found);
  for (std::size_t i : found) fn(i);
}

// At most this many paths (or names) are listed; the rest are counted in "and N more".
inline constexpr std::size_t kDetailLines = 8;

// The active teammates in the reply's order; empty when "peers" is not an array.
std::vector<Teammate> active_teammate_list(const nlohmann::json& peers);

// The user's paths that active teammates report too, in the user's order, each with the
// teammates reporting it. Paths are compared byte for byte, as the light compares them.
// With the user's changed lines, each teammate of a path says how their lines meet them.
std::vector<OverlapPath> overlapping_paths(const std::vector<std::string>& mine,
                                           const nlohmann::json& peers,
                                           const ChangedLines* my_lines = nullptr);

// The shared paths the board left out of its reply (each peer's "more"), in all.
std::uint64_t unlisted_paths(const nlohmann::json& peers);

// "Marno (main)", or "Marno" without a branch; marked "committed" for a path changed only
// in unpushed commits and "away since 17:40" for a teammate whose kelvane stopped asking.
// `now` (seconds since the epoch) decides whether the day is shown too.
std::string teammate_label(const Teammate& teammate, std::int64_t now = 0);

// "README.md — Marno (main), Ada (dev)"; where the lines are known, "README.md — Bo,
// lines 40–58 (conflict likely); Ada, other lines".
std::string overlap_line(const OverlapPath& overlap);

// "lines 40–58", or "line 40" for one line or an insertion there.
std::string lines_text(const LineRange& span);

// ", lines 40–58 (conflict likely)", ", same change", ", other lines", or nothing when not
// known.
std::string line_note(const Teammate& teammate);

// What the tray shows beside the light.
struct StatusDetails {
  // The tooltip's body, one entry per line: for "red" the overlapping paths with their
  // teammates, for "yellow" the active teammates' names, else nothing.
  std::vector<std::string> lines;
  // The menu's detail lines: the overlap lines while the light is red, why after a sign-out
  // (see radar_view), else none.
  std::vector<std::string> menu_lines;

  std::string body() const;  // `lines` joined by line feeds

  bool operator==(const StatusDetails&) const = default;
};

// `unlisted`: shared paths the board left out of its reply, counted in "and N more".
StatusDetails details_for(const StatusLight& status, const std::vector<OverlapPath>& overlap,
                          const std::vector<Teammate>& active, std::uint64_t unlisted = 0);

}  // namespace kelvane

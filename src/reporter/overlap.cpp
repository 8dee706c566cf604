/*
 * Matches the paths and lines in a radar reply's peers against the user's own changes and words
 * the result for the tray. overlapping_paths builds a PathMatcher over the user's list, runs each
 * peer's "files" through it and, where both sides have lines for the same file, lets match_lines
 * judge them. details_for then picks by the light's colour between that list with the unlisted
 * count and the active teammates' names. The reply's JSON types are tested on the way, so a
 * malformed member is skipped or gets a default.
 */
#include "reporter/overlap.h"

#include "base/json_fields.h"
#include "base/text.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace kelvane {
namespace {

// Room for a name, a branch and a path on one line of a tooltip or a menu.
constexpr std::size_t kNameChars = 48;
constexpr std::size_t kBranchChars = 48;
constexpr std::size_t kPathChars = 120;
// Names on one overlap line before the rest are counted.
constexpr std::size_t kNamesPerPath = 4;
// More left-out paths than one peer could have reported to any board.
constexpr std::int64_t kMaxUnlisted = std::int64_t{1} << 40;

// A missing member, one json_field rejects and a peer that is no object all give an empty string,
// so callers need a single test for "not told".
std::string text_member(const nlohmann::json& peer, const char* key) {
  if (!peer.is_object()) return {};
  auto text = json_field<std::string>(peer, key, Need::optional);
  return text && *text ? std::move(**text) : std::string();
}

Teammate teammate_of(const nlohmann::json& peer) {
  Teammate t;
  t.user = display_text(text_member(peer, "user"), kNameChars);
  // Tested after cleaning, because display_text turns control characters into spaces: a name made
  // only of them would otherwise show as a blank.
  if (t.user.find_first_not_of(' ') == std::string::npos) t.user = "someone";
  t.branch = display_text(text_member(peer, "branch"), kBranchChars);
  if (t.branch.find_first_not_of(' ') == std::string::npos) t.branch.clear();
  if (peer.is_object()) {
    const auto away = peer.find("away");
    t.away = away != peer.end() && away->is_boolean() && away->get<bool>();
    const auto seen = peer.find("seenAt");
    if (seen != peer.end() && seen->is_number_integer() && seen->get<std::int64_t>() > 0) {
      t.seen_at = seen->get<std::int64_t>();
    }
  }
  return t;
}

std::string more(std::size_t n) {
  return "and " + group_thousands(n) + " more";
}

}  // namespace

LineMatch match_lines(const FileLines& mine, const nlohmann::json& theirs, LineRange* span) {
  const auto entry = read_line_entry(theirs);
  if (!entry) return LineMatch::unknown;
  return match_lines(mine, *entry, span);
}

// The maps and the sorted list hold views into `mine`, not copies, so the vector and its strings
// must outlive the matcher unchanged.
PathMatcher::PathMatcher(const std::vector<std::string>& mine) {
  exact_.reserve(mine.size());
  sorted_.reserve(mine.size());
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const std::string_view path = mine[i];
    // A repeated path keeps the index of its first occurrence and gets no second place in sorted_
    // or folders_.
    if (!exact_.emplace(path, i).second) continue;
    sorted_.emplace_back(path, i);
    if (path.ends_with('/')) {
      folders_.emplace(path, i);
      has_folders_ = true;
    }
  }
  std::sort(sorted_.begin(), sorted_.end());
}

void PathMatcher::collect(std::string_view entry, std::vector<std::size_t>& out) const {
  if (entry.empty()) return;
  if (const auto it = exact_.find(entry); it != exact_.end()) out.push_back(it->second);
  // One of the user's folders holds the entry.
  if (has_folders_) {
    // Tries each parent folder of the entry, slash included, as the folder keys end in one:
    // "src/lib/a.cpp" looks up "src/" and then "src/lib/". A slash that ends the entry is left
    // out, since the exact lookup has covered the entry itself.
    for (std::size_t slash = entry.find('/');
         slash != std::string_view::npos && slash + 1 < entry.size();
         slash = entry.find('/', slash + 1)) {
      if (const auto it = folders_.find(entry.substr(0, slash + 1)); it != folders_.end()) {
        out.push_back(it->second);
      }
    }
  }
  // The entry is a folder holding some of the user's paths.
  if (entry.ends_with('/')) {
    // In sorted order, everything starting with the entry stands together right after it. SIZE_MAX
    // as the index puts the search past the entry's own pair, so for "src/" the walk begins at the
    // first path inside it, such as "src/a.cpp", and stops at the first without the prefix.
    auto it = std::upper_bound(sorted_.begin(), sorted_.end(),
                               std::pair<std::string_view, std::size_t>{entry, SIZE_MAX});
    for (; it != sorted_.end() && it->first.starts_with(entry); ++it) {
      // A folder of the user's inside the entry was found by the exact or folder test
      // only when equal; the ones strictly inside are found here.
      out.push_back(it->second);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool PathMatcher::matches(std::string_view entry) const {
  std::vector<std::size_t> found;
  collect(entry, found);
  return !found.empty();
}

std::vector<Teammate> active_teammate_list(const nlohmann::json& peers) {
  std::vector<Teammate> list;
  if (!peers.is_array()) return list;
  list.reserve(peers.size());
  for (const auto& peer : peers) list.push_back(teammate_of(peer));
  return list;
}

std::vector<OverlapPath> overlapping_paths(const std::vector<std::string>& mine,
                                           const nlohmann::json& peers,
                                           const ChangedLines* my_lines) {
  std::vector<OverlapPath> out;
  if (!peers.is_array() || mine.empty()) return out;

  // One entry per distinct path of the user's list, in its order.
  const PathMatcher matcher(mine);
  // Maps an index into `mine` to its place in `out`, so repeats share one entry: for a, b, a the
  // slots are 0, 1, 0 and `out` holds a and b.
  std::vector<std::size_t> slot(mine.size(), SIZE_MAX);
  {
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      auto [it, added] = index.emplace(mine[i], out.size());
      if (added) out.push_back(OverlapPath{mine[i], {}});
      slot[i] = it->second;
    }
  }
  // For each place in `out`, the number of the last peer added there; SIZE_MAX means none yet.
  // Peers are handled one after another, so this one number is enough to spot a repeat.
  std::vector<std::size_t> last_peer(out.size(), SIZE_MAX);
  std::size_t peer_no = 0;
  for (const auto& peer : peers) {
    const std::size_t this_peer = peer_no++;
    if (!peer.is_object()) continue;
    const auto files = peer.find("files");
    if (files == peer.end() || !files->is_array()) continue;
    std::unordered_map<std::string_view, bool> committed;
    if (const auto c = peer.find("committed"); c != peer.end() && c->is_array()) {
      for (const auto& entry : *c) {
        if (entry.is_string()) committed.emplace(entry.get_ref<const std::string&>(), true);
      }
    }
    const auto lines = peer.find("lines");
    const bool has_lines = my_lines != nullptr && !my_lines->empty() && lines != peer.end() &&
                           lines->is_object() && !lines->empty();
    std::optional<Teammate> who;  // made on the first overlapping entry
    for (const auto& entry : *files) {
      if (!entry.is_string()) continue;
      const std::string& text = entry.get_ref<const std::string&>();
      matcher.for_each_match(text, [&](std::size_t i) {
        const std::size_t at = slot[i];
        if (last_peer[at] == this_peer) return;  // a teammate listing a path twice is named once
        last_peer[at] = this_peer;
        if (!who) who = teammate_of(peer);
        Teammate t = *who;
        // Looked up by the teammate's entry, not the user's path, so a committed folder entry
        // marks the paths it adds here. `t` is a copy: this and the line result stay with one path
        // while `who` is reused.
        t.committed = committed.contains(text);
        // Lines are compared for the same file only, never through a folder entry.
        if (has_lines && text == mine[i]) {
          const auto own = my_lines->find(text);
          const auto theirs = lines->find(text);
          if (own != my_lines->end() && theirs != lines->end()) {
            t.lines = match_lines(own->second, *theirs, &t.clash_span);
          }
        }
        out[at].teammates.push_back(std::move(t));
      });
    }
  }
  // Left until all peers are done, because slot and last_peer hold positions in `out` that erasing
  // would shift.
  std::erase_if(out, [](const OverlapPath& o) { return o.teammates.empty(); });
  return out;
}

std::uint64_t unlisted_paths(const nlohmann::json& peers) {
  std::uint64_t total = 0;
  if (!peers.is_array()) return total;
  for (const auto& peer : peers) {
    if (!peer.is_object()) continue;
    const auto more = peer.find("more");
    if (more == peer.end() || !more->is_number_integer()) continue;
    // A count the board cannot have meant (negative, or past any report) is ignored.
    const auto n = more->get<std::int64_t>();
    // An unsigned count too large for int64 comes out of get as negative and is dropped here too.
    // With at most 2^40 from each peer, the sum could overflow only with more than 16 million
    // peers.
    if (n > 0 && n <= kMaxUnlisted) total += static_cast<std::uint64_t>(n);
  }
  return total;
}

std::string teammate_label(const Teammate& teammate, std::int64_t now) {
  std::vector<std::string> notes;
  if (!teammate.branch.empty()) notes.push_back(teammate.branch);
  if (teammate.committed) notes.emplace_back("committed");
  if (teammate.away) {
    std::string away = "away";
    if (teammate.seen_at > 0) {
      const auto seen = static_cast<std::time_t>(teammate.seen_at);
      std::tm local{};
      std::tm today{};
      const std::time_t current = now > 0 ? static_cast<std::time_t>(now) : std::time(nullptr);
      if (::localtime_r(&seen, &local) != nullptr && ::localtime_r(&current, &today) != nullptr) {
        char text[32];
        // The year is compared too, since the day number alone repeats each year. Times are local;
        // a teammate seen on another day gets the weekday, as in "away since Mon 17:40", and if
        // conversion or formatting fails the note stays plain "away".
        const bool same_day = local.tm_yday == today.tm_yday && local.tm_year == today.tm_year;
        if (std::strftime(text, sizeof text, same_day ? "%H:%M" : "%a %H:%M", &local) > 0) {
          away += " since ";
          away += text;
        }
      }
    }
    notes.push_back(std::move(away));
  }
  if (notes.empty()) return teammate.user;
  std::string label = teammate.user + " (";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) label += ", ";
    label += notes[i];
  }
  return label + ")";
}

std::string lines_text(const LineRange& span) {
  // The end is exclusive: a span from 40 to 42 covers two lines and says "lines", while 40 to 41,
  // or 40 to 40 for an insertion, says "line".
  return (span.end > span.start + 1 ? "lines " : "line ") + range_text(span);
}

std::string line_note(const Teammate& teammate) {
  switch (teammate.lines) {
    case LineMatch::clash:
      return ", " + lines_text(teammate.clash_span) + " (conflict likely)";
    case LineMatch::same:
      return ", same change";
    case LineMatch::apart:
      return ", other lines";
    case LineMatch::unknown:
      break;
  }
  return {};
}

std::string overlap_line(const OverlapPath& overlap) {
  std::string line = display_text(overlap.path, kPathChars) + " \u2014 ";
  const std::size_t shown = std::min(overlap.teammates.size(), kNamesPerPath);
  // A note holds a comma of its own: names are then set apart by semicolons.
  const bool noted = std::any_of(overlap.teammates.begin(), overlap.teammates.end(),
                                 [](const Teammate& t) { return t.lines != LineMatch::unknown; });
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += noted ? "; " : ", ";
    line += teammate_label(overlap.teammates[i]);
    line += line_note(overlap.teammates[i]);
  }
  if (overlap.teammates.size() > shown) line += " " + more(overlap.teammates.size() - shown);
  return line;
}

std::string StatusDetails::body() const {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

StatusDetails details_for(const StatusLight& status, const std::vector<OverlapPath>& overlap,
                          const std::vector<Teammate>& active, std::uint64_t unlisted) {
  StatusDetails details;
  if (status.light == Light::red) {
    const std::size_t shown = std::min(overlap.size(), kDetailLines);
    for (std::size_t i = 0; i < shown; ++i) details.lines.push_back(overlap_line(overlap[i]));
    // Paths the board left out of its reply are not known by name: counted with the rest.
    const std::uint64_t rest = overlap.size() - shown + unlisted;
    // With 10 overlapping paths and 3 unlisted, 8 are shown and 5 are counted, giving "and 5
    // more". With none known by name the count stands alone, as in "3 shared path(s)".
    if (rest > 0) {
      details.lines.push_back(shown > 0 ? more(rest) : group_thousands(rest) + " shared path(s)");
    }
    details.menu_lines = details.lines;
  } else if (status.light == Light::yellow && !active.empty()) {
    std::string names;
    const std::size_t shown = std::min(active.size(), kDetailLines);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) names += ", ";
      names += teammate_label(active[i]);
    }
    if (active.size() > shown) names += " " + more(active.size() - shown);
    // Names share one line under yellow, and menu_lines stays empty; with neither red nor yellow
    // both lists do.
    details.lines.push_back(std::move(names));
  }
  return details;
}

}  // namespace kelvane

#include "reporter/overlap.h"

#include <algorithm>
#include <cstdint>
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

const char* const kEllipsis = "\u2026";

// Length of the UTF-8 sequence that starts with `lead`; 1 for a byte that cannot start one
// (the reply's parser has checked the encoding, so this only keeps a bad text bounded).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string text_member(const nlohmann::json& peer, const char* key) {
  if (!peer.is_object()) return {};
  const auto it = peer.find(key);
  if (it == peer.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Teammate teammate_of(const nlohmann::json& peer) {
  Teammate t;
  t.user = display_text(text_member(peer, "user"), kNameChars);
  if (t.user.find_first_not_of(' ') == std::string::npos) t.user = "someone";
  t.branch = display_text(text_member(peer, "branch"), kBranchChars);
  if (t.branch.find_first_not_of(' ') == std::string::npos) t.branch.clear();
  return t;
}

std::string more(std::size_t n) {
  return "and " + std::to_string(n) + " more";
}

}  // namespace

std::string display_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == max_chars) {
      // Cut one character earlier so that the ellipsis keeps within the limit.
      while (!out.empty()) {
        const auto last = static_cast<unsigned char>(out.back());
        out.pop_back();
        if ((last & 0xC0) != 0x80) break;
      }
      out += kEllipsis;
      return out;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = std::min(sequence_length(lead), text.size() - i);
    const std::string_view piece = text.substr(i, len);
    // C0 controls, DEL and the C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F).
    const bool control = lead < 0x20 || lead == 0x7F ||
                         (len == 2 && lead == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0);
    if (control) {
      out += ' ';
    } else {
      out.append(piece);
    }
    ++chars;
    i += len;
  }
  return out;
}

std::vector<Teammate> active_teammate_list(const nlohmann::json& peers) {
  std::vector<Teammate> list;
  if (!peers.is_array()) return list;
  list.reserve(peers.size());
  for (const auto& peer : peers) list.push_back(teammate_of(peer));
  return list;
}

std::vector<OverlapPath> overlapping_paths(const std::vector<std::string>& mine,
                                           const nlohmann::json& peers) {
  std::vector<OverlapPath> out;
  if (!peers.is_array() || mine.empty()) return out;

  // One entry per distinct path of the user's list, in its order.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& path : mine) {
    if (index.emplace(path, out.size()).second) out.push_back(OverlapPath{path, {}});
  }
  std::vector<std::size_t> last_peer(out.size(), SIZE_MAX);
  std::size_t peer_no = 0;
  for (const auto& peer : peers) {
    const std::size_t this_peer = peer_no++;
    if (!peer.is_object()) continue;
    const auto files = peer.find("files");
    if (files == peer.end() || !files->is_array()) continue;
    std::optional<Teammate> who;  // made on the first overlapping entry
    for (const auto& entry : *files) {
      if (!entry.is_string()) continue;
      const auto it = index.find(entry.get_ref<const std::string&>());
      if (it == index.end() || last_peer[it->second] == this_peer) continue;
      last_peer[it->second] = this_peer;  // a teammate listing a path twice is named once
      if (!who) who = teammate_of(peer);
      out[it->second].teammates.push_back(*who);
    }
  }
  std::erase_if(out, [](const OverlapPath& o) { return o.teammates.empty(); });
  return out;
}

std::string teammate_label(const Teammate& teammate) {
  if (teammate.branch.empty()) return teammate.user;
  return teammate.user + " (" + teammate.branch + ")";
}

std::string overlap_line(const OverlapPath& overlap) {
  std::string line = display_text(overlap.path, kPathChars) + " \u2014 ";
  const std::size_t shown = std::min(overlap.teammates.size(), kNamesPerPath);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += ", ";
    line += teammate_label(overlap.teammates[i]);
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
                          const std::vector<Teammate>& active) {
  StatusDetails details;
  if (status.light == Light::red) {
    const std::size_t shown = std::min(overlap.size(), kDetailLines);
    for (std::size_t i = 0; i < shown; ++i) details.lines.push_back(overlap_line(overlap[i]));
    if (overlap.size() > shown) details.lines.push_back(more(overlap.size() - shown));
    details.menu_lines = details.lines;
  } else if (status.light == Light::yellow && !active.empty()) {
    std::string names;
    const std::size_t shown = std::min(active.size(), kDetailLines);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) names += ", ";
      names += teammate_label(active[i]);
    }
    if (active.size() > shown) names += " " + more(active.size() - shown);
    details.lines.push_back(std::move(names));
  }
  return details;
}

}  // namespace kelvane

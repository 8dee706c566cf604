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

/*
 * Turns a radar reply from the board into a light, tooltip, menu lines and tray texts, then stores
 * and shows the result. `radar_view` sorts out the replies that carry no light, strips merged work
 * from the peers in place, and only then derives light, tooltip, overlap and details from that
 * same trimmed array. `publish_status` builds one `StatusView` and the interface JSON from such a
 * result and updates the shared state before it calls the desktop. Between calls only a flag for
 * the desktop's last success or failure is kept here.
 */
#include "reporter/status.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "reporter/tray_images.h"

namespace kelvane {

// The first rule that applies wins: no peers is green, no changes of the user's own is yellow, any
// overlap is red, the rest is yellow. `count` changes meaning with the light: overlaps for red,
// teammates for yellow, 0 for green.
StatusLight compute_status(const std::vector<std::string>& mine, const nlohmann::json& peers,
                           const LineChoice& lines) {
  if (!peers.is_array() || peers.empty()) return {Light::green, 0};
  const auto teammates = static_cast<std::uint32_t>(
      std::min<std::size_t>(peers.size(), std::numeric_limits<std::uint32_t>::max()));
  if (mine.empty()) return {Light::yellow, teammates};

  const PathMatcher own(mine);
  std::uint64_t overlap = 0;
  for (const auto& peer : peers) {
    if (!peer.is_object()) continue;
    const auto files = peer.find("files");
    if (files == peer.end() || !files->is_array()) continue;
    const auto theirs = peer.find("lines");
    // Lines decide only if the setting is on and both sides have line data; otherwise a matching
    // path counts whole.
    const bool by_lines = lines.red_for_lines_only && lines.mine != nullptr &&
                          theirs != peer.end() && theirs->is_object();
    for (const auto& entry : *files) {
      if (!entry.is_string()) continue;
      const auto& path = entry.get_ref<const std::string&>();
      if (!own.matches(path)) continue;
      if (by_lines) {
        const auto mine_lines = lines.mine->find(path);
        const auto their_lines = theirs->find(path);
        if (mine_lines != lines.mine->end() && their_lines != theirs->end()) {
          const LineMatch match = match_lines(mine_lines->second, *their_lines, nullptr);
          // `clash` and `unknown` fall through and count, as does a path missing from either
          // side's lines, so a lack of knowledge leans to red. Three shared files judged clash,
          // apart and unknown give an overlap of 2.
          if (match == LineMatch::apart || match == LineMatch::same) {
            continue;  // the same file, other lines or the same change
          }
        }
      }
      // Counted per teammate and path: one file that two teammates also change adds 2.
      ++overlap;
    }
  }
  // Shared paths the board left out of its reply count as one file each.
  overlap += unlisted_paths(peers);
  if (overlap > 0) {
    return {Light::red, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            overlap, std::numeric_limits<std::uint32_t>::max()))};
  }
  return {Light::yellow, teammates};
}

std::string tooltip_for(Light light, std::uint32_t count, std::uint64_t active,
                        std::optional<std::uint64_t> member_count, std::uint64_t away) {
  if (light == Light::offline) return std::string(kUnreachableTooltip);
  if (!member_count) return "kelvane";
  if (*member_count <= 1) {
    return "kelvane \u00B7 just you here - invite a teammate to start comparing";
  }
  // A teammate whose kelvane stopped still has changes on the board, but is not active.
  away = std::min(away, active);
  // The user is a member but not a teammate, hence the minus one, which cannot wrap round because
  // counts of 0 and 1 have returned above: 2 active of 4 members reads "2/3 teammate(s) active".
  // With 3 active of whom 1 is away it reads "2 active, 1 away".
  const std::string teammates =
      away > 0 ? std::to_string(active - away) + " active, " + std::to_string(away) + " away"
               : std::to_string(active) + "/" + std::to_string(*member_count - 1) +
                     " teammate(s) active";
  if (light == Light::red) {
    return "kelvane \u00B7 \U0001F534 kelvane \u2014 don't touch \u00B7 " + std::to_string(count) +
           " file(s) \u00B7 " + teammates;
  }
  if (light == Light::yellow) return "kelvane \u00B7 \U0001F7E1 kelvane nearby \u00B7 " + teammates;
  return "kelvane \u00B7 \U0001F7E2 dry \u00B7 " + teammates;
}

std::string tray_title_for(const StatusLight& status) {
  std::string title;
  if (status.light == Light::red || status.light == Light::yellow) {
    title.push_back(' ');
    title += std::to_string(status.count);
  }
  return title;
}

std::string removed_tooltip(std::string_view repo) {
  const std::string shown = display_text(repo, kShownRepoChars);
  return "kelvane \u00B7 removed from " + (shown.empty() ? std::string("this project") : shown) +
         " - open Settings to join again";
}

void drop_merged_work(nlohmann::json& peers, const MergedCheck& merged) {
  if (!merged || !peers.is_array()) return;
  // A peer stays in the array even when all its files go, so it still counts as a teammate and can
  // hold the light at yellow.
  for (auto& peer : peers) {
    if (!peer.is_object()) continue;
    const auto head = peer.find("head");
    const auto committed = peer.find("committed");
    if (head == peer.end() || !head->is_string() || committed == peer.end() ||
        !committed->is_array() || committed->empty()) {
      continue;
    }
    if (!merged(head->get_ref<const std::string&>())) continue;
    // Gathered in a set first, so that `files` and `lines` lose the same paths: with `committed`
    // ["a"] and `files` ["a", "b"], only "b" stays. Emptying `committed` at the end makes a second
    // pass skip this peer.
    std::unordered_set<std::string> gone;
    for (const auto& c : *committed) {
      if (c.is_string()) gone.insert(c.get<std::string>());
    }
    if (const auto files = peer.find("files"); files != peer.end() && files->is_array()) {
      auto& list = *files;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const nlohmann::json& f) {
                                  return f.is_string() && gone.contains(f.get<std::string>());
                                }),
                 list.end());
    }
    if (const auto lines = peer.find("lines"); lines != peer.end() && lines->is_object()) {
      for (const auto& path : gone) lines->erase(path);
    }
    *committed = nlohmann::json::array();
  }
}

RadarView radar_view(const Result<BoardReply>& replied, const std::vector<std::string>& mine,
                     std::string_view url, std::string_view repo, const LineChoice& lines,
                     const MergedCheck& merged) {
  // No light: no details either, but for a refused token (below).
  const auto offline = [](std::string tooltip) {
    RadarView view;
    view.status = {Light::offline, 0};
    view.tooltip = std::move(tooltip);
    return view;
  };
  if (!replied) return offline(std::string(kUnreachableTooltip));
  const BoardReply& reply = *replied;
  if (reply.status == 401 || reply.status == 403) {
    // Signed out, and why, also in the menu: a state the user has to act on.
    const bool removed = removed_from_project(reply);
    RadarView view = offline(removed ? removed_tooltip(repo) : std::string(kSignedOutTooltip));
    view.status.signed_out = true;
    view.status.removed = removed;
    view.details.menu_lines = {view.tooltip};
    return view;
  }
  if (reply.status < 200 || reply.status > 299) {
    return offline("kelvane \u00B7 board server error (HTTP " + std::to_string(reply.status) + ")");
  }
  nlohmann::json body;
  // A body that fails to parse leaves `body` null, which the object test below answers in the same
  // way as JSON of the wrong shape.
  if (auto parsed = parse_json(reply.body)) body = std::move(*parsed);
  const auto peers = body.is_object() ? body.find("peers") : body.end();
  if (!body.is_object() || peers == body.end() || !peers->is_array()) {
    return offline("kelvane \u00B7 " + std::string(url) + " does not answer as a kelvane board");
  }
  // Must come before everything read from `peers` below: a merged path left in would still count
  // as overlap and could turn the light red.
  drop_merged_work(*peers, merged);
  RadarView view;
  if (const auto own = body.find("ownPaths"); own != body.end() && own->is_number_unsigned()) {
    view.own_paths = own->get<std::uint64_t>();
  }
  view.status = compute_status(mine, *peers, lines);
  view.tooltip = tooltip_for(view.status.light, view.status.count, active_teammates(*peers),
                             member_count_of(body), away_teammates(*peers));
  // This gets the user's lines but not `red_for_lines_only`, so the list of overlaps does not
  // depend on that setting; only the light does.
  view.overlap = overlapping_paths(mine, *peers, lines.mine);
  view.details =
      details_for(view.status, view.overlap, active_teammate_list(*peers), unlisted_paths(*peers));
  if (const auto version = body.find("version");
      version != body.end() && version->is_string() &&
      version->get_ref<const std::string&>().size() <= kMaxRadarVersion) {
    view.version = version->get<std::string>();
  }
  return view;
}

std::uint64_t active_teammates(const nlohmann::json& peers) {
  return peers.is_array() ? peers.size() : 0;
}

std::uint64_t away_teammates(const nlohmann::json& peers) {
  if (!peers.is_array()) return 0;
  return static_cast<std::uint64_t>(std::count_if(peers.begin(), peers.end(), [](const auto& p) {
    if (!p.is_object()) return false;
    const auto away = p.find("away");
    return away != p.end() && away->is_boolean() && away->template get<bool>();
  }));
}

std::optional<std::uint64_t> member_count_of(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("memberCount");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so this branch serves values built in
  // code from signed integers.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;  // fractions (even 3.0), negative numbers, other types
}

std::string_view grey_reason(std::string_view tooltip) {
  // The middle dot takes two bytes in UTF-8, so 11 bytes are removed. The result still points into
  // the caller's text and must not outlive it; a tooltip without this start comes back unchanged.
  constexpr std::string_view kProduct = "kelvane \u00B7 ";
  if (tooltip.starts_with(kProduct)) tooltip.remove_prefix(kProduct.size());
  return tooltip;
}

std::uint32_t tray_badge_for(const StatusLight& status) {
  return status.light == Light::red || status.light == Light::yellow ? status.count : 0;
}

StatusView status_view_for(const StatusLight& status, std::string_view tooltip,
                           const StatusDetails& details) {
  StatusView view;
  view.status = status;
  if (status.light == Light::offline) view.reason = std::string(grey_reason(tooltip));
  view.tray_image = tray_image_for(status.light);
  view.tray_image_width = kTrayImageSize;
  view.tray_image_height = kTrayImageSize;
  view.badge = tray_badge_for(status);
  view.title = tray_title_for(status);
  view.tooltip = std::string(tooltip);
  view.tooltip_body = details.body();
  view.menu_lines = details.menu_lines;
  return view;
}

void publish_status(AppState& state, Desktop& desktop, const StatusLight& status,
                    std::string_view tooltip, const StatusDetails& details,
                    const StatusProject& project, const std::vector<OverlapPath>& overlap) {
  StatusView view = status_view_for(status, tooltip, details);
  view.interface_json = status_interface_json(status, tooltip, view.reason, project, overlap);
  // Stored before the desktop is called, so that a failure there cannot leave the shared state
  // with the previous status.
  state.set_status(status, view.reason);
  // A desktop that cannot show it (or throws) is not the cycle's concern; the log has one
  // line when it starts failing and one when it shows again, not one for every cycle.
  static std::atomic<bool> failing = false;
  bool shown = false;
  try {
    shown = desktop.show_status(view);
  } catch (...) {
    shown = false;
  }
  // `exchange` hands back the previous state, so only a change is logged: failed, failed, shown
  // gives a line for the first and the third. The flag starts as false, so a first success logs
  // nothing, and it is shared by all calls in the process.
  if (failing.exchange(!shown) != !shown) {
    log_line("status", shown ? "the desktop shows the status again"
                             : "the desktop could not show the status");
  }
}

}  // namespace kelvane

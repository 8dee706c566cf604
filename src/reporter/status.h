// The status light: how it follows from the user's changed paths and the board's radar
// reply, its tray texts and image, and how one status is published.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_state.h"
#include "desktop.h"
#include "reporter/board_client.h"
#include "reporter/overlap.h"
#include "reporter/status_interface.h"
#include "status_view.h"

namespace kelvane {

// The tray icon that shows the status light (its id on the bus).
inline constexpr std::string_view kStatusTrayId = "main";

// Tooltips of the states in which the board shows no light.
inline constexpr std::string_view kUnreachableTooltip = "kelvane \u00B7 can't reach the server";
inline constexpr std::string_view kSignedOutTooltip =
    "kelvane \u00B7 signed out of this project - open Settings to join again";
inline constexpr std::string_view kNotSetUpTooltip =
    "kelvane \u00B7 not set up - open Settings to share or join a project";
// The tooltip when the project's owner removed the user: "kelvane · removed from REPO -
// open Settings to join again", REPO the repository's identity made fit for one line (at
// most kShownRepoChars characters), or "this project" when it is not known.
std::string removed_tooltip(std::string_view repo);
inline constexpr std::size_t kShownRepoChars = 80;

// Light and count from the user's changed paths and the value under "peers" of the radar
// reply (pass null when it is absent). With `lines.red_for_lines_only`, a shared file whose
// changes are known to be on other lines than the user's does not count.
StatusLight compute_status(const std::vector<std::string>& mine, const nlohmann::json& peers,
                           const LineChoice& lines = {});

// The tooltip for a light; `active` is the number of teammates with changes on the board,
// `away` how many of them are away (their kelvane stopped: "1 active, 1 away" then),
// `member_count` the project's member count when the reply held a usable one.
std::string tooltip_for(Light light, std::uint32_t count, std::uint64_t active,
                        std::optional<std::uint64_t> member_count, std::uint64_t away = 0);

// " N" for red and yellow, else empty (which removes the title).
std::string tray_title_for(const StatusLight& status);

// The number of active teammates: the length of "peers" when it is an array, else 0.
std::uint64_t active_teammates(const nlohmann::json& peers);
// The number of "peers" marked away.
std::uint64_t away_teammates(const nlohmann::json& peers);

// "memberCount" of a radar reply when it is a JSON integer that is not negative.
std::optional<std::uint64_t> member_count_of(const nlohmann::json& reply);

// The count drawn on the tray image: the title's count for "red" and "yellow", else 0.
std::uint32_t tray_badge_for(const StatusLight& status);

// What one radar reply shows: the light and its tooltip, the tooltip's body and the menu's
// detail lines, and the overlapping paths with who changes them.
struct RadarView {
  StatusLight status;
  std::string tooltip;
  StatusDetails details;
  std::vector<OverlapPath> overlap;
  // The reply's "version" (a board that has them can hold a radar question until its reply
  // differs); empty when the reply has none, or none of at most kMaxRadarVersion bytes.
  std::string version;
  // How many of the user's paths the board holds (the reply's "ownPaths"), when it says.
  std::optional<std::uint64_t> own_paths;
};
inline constexpr std::size_t kMaxRadarVersion = 256;

// Whether a teammate's commit (a radar peer's "head") is merged into the user's target:
// their committed paths are then merged work, no longer theirs alone.
using MergedCheck = std::function<bool(const std::string& commit)>;

// Leaves out of each peer the committed paths (under "committed", with their "files" entry
// and changed lines) of a "head" that `merged` says is merged.
void drop_merged_work(nlohmann::json& peers, const MergedCheck& merged);

// Reads a radar reply. Only a 2xx reply whose body is a JSON object with a "peers" array
// gives red, yellow or green; anything else is "offline" with a tooltip that says why:
// no reply at all, the token refused (401, 403: `signed_out`; also `removed` when the
// user was removed from the project `repo`, see removed_from_project), another status, or
// a body that is not a board's answer (`url`, the configured server URL, names the
// culprit). A refused token is the one grey light with details: the first menu line
// repeats the tooltip. `lines`: the user's changed lines, which say how each teammate's
// lines meet them. `merged`: which teammates' commits are merged (see drop_merged_work).
RadarView radar_view(const Result<BoardReply>& reply, const std::vector<std::string>& mine,
                     std::string_view url, std::string_view repo = {}, const LineChoice& lines = {},
                     const MergedCheck& merged = {});

// Why the light is grey, as the pages show it: `tooltip` without the product's name in
// front ("can't reach the server").
std::string_view grey_reason(std::string_view tooltip);

// What the desktop shows of a status with `tooltip` and `details`: the light's tray image
// with the count as its badge (red and yellow), the title, the tooltip with its body and
// the menu's lines, and, for a grey light, the reason the pages show (from the tooltip).
StatusView status_view_for(const StatusLight& status, std::string_view tooltip,
                           const StatusDetails& details = {});

// Stores the status in the shared state (for a grey light with its reason), then hands it
// to the desktop in one call (status_view_for; a failure, even one that throws, is
// ignored).
// `project` and `overlap` make the status interface's JSON (status_interface.h).
void publish_status(AppState& state, Desktop& desktop, const StatusLight& status,
                    std::string_view tooltip, const StatusDetails& details = {},
                    const StatusProject& project = {},
                    const std::vector<OverlapPath>& overlap = {});

}  // namespace kelvane

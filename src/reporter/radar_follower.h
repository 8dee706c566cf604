// The reporter's radar follower: asks the board who else changes what, and in the loop,
// while nothing changed here since the reply shown, lets a board that keeps versions hold
// the question until its reply differs. Keeps the version and the reply shown, so that a
// board answering an unchanged held question without its body (304) changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reporter/board_client.h"
#include "reporter/status.h"

namespace kelvane {

// What a shown light was judged on: a question that differs is asked at once, never held.
struct RadarQuestion {
  std::string base;
  std::string token;
  std::string user;
  std::string repo;
  std::size_t files = 0;  // hash of the changed paths
  std::size_t lines = 0;  // hash of the user's changed lines
  bool red_for_lines_only = false;
  bool share_lines = false;
  std::size_t target = 0;  // hash of where the target and HEAD are (merged commits)

  bool operator==(const RadarQuestion&) const = default;
};

class RadarFollower {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RadarFollower(BoardClient& client) : client_(client) {}

  // How the question may be held: for how long, and what ends it early (the request then
  // fails and nothing is shown).
  struct Hold {
    std::chrono::seconds wait{20};
    std::function<bool()> cut_short;
  };
  struct Answer {
    RadarView view;
    bool cut_short = false;     // a held question ended early: nothing to show
    bool held = false;          // the question was held on the board
    bool held_in_vain = false;  // ...but answered at once with the version it was told of
    bool fresh = false;         // a reply of the board's own, not the one kept (304)
    Clock::time_point asked_at{};
  };
  // Asks `question` (the configured `url` names the board in texts); holds it when `hold`
  // is given and the question is the one last answered with a version. `mine`, `lines`
  // and `merged` judge the reply (see radar_view).
  Answer ask(const RadarQuestion& question, const std::string& url, const Hold* hold,
             const std::vector<std::string>& mine, const LineChoice& lines,
             const MergedCheck& merged);

  // The board keeps versions of its replies: the loop's next cycle may start soon.
  bool has_version() const { return !version_.empty(); }
  // Nothing is held after this (no project any more).
  void forget() {
    version_.clear();
    last_view_.reset();
  }

 private:
  BoardClient& client_;
  // The version of the reply shown and the question it answered; empty when the board has
  // none.
  std::string version_;
  RadarQuestion shown_;
  // The last reply shown, kept for a board that answers an unchanged held question with
  // 304 and no body; only one with a version.
  std::optional<RadarView> last_view_;
};

}  // namespace kelvane

// The reporter loop: every cycle it reads the settings, has the working copy read when it
// changed (copy_reader.h), reports its changed paths to the board server when they changed
// (report_sender.h), asks the server which paths the teammates changed, waiting on a board
// that can hold the question until that changes (radar_follower.h), and publishes the
// status light. A change in the working copy starts a cycle once it has settled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app_state.h"
#include "desktop.h"
#include "reporter/board_client.h"
#include "reporter/copy_reader.h"
#include "reporter/overlap_alerts.h"
#include "reporter/radar_follower.h"
#include "reporter/report_sender.h"
#include "reporter/status.h"
#include "repository/repository.h"
#include "repository/watch.h"
#include "settings.h"

namespace kelvane {

// Wait after every cycle, complete or cut short, when the board cannot hold a radar
// question.
inline constexpr std::chrono::milliseconds kCyclePause{20'000};
// How long a board that keeps versions of its radar replies is asked to hold a question.
inline constexpr std::chrono::seconds kRadarWait{20};
// A working copy whose watch could not be set up (git is then read every cycle) is tried
// again this long after.
inline constexpr std::chrono::milliseconds kWatchRetry{5 * 60'000};
// Cycles start at least this far apart.
inline constexpr std::chrono::milliseconds kShortestCycleGap{1'000};

struct ReporterOptions {
  BoardClientOptions client;
  std::chrono::milliseconds cycle_pause = kCyclePause;
  // How to wait between cycles when the board cannot hold a radar question; empty means
  // waiting on the calling thread until the pause is over, a stop is requested or a change
  // in the working copy has settled.
  std::function<void(std::chrono::milliseconds)> pause;
  // Cycles to run before returning; 0 (the application's setting) runs forever.
  std::uint64_t max_cycles = 0;
  std::chrono::seconds radar_wait = kRadarWait;
  std::chrono::milliseconds watch_retry = kWatchRetry;
  WatchOptions watch;
};

// The state one loop keeps for its whole life: the HTTP client (its connection is reused
// from cycle to cycle), the reader, sender and follower with what each remembers, the
// overlap the user was told of, and the incomplete settings last shown as "not set up".
class Reporter {
 public:
  using Clock = std::chrono::steady_clock;

  // `git_limit` bounds each git run of a cycle.
  explicit Reporter(BoardClientOptions client_options = {},
                    std::chrono::milliseconds git_limit = kGitTimeLimit);
  explicit Reporter(const ReporterOptions& options,
                    std::chrono::milliseconds git_limit = kGitTimeLimit);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // One cycle without the pause that follows it; its radar question is answered at once.
  // Never throws.
  void run_cycle(AppState& state, Desktop& desktop);
  // One cycle of the loop. When nothing changed here since the reply shown, and that reply
  // came from a board that keeps versions, the radar question waits on the board until
  // its reply differs or the wait is over. A change in the working copy, a change of the
  // settings or `stop` cuts it short, and then nothing is shown.
  void run_cycle(AppState& state, Desktop& desktop, const std::stop_token& stop);
  // The wait before the next cycle of the loop. After a reply of a board that keeps
  // versions the next cycle starts kShortestCycleGap after this one did; else after the
  // pause. A change in the working copy ends either once it has settled, and `stop` at once.
  void pause(const std::stop_token& stop);

  const std::string& last_sent_signature() const { return sender_.last_signature(); }
  std::uint32_t unchanged_cycles() const { return sender_.unchanged_cycles(); }
  // Times git was asked for the working copy's changes.
  std::uint64_t git_reads() const { return reader_.reads(); }

 private:
  void cycle(AppState& state, Desktop& desktop);
  // No project is set up: said once, and again after every change of the settings.
  void not_set_up(AppState& state, Desktop& desktop, const Config& config);
  RadarFollower::Answer ask_radar(AppState& state, const Config& config, const std::string& base,
                                  const std::string& repo);
  // Shows the answer: the light, its tooltip with what keeps the report from the board,
  // a sign-out, and a notification of a new overlap.
  void show(AppState& state, Desktop& desktop, const Config& config, const std::string& repo,
            RadarFollower::Answer answer);
  // Follows which of the user's files a teammate changes too: their lines are read from the
  // next look on, and a file shared anew makes the next cycle start at once.
  void follow_overlap(const RadarView& view, const Config& config);
  // Keeps what a refusal of `token` showed, and tells the user with a notification (when
  // they want notifications) the first time that token is refused.
  void signed_out(Desktop& desktop, const RadarView& view, const std::string& token, bool notify);

  BoardClient client_;
  CopyReader reader_;
  ReportSender sender_{client_};
  RadarFollower follower_{client_};
  OverlapAlerts alerts_;
  // The last changed-file list git gave in full, and the changed lines read with it.
  std::vector<std::string> files_;
  ChangedLines lines_;
  // Why git could not read the working copy in the last cycle; empty when it could.
  std::string git_problem_;
  // The number of changed paths when the report holds only some of them; else 0.
  std::size_t shown_total_ = 0;
  // The incomplete settings the "not set up" status was published for.
  std::optional<Config> idle_config_;
  // What the last answer of the board showed when it refused the token; kept, so that the
  // tray keeps saying why after the page has signed out.
  std::optional<RadarView> signed_out_;
  // The token whose refusal the user was last told of: each sign-out is told once.
  std::string told_token_;
  // What the last complete settings reported as; asked about once when its token is
  // dropped.
  struct ActiveProject {
    std::string url;
    std::string base;
    std::string token;
    std::string user;
    std::string repo;
  };
  std::optional<ActiveProject> last_active_;

  // The settings the cycle read, and their revision then: a change ends a pause without a
  // watch (a project set up while none was, a join again after a removal).
  const Settings* settings_ = nullptr;
  std::uint64_t settings_seen_ = 0;
  // The loop's cycle: its stop, and whether its radar question may be held.
  const std::stop_token* loop_stop_ = nullptr;
  std::chrono::milliseconds cycle_pause_ = kCyclePause;
  std::function<void(std::chrono::milliseconds)> pause_fn_;
  std::chrono::seconds radar_wait_ = kRadarWait;
  Clock::time_point cycle_began_{};
  // When the pause after the cycle starts counting; whether the next cycle starts without
  // one.
  Clock::time_point pause_from_{};
  bool next_soon_ = false;
};

// Runs cycles, each followed by the pause, on the calling thread until `stop` is
// requested (a cycle under way is finished first, a radar question it waits on and a
// pause are cut short) or max_cycles have run. No exception leaves it. `state` and
// `desktop` must outlive it.
void reporter_loop(AppState& state, Desktop& desktop, const ReporterOptions& options = {},
                   const std::stop_token& stop = {});

}  // namespace kelvane

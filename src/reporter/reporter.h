// The reporter loop: every cycle it reads the settings, inspects the working copy when it
// changed, reports its changed paths to the board server when they changed (or as a
// heartbeat), asks the server which paths the active teammates changed (waiting on a board
// that can hold the question until that changes), and publishes the status light. A change
// in the working copy starts a cycle once it has settled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.h"
#include "desktop.h"
#include "reporter/board_client.h"
#include "reporter/overlap_alerts.h"
#include "reporter/status.h"
#include "repository/repository.h"
#include "repository/watch.h"
#include "settings.h"

namespace kelvane {

// Wait after every cycle, complete or cut short, when the board cannot hold a radar
// question.
inline constexpr std::chrono::milliseconds kCyclePause{20'000};
// Consecutive cycles without a report (content unchanged) after which the next one
// reports anyway.
inline constexpr std::uint32_t kHeartbeatLimit = 15;
// How long a board that keeps versions of its radar replies is asked to hold a question.
inline constexpr std::chrono::seconds kRadarWait{20};
// A working copy whose watch could not be set up (git is then read every cycle) is tried
// again this long after.
inline constexpr std::chrono::milliseconds kWatchRetry{5 * 60'000};
// The longest pause in reports a board's Retry-After gets (a board asking for a day would
// otherwise silence the user's changes for that long).
inline constexpr std::uint32_t kLongestReportPause = 600;
// Reports refused for their rate for this long are said in the tooltip.
inline constexpr std::chrono::seconds kRateLimitTold{30};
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

// Each file's path, base, result and ranges, one file a line. Tells a change of lines apart;
// never sent.
std::string lines_signature(const ChangedLines& lines);

// Identity, "|", branch, "|", the paths joined by line feeds. Decides whether a report is
// due; never sent.
std::string report_signature(std::string_view repo, std::string_view branch,
                             const std::vector<std::string>& files);

// The state one loop keeps for its whole life: the HTTP client (its connection is reused
// from cycle to cycle), the signature of the last report the board took and the count of
// unchanged cycles since, why the last report did not get through, and the incomplete
// settings last shown as "not set up".
//
// git is read when the watch on the working copy saw a change since the last read, and
// every cycle while the working copy cannot be watched (which is said once in the log) or
// git failed.
class Reporter {
 public:
  using Clock = std::chrono::steady_clock;

  // `git_limit` bounds each git run of a cycle.
  explicit Reporter(BoardClientOptions client_options = {},
                    std::chrono::milliseconds git_limit = kGitTimeLimit);
  explicit Reporter(const ReporterOptions& options,
                    std::chrono::milliseconds git_limit = kGitTimeLimit);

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

  const std::string& last_sent_signature() const { return last_signature_; }
  std::uint32_t unchanged_cycles() const { return unchanged_; }
  // Times git was asked for the working copy's changes.
  std::uint64_t git_reads() const { return git_reads_; }

 private:
  // What the shown light was judged on.
  struct Question {
    std::string base;
    std::string token;
    std::string user;
    std::string repo;
    std::size_t files = 0;  // hash of the changed paths
    std::size_t lines = 0;  // hash of the user's changed lines
    bool red_for_lines_only = false;
    bool share_lines = false;
    std::size_t target = 0;  // hash of where the target and HEAD are (see merged)

    bool operator==(const Question&) const = default;
  };
  // What git was last read for.
  struct Source {
    std::string folder;
    std::string ignore;
    std::size_t max_paths = 0;
    std::size_t max_path_bytes = 0;
    bool lines = false;

    bool operator==(const Source&) const = default;
  };

  void cycle(AppState& state, Desktop& desktop);
  // Follows which of the user's files a teammate changes too: their lines are read from the
  // next look on, and a file shared anew makes the next cycle start at once.
  void follow_overlap(const RadarView& view, const Config& config);
  bool read_due(const Source& source) const;
  // Starts, keeps or restarts the watch on the working copy that was just read.
  void keep_watching(const Inspection& seen);
  // Whether a teammate's commit is merged into the target, asked of git once and remembered
  // (see merged_); false without a target.
  bool merged(const std::string& commit);
  std::string merged_key() const;
  static constexpr std::size_t kMaxMergedChecks = 512;
  void say_unwatched(const std::filesystem::path& top, const std::string& why);
  // Keeps what a refusal of `token` showed, and tells the user with a notification (when
  // they want notifications) the first time that token is refused.
  void signed_out(Desktop& desktop, const RadarView& view, const std::string& token, bool notify);

  BoardClient client_;
  OverlapAlerts alerts_;
  std::chrono::milliseconds git_limit_;
  std::string last_signature_;
  std::uint32_t unchanged_ = 0;
  // The board and token the last signature was sent with.
  std::string sent_to_;
  // When the board asked (429 with Retry-After) that the next report wait until; since when
  // its reports have been refused so; whether a report waits for that.
  Clock::time_point report_retry_at_{};
  std::optional<Clock::time_point> limited_since_;
  bool report_waits_ = false;
  // When the last cycle that counted toward the heartbeat began.
  std::chrono::steady_clock::time_point last_counted_{};
  // Why the last report attempt was not taken ("HTTP 413", "no connection"); empty when
  // the board holds the current content.
  std::string report_problem_;
  // The last changed-file list git gave in full, and the changed lines read with it.
  std::vector<std::string> known_files_;
  ChangedLines known_lines_;
  // The user's files a teammate changes too (sorted), whose lines the next look reads; the
  // ones the last look read; and whether a look is due for lines not read yet.
  std::vector<std::string> line_paths_;
  std::vector<std::string> read_lines_of_;
  bool lines_due_ = false;
  // Why git could not read the working copy in the last cycle; empty when it could.
  std::string git_problem_;
  // The identity last found for a working-copy folder.
  std::pair<std::string, std::string> known_repo_;
  // The number of changed paths when the report holds only some of them; else 0.
  std::size_t shown_total_ = 0;
  InspectionMemory memory_;
  // Whether teammates' commits are merged into the target: a yes stays, a no holds while the
  // target and HEAD stay where they were when it was asked (merged_key_).
  std::unordered_map<std::string, bool> merged_;
  std::string merged_key_;
  // The last radar reply shown, kept for a board that answers an unchanged held question
  // with 304 and no body; only one with a version.
  std::optional<RadarView> last_view_;
  // The board says how many of this copy's paths it holds: no heartbeat reports needed.
  bool board_tells_own_ = false;
  std::optional<PrivacyFilter> privacy_;
  std::string privacy_text_;
  // The limits the board states, for the board at `limits_base_`, asked again at
  // `limits_due_`.
  ReportLimits limits_;
  std::string limits_base_;
  std::chrono::steady_clock::time_point limits_due_{};
  // Whether the board at `committed_base_` takes the list of committed paths.
  bool board_takes_committed_ = true;
  std::string committed_base_;
  // Whether that board takes changed line ranges (a board that does not know them may
  // refuse the longer report).
  bool board_takes_lines_ = true;
  // The incomplete settings the "not set up" status was published for.
  std::optional<Config> idle_config_;
  // What the last answer of the board showed when it refused the token; kept, so that the
  // tray keeps saying why after the page has signed out.
  std::optional<RadarView> signed_out_;
  // The token whose refusal the user was last told of: each sign-out is told once.
  std::string told_token_;

  // The loop's cycle: its stop, and whether its radar question may be held.
  const std::stop_token* loop_stop_ = nullptr;
  std::chrono::milliseconds cycle_pause_ = kCyclePause;
  std::function<void(std::chrono::milliseconds)> pause_fn_;
  std::chrono::seconds radar_wait_ = kRadarWait;
  std::chrono::milliseconds watch_retry_every_ = kWatchRetry;
  WatchOptions watch_options_;
  Clock::time_point cycle_began_{};
  // When the pause after the cycle starts counting; whether the next cycle starts without
  // one.
  Clock::time_point pause_from_{};
  bool next_soon_ = false;
  // The "version" of the reply shown and what it was asked for; empty when the board has
  // none.
  std::string radar_version_;
  Question shown_;

  // The last full read of git and what it was for.
  std::optional<Inspection> last_seen_;
  Source read_source_;
  std::uint64_t git_reads_ = 0;
  // The watch on the working copy at `watch_top_`; when it could not start, it is tried
  // again from `watch_retry_`.
  std::unique_ptr<WorkingCopyWatch> watch_;
  std::filesystem::path watch_top_;
  Clock::time_point watch_retry_{};
  // The working copy whose lack of a watch was told.
  std::filesystem::path said_unwatched_;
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
};

// Runs cycles, each followed by the pause, on the calling thread until `stop` is
// requested (a cycle under way is finished first, a radar question it waits on and a
// pause are cut short) or max_cycles have run. No exception leaves it. `state` and
// `desktop` must outlive it.
void reporter_loop(AppState& state, Desktop& desktop, const ReporterOptions& options = {},
                   const std::stop_token& stop = {});

}  // namespace kelvane

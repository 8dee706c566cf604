// The reporter loop: every cycle it reads the settings, inspects the working copy, reports
// its changed paths to the board server when they changed (or as a heartbeat), asks the
// server which paths the active teammates changed, and publishes the status light.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.h"
#include "desktop.h"
#include "reporter/board_client.h"
#include "reporter/overlap_alerts.h"
#include "repository/repository.h"
#include "settings.h"

namespace kelvane {

// Wait after every cycle, complete or cut short.
inline constexpr std::chrono::milliseconds kCyclePause{20'000};
// Consecutive cycles without a report (content unchanged) after which the next one
// reports anyway.
inline constexpr std::uint32_t kHeartbeatLimit = 15;

// Identity, "|", branch, "|", the paths joined by line feeds. Decides whether a report is
// due; never sent.
std::string report_signature(std::string_view repo, std::string_view branch,
                             const std::vector<std::string>& files);

// The state one loop keeps for its whole life: the HTTP client (its connection is reused
// from cycle to cycle), the signature of the last report the board took and the count of
// unchanged cycles since, why the last report did not get through, and the incomplete
// settings last shown as "not set up".
class Reporter {
 public:
  // `git_limit` bounds each git run of a cycle.
  explicit Reporter(BoardClientOptions client_options = {},
                    std::chrono::milliseconds git_limit = kGitTimeLimit);

  // One cycle without the pause that follows it. Never throws.
  void run_cycle(AppState& state, Desktop& desktop);

  const std::string& last_sent_signature() const { return last_signature_; }
  std::uint32_t unchanged_cycles() const { return unchanged_; }

 private:
  void cycle(AppState& state, Desktop& desktop);

  BoardClient client_;
  OverlapAlerts alerts_;
  std::chrono::milliseconds git_limit_;
  std::string last_signature_;
  std::uint32_t unchanged_ = 0;
  // Why the last report attempt was not taken ("HTTP 413", "no connection"); empty when
  // the board holds the current content.
  std::string report_problem_;
  // The last changed-file list git gave in full.
  std::vector<std::string> known_files_;
  // Why git could not read the working copy in the last cycle; empty when it could.
  std::string git_problem_;
  // The identity last found for a working-copy folder.
  std::pair<std::string, std::string> known_repo_;
  // The number of changed paths when the report holds only some of them; else 0.
  std::size_t shown_total_ = 0;
  InspectionMemory memory_;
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
  // The incomplete settings the "not set up" status was published for.
  std::optional<Config> idle_config_;
  // The last answer of the board refused the token.
  bool signed_out_ = false;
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

struct ReporterOptions {
  BoardClientOptions client;
  std::chrono::milliseconds cycle_pause = kCyclePause;
  // How to wait between cycles; empty means waiting on the calling thread until the
  // pause is over or a stop is requested.
  std::function<void(std::chrono::milliseconds)> pause;
  // Cycles to run before returning; 0 (the application's setting) runs forever.
  std::uint64_t max_cycles = 0;
};

// Runs cycles, each followed by the pause, on the calling thread until `stop` is
// requested (a cycle under way is finished first, a pause is cut short) or max_cycles
// have run. No exception leaves it. `state` and `desktop` must outlive it.
void reporter_loop(AppState& state, Desktop& desktop, const ReporterOptions& options = {},
                   const std::stop_token& stop = {});

}  // namespace kelvane

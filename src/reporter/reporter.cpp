#include "reporter/reporter.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "reporter/status.h"
#include "repository/repository.h"

namespace kelvane {

Reporter::Reporter(BoardClientOptions client_options, std::chrono::milliseconds git_limit)
    : client_(std::move(client_options)), reader_(git_limit, kWatchRetry, WatchOptions{}) {}

Reporter::Reporter(const ReporterOptions& options, std::chrono::milliseconds git_limit)
    : client_(options.client),
      reader_(git_limit, options.watch_retry, options.watch),
      cycle_pause_(options.cycle_pause),
      pause_fn_(options.pause),
      radar_wait_(options.radar_wait) {}

void Reporter::run_cycle(AppState& state, Desktop& desktop) {
  try {
    cycle(state, desktop);
  } catch (...) {
    // Nothing ends the loop; the next cycle starts afresh.
    log_line("reporter", "a cycle ended with an unexpected error");
  }
}

void Reporter::run_cycle(AppState& state, Desktop& desktop, const std::stop_token& stop) {
  loop_stop_ = &stop;
  run_cycle(state, desktop);
  loop_stop_ = nullptr;
}

void Reporter::signed_out(Desktop& desktop, const RadarView& view, const std::string& token,
                          bool notify) {
  signed_out_ = view;
  if (token == told_token_) return;
  told_token_ = token;
  if (notify && !desktop.notify(view.tooltip)) {
    log_line("reporter", "the notification of a sign-out could not be shown");
  }
}

void Reporter::pause(const std::stop_token& stop) {
  // Lines of a file shared anew are read at once: both sides settle the verdict in one
  // more exchange.
  if (reader_.lines_due()) return;
  Clock::time_point until;
  if (next_soon_) {
    until = cycle_began_ + kShortestCycleGap;
  } else if (pause_fn_) {
    pause_fn_(cycle_pause_);
    return;
  } else {
    until = pause_from_ + cycle_pause_;
  }
  for (;;) {
    if (stop.stop_requested()) return;
    const auto now = Clock::now();
    auto next = until;
    if (const auto settles = reader_.settles_at()) {
      // A change here ends the pause once it has settled; one still being made is waited
      // for even past the pause's end.
      next = std::max(*settles, cycle_began_ + kShortestCycleGap);
    }
    if (now >= next) return;
    if (reader_.wait(next, stop)) continue;
    if (settings_ != nullptr) {
      settings_->wait_for_change(settings_seen_, next, stop);
      if (settings_->revision() != settings_seen_) return;
    } else {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
  }
}

void Reporter::cycle(AppState& state, Desktop& desktop) {
  cycle_began_ = Clock::now();
  pause_from_ = cycle_began_;
  next_soon_ = false;
  settings_ = &state.settings;
  settings_seen_ = state.settings.revision();
  const Config config = state.settings.copy();
  if (config.token.empty() || config.repo_path.empty() || config.user.empty()) {
    not_set_up(state, desktop, config);
    return;
  }
  idle_config_.reset();
  const std::string base = base_url(config.url);
  const auto now = Clock::now();
  const ReportLimits& limits = sender_.prepare(base, config.token, now);
  Result<Inspection> seen =
      reader_.look(config, limits, config.share_lines && sender_.takes_lines());
  // When git cannot read the working copy, the radar is still asked (the member stays
  // present) under the identity last seen for this folder.
  const std::string repo = reader_.identity(config.repo_path, seen);
  last_active_ = ActiveProject{config.url, base, config.token, config.user, repo};
  if (seen) {
    git_problem_.clear();
    shown_total_ = seen->cut ? seen->changed : 0;
    lines_ = std::move(seen->lines);
    sender_.send(base, config, repo, *seen, &lines_, now,
                 loop_stop_ != nullptr ? std::optional(cycle_pause_) : std::nullopt);
    files_ = std::move(seen->files);
  } else {
    // No report: the board keeps the last list it took rather than a list that may lack
    // paths.
    git_problem_ = seen.error();
  }
  RadarFollower::Answer answer = ask_radar(state, config, base, repo);
  if (answer.cut_short) {
    next_soon_ = true;  // the next cycle asks afresh
    return;
  }
  show(state, desktop, config, repo, std::move(answer));
}

void Reporter::not_set_up(AppState& state, Desktop& desktop, const Config& config) {
  reader_.stop_watching();
  follower_.forget();
  // Nothing to report: say so once, and again after every change of the settings, so
  // that the light of a project left behind does not stay up.
  // After the board refused the token, the settings page signs out (clearing it): the
  // tray keeps saying why until a project is set up again.
  if (!idle_config_ || *idle_config_ != config) {
    // The settings page may have met the refusal first and signed out on its own: a
    // token that was dropped is asked about once, so the tray can say why.
    if (last_active_ && !signed_out_ && config.token.empty()) {
      const auto radar = client_.get_radar(last_active_->base, last_active_->token,
                                           last_active_->user, last_active_->repo);
      const RadarView view = radar_view(radar, {}, last_active_->url, last_active_->repo);
      if (view.status.signed_out) signed_out(desktop, view, last_active_->token, config.notify);
    }
    last_active_.reset();
    if (signed_out_) {
      publish_status(state, desktop, {Light::offline, 0}, signed_out_->tooltip,
                     signed_out_->details);
    } else {
      publish_status(state, desktop, {Light::offline, 0}, kNotSetUpTooltip);
    }
    idle_config_ = config;
  }
  // A project set up again starts without an overlap the user was told about.
  alerts_ = OverlapAlerts{};
}

RadarFollower::Answer Reporter::ask_radar(AppState& state, const Config& config,
                                          const std::string& base, const std::string& repo) {
  // The user's own lines, the choice of what turns the light red and where the target is
  // are part of what the shown light was judged on: a change of any is shown at once.
  const RadarQuestion question{base,
                               config.token,
                               config.user,
                               repo,
                               std::hash<std::string>{}(report_signature(repo, "", files_)),
                               std::hash<std::string>{}(lines_signature(lines_)),
                               config.red_for_lines_only,
                               config.share_lines,
                               std::hash<std::string>{}(reader_.merged_key())};
  // In the loop, when nothing changed here since the reply shown, a board that keeps
  // versions holds the question until its reply differs.
  std::optional<RadarFollower::Hold> hold;
  if (loop_stop_ != nullptr && !reader_.changed() && !sender_.waits()) {
    const std::stop_token& stop = *loop_stop_;
    hold = RadarFollower::Hold{radar_wait_, [this, &stop, &state, &config] {
                                 return stop.stop_requested() || reader_.changed() ||
                                        state.settings.copy() != config;
                               }};
  }
  const LineChoice line_choice{sender_.takes_lines() && config.share_lines ? &lines_ : nullptr,
                               config.red_for_lines_only};
  RadarFollower::Answer answer =
      follower_.ask(question, config.url, hold ? &*hold : nullptr, files_, line_choice,
                    [this](const std::string& commit) { return reader_.merged(commit); });
  if (answer.fresh) sender_.board_holds(answer.view.own_paths, !files_.empty());
  return answer;
}

void Reporter::show(AppState& state, Desktop& desktop, const Config& config,
                    const std::string& repo, RadarFollower::Answer answer) {
  RadarView& view = answer.view;
  if (answer.held) pause_from_ = answer.asked_at;
  // A report waiting for the board's pause to end goes out in one of the next cycles.
  next_soon_ = (follower_.has_version() && !answer.held_in_vain) || sender_.waits();
  follow_overlap(view, config);
  if (!answer.held_in_vain) pause_from_ = Clock::now();
  if (!git_problem_.empty() && !view.status.signed_out) {
    // A working copy git cannot read has no light: never an all-clear.
    view = RadarView{};
    view.status = {Light::offline, 0};
    view.tooltip = "kelvane \u00B7 " + display_text(git_problem_, 160);
  }
  if (view.status.light != Light::offline && !sender_.problem().empty()) {
    view.tooltip += " \u00B7 your changes are not reaching the board (" +
                    display_text(sender_.problem(), 160) + ")";
  }
  if (view.status.light != Light::offline && shown_total_ > 0) {
    view.tooltip += " \u00B7 reporting " + group_thousands(files_.size()) + " of " +
                    group_thousands(shown_total_) + " changed paths";
  }
  // A refused token makes the settings page sign out. When another token was saved while
  // this cycle ran (a new project joined), the refusal is not about the current one; a
  // token cleared meanwhile (the page signed out already) is.
  if (view.status.signed_out) {
    const std::string token_now = state.settings.copy().token;
    if (!token_now.empty() && token_now != config.token) return;
  }
  publish_status(state, desktop, view.status, view.tooltip, view.details, {config.repo_path, repo},
                 view.overlap);
  if (view.status.signed_out) {
    signed_out(desktop, view, config.token, state.settings.copy().notify);
  } else {
    signed_out_.reset();
  }
  // A file shared anew has its lines read in the cycle that follows at once: the
  // notification waits for it, so that it can say whether the changes meet.
  if (reader_.lines_due()) return;
  // The notification choice as it is now, not as it was when the cycle started.
  if (auto notice = alerts_.next(view.status, view.overlap, state.settings.copy().notify)) {
    desktop.notify(*notice);
  }
}

void Reporter::follow_overlap(const RadarView& view, const Config& config) {
  if (view.status.light == Light::offline) return;
  std::vector<std::string> paths;
  if (config.share_lines && sender_.takes_lines()) {
    for (const auto& o : view.overlap) {
      if (!o.path.ends_with('/')) paths.push_back(o.path);
    }
    std::sort(paths.begin(), paths.end());
    const std::size_t most = sender_.limits().max_files_with_lines;
    if (paths.size() > most) paths.resize(most);
  }
  // A file shared anew: its lines are read and sent in the next cycle, which starts at once,
  // so that both sides see how the changes meet within one more exchange.
  if (reader_.follow_shared(std::move(paths))) next_soon_ = true;
}

namespace {

// Waits `pause`, or less when a stop is requested.
void wait_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

void reporter_loop(AppState& state, Desktop& desktop, const ReporterOptions& options,
                   const std::stop_token& stop) {
  std::optional<Reporter> reporter;
  for (std::uint64_t done = 0;
       !stop.stop_requested() && (options.max_cycles == 0 || done < options.max_cycles); ++done) {
    try {
      // Made once; only running out of memory can make this fail, and then the next
      // cycle tries again.
      if (!reporter) reporter.emplace(options);
      reporter->run_cycle(state, desktop, stop);
    } catch (...) {
      // Nothing leaves the loop.
      log_line("reporter", "the reporter could not be made");
    }
    try {
      if (reporter) {
        reporter->pause(stop);
      } else {
        wait_unless_stopped(options.cycle_pause, stop);
      }
    } catch (...) {
      // A failed wait must not turn the loop into a busy one.
      log_line("reporter", "the wait between cycles failed");
      wait_unless_stopped(options.cycle_pause, stop);
    }
  }
}

}  // namespace kelvane

#include "reporter/reporter.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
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

std::string lines_signature(const ChangedLines& lines) {
  std::string signature;
  for (const auto& [path, changed] : lines) {
    signature.append(path).append(1, '\0').append(changed.base).append(1, ' ');
    signature.append(changed.result);
    for (const auto& r : changed.ranges) {
      signature.append(" " + std::to_string(r.start) + "," + std::to_string(r.end));
    }
    signature.push_back('\n');
  }
  return signature;
}

std::string report_signature(std::string_view repo, std::string_view branch,
                             const std::vector<std::string>& files) {
  std::string signature;
  signature.append(repo).append("|").append(branch).append("|");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) signature += '\n';
    signature += files[i];
  }
  return signature;
}

Reporter::Reporter(BoardClientOptions client_options, std::chrono::milliseconds git_limit)
    : client_(std::move(client_options)), git_limit_(git_limit) {}

Reporter::Reporter(const ReporterOptions& options, std::chrono::milliseconds git_limit)
    : client_(options.client),
      git_limit_(git_limit),
      cycle_pause_(options.cycle_pause),
      pause_fn_(options.pause),
      radar_wait_(options.radar_wait),
      watch_retry_every_(options.watch_retry),
      watch_options_(options.watch) {}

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

bool Reporter::read_due(const Source& source) const {
  if (!last_seen_ || !(source == read_source_) || !git_problem_.empty()) return true;
  if (lines_due_) return true;
  // Without a complete watch git is read every cycle; with one, only after a change.
  if (!watch_ || !watch_->complete()) return true;
  return watch_->changed();
}

void Reporter::keep_watching(const Inspection& seen) {
  const auto now = Clock::now();
  if (watch_ && (watch_top_ != seen.top || watch_->lost())) {
    // Another working copy, or this one was moved or made anew: its watch starts afresh.
    watch_.reset();
    watch_retry_ = now;
  }
  if (watch_) {
    watch_->set_ignored(seen.ignored);
  } else {
    if (watch_top_ == seen.top && now < watch_retry_) return;
    watch_top_ = seen.top;
    watch_retry_ = now + watch_retry_every_;
    auto folders = git_folders(seen.top, git_limit_);
    if (!folders) return;  // git cannot say; tried again later
    auto started = WorkingCopyWatch::start(*folders, seen.ignored, watch_options_);
    if (!started) {
      say_unwatched(seen.top, started.error());
      return;
    }
    watch_ = std::move(*started);
    // What changed between the read and the watches being set is read once more.
    watch_->mark_changed();
  }
  if (!watch_->complete()) say_unwatched(seen.top, watch_->problem());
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

void Reporter::say_unwatched(const std::filesystem::path& top, const std::string& why) {
  if (said_unwatched_ == top) return;
  said_unwatched_ = top;
  log_line("reporter",
           "changes in " + top.string() + " are not watched, so git reads it every cycle: " + why);
}

void Reporter::pause(const std::stop_token& stop) {
  // Lines of a file shared anew are read at once: both sides settle the verdict in one
  // more exchange.
  if (lines_due_) return;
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
    if (const auto settles = watch_ ? watch_->settles_at() : std::nullopt) {
      // A change here ends the pause once it has settled; one still being made is waited
      // for even past the pause's end.
      next = std::max(*settles, cycle_began_ + kShortestCycleGap);
    }
    if (now >= next) return;
    if (watch_) {
      watch_->wait(next, stop);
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
  const Config config = state.settings.copy();
  if (config.token.empty() || config.repo_path.empty() || config.user.empty()) {
    watch_.reset();
    radar_version_.clear();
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
    return;
  }
  idle_config_.reset();

  const std::string base = base_url(config.url);
  const std::filesystem::path folder(config.repo_path);
  // Another board, token or project (a join, a rejoin, a rotation, a switch): what the board
  // was last sent is not known to be there, so the next report goes out in full at once.
  if (std::string sent_to = base + '\n' + config.token; sent_to != sent_to_) {
    sent_to_ = std::move(sent_to);
    last_signature_.clear();
    unchanged_ = 0;
  }
  // What a report may carry, as the board says; asked again after a change of board and
  // now and then, since a board's operator may change its limits.
  const auto now = std::chrono::steady_clock::now();
  if (base != limits_base_ || now >= limits_due_) {
    const auto health = client_.get_health(base);
    limits_ = report_limits_of(health);
    limits_base_ = base;
    // A board that did not answer is asked again soon; the defaults serve meanwhile.
    limits_due_ = now + (health ? std::chrono::minutes(60) : std::chrono::minutes(5));
    if (base != committed_base_) {
      committed_base_ = base;
      board_takes_committed_ = true;
      board_takes_lines_ = true;
    }
  }
  if (config.ignore != privacy_text_ || !privacy_) {
    privacy_.emplace(config.ignore);
    privacy_text_ = config.ignore;
  }
  const Source source{config.repo_path, config.ignore, limits_.max_paths, limits_.max_path_bytes,
                      config.share_lines};
  Result<Inspection> seen = Fail("not read");
  if (read_due(source)) {
    // What changes from here on counts for the next read.
    if (watch_) watch_->take();
    ReportLimits limits = limits_;
    // Lines are read only for the files a teammate changes too: those of no one else's
    // never leave the machine.
    limits.lines = config.share_lines && board_takes_lines_;
    limits.line_paths = line_paths_;
    seen = inspect(folder, *privacy_, limits, &memory_, git_limit_);
    read_lines_of_ = line_paths_;
    ++git_reads_;
    lines_due_ = false;
    if (seen) {
      keep_watching(*seen);
      last_seen_ = std::move(*seen);
      last_seen_->ignored = {};  // the watch has it
      seen = *last_seen_;
      read_source_ = source;
    } else {
      last_seen_.reset();
    }
  } else {
    seen = *last_seen_;  // nothing changed since
  }
  if (seen) {
    git_problem_.clear();
    known_repo_ = {config.repo_path, seen->repo};
    shown_total_ = seen->cut ? seen->changed : 0;
  } else {
    git_problem_ = seen.error();
  }
  // When git cannot read the working copy, the radar is still asked (the member stays
  // present) under the identity last seen for this folder.
  const std::string repo = seen                                    ? seen->repo
                           : known_repo_.first == config.repo_path ? known_repo_.second
                                                                   : repo_id(folder, git_limit_);
  last_active_ = ActiveProject{config.url, base, config.token, config.user, repo};

  // When git could not give the full list, this cycle sends no report: the board keeps the
  // last list it took rather than a list that may lack paths.
  if (seen) {
    known_files_ = std::move(seen->files);
    known_lines_ = std::move(seen->lines);
    const std::vector<std::string> committed =
        board_takes_committed_ ? std::move(seen->committed) : std::vector<std::string>{};
    const ChangedLines* lines =
        board_takes_lines_ && !known_lines_.empty() ? &known_lines_ : nullptr;
    std::string signature = report_signature(repo, seen->branch, known_files_);
    const std::string head = committed.empty() ? std::string() : seen->committed_head;
    if (!committed.empty()) {
      signature += "|committed|" + head + '|';
      for (const auto& c : committed) signature.append(c).push_back('\n');
    }
    if (lines != nullptr) {
      // A change of lines in a file that was already changed is a new report too.
      signature += "|lines|" + lines_signature(*lines);
    }
    // A board that tells how many paths it holds of this copy's (ownPaths) is sent a report
    // again only when it holds none; one that does not is sent the same one now and then.
    if (signature == last_signature_ && (board_tells_own_ || unchanged_ < kHeartbeatLimit)) {
      // In the loop, cycles that a reply of the board or a change here started early do not
      // bring the heartbeat closer: it stays about kHeartbeatLimit pauses apart.
      if (loop_stop_ == nullptr || now - last_counted_ >= cycle_pause_ * 3 / 4) {
        ++unchanged_;
        last_counted_ = now;
      }
      report_problem_.clear();  // the board holds this content already
      report_waits_ = false;
    } else if (now < report_retry_at_) {
      // The board asked for a pause in reports: this content goes out once it is over.
      report_waits_ = true;
    } else {
      // Only a report the board took counts as sent; any other is sent again next cycle.
      report_waits_ = false;
      auto sent = client_.post_report(
          base, config.token,
          report_body(seen->branch, known_files_, repo, config.user, committed, lines, head));
      if (sent && sent->status == 413 && lines != nullptr) {
        // A board that does not know changed lines may refuse the longer report. When the
        // report without them is taken, it gets the paths alone from now on and the light
        // compares whole files; when that fails too, the lines were not the reason.
        sent = client_.post_report(
            base, config.token,
            report_body(seen->branch, known_files_, repo, config.user, committed, nullptr, head));
        if (sent && sent->status >= 200 && sent->status <= 299) {
          board_takes_lines_ = false;
          log_line("reporter",
                   "the board refused changed line ranges (HTTP 413); sending paths only");
        }
      }
      if (sent && sent->status == 413 && !committed.empty()) {
        // A board that does not know which paths are committed may refuse the longer
        // report: it gets the paths alone from now on.
        board_takes_committed_ = false;
        sent = client_.post_report(base, config.token,
                                   report_body(seen->branch, known_files_, repo, config.user));
      }
      if (sent && sent->status >= 200 && sent->status <= 299) {
        last_signature_ = std::move(signature);
        unchanged_ = 0;
        last_counted_ = now;
        report_problem_.clear();
        limited_since_.reset();
      } else if (sent && sent->status == 429) {
        // Too many reports for the board: sent again once its Retry-After is over. Said in
        // the tooltip only when it lasts; a burst of saves is not the user's concern.
        report_retry_at_ = now + std::chrono::seconds(std::clamp<std::uint32_t>(
                                     sent->retry_after.value_or(1), 1, kLongestReportPause));
        report_waits_ = true;
        if (!limited_since_) limited_since_ = now;
        if (now - *limited_since_ >= kRateLimitTold) {
          report_problem_ = reply_error(*sent);
        } else {
          report_problem_.clear();
        }
      } else {
        report_problem_ = sent ? reply_error(*sent) : "no connection";
      }
    }
  }

  // The radar question. In the loop, when nothing changed here since the reply shown, a
  // board that keeps versions holds it until its reply differs.
  // The user's own lines and the choice of what turns the light red are part of what the
  // shown light was judged on: a change of either is shown at once, never held.
  const Question question{base,
                          config.token,
                          config.user,
                          repo,
                          std::hash<std::string>{}(report_signature(repo, "", known_files_)),
                          std::hash<std::string>{}(lines_signature(known_lines_)),
                          config.red_for_lines_only,
                          config.share_lines,
                          std::hash<std::string>{}(merged_key())};
  const bool hold = loop_stop_ != nullptr && !radar_version_.empty() && question == shown_ &&
                    !(watch_ && watch_->changed()) && !report_waits_;
  Result<BoardReply> radar = Fail("not asked");
  if (hold) {
    const std::stop_token& stop = *loop_stop_;
    BoardClient::RadarWait wait{radar_version_, radar_wait_, [&] {
                                  return stop.stop_requested() || (watch_ && watch_->changed()) ||
                                         state.settings.copy() != config;
                                }};
    const auto asked = Clock::now();
    radar = client_.get_radar(base, config.token, config.user, repo, &wait);
    if (!radar && wait.cut_short()) {
      // Cut short: the next cycle asks afresh.
      next_soon_ = true;
      return;
    }
    pause_from_ = asked;
  } else {
    radar = client_.get_radar(base, config.token, config.user, repo);
  }
  const LineChoice line_choice{board_takes_lines_ && config.share_lines ? &known_lines_ : nullptr,
                               config.red_for_lines_only};
  RadarView view;
  if (hold && radar && radar->status == 304 && last_view_) {
    // Held to its end without a change: what is shown stays.
    view = *last_view_;
  } else {
    view = radar_view(radar, known_files_, config.url, repo, line_choice,
                      [this](const std::string& commit) { return merged(commit); });
    if (view.version.empty()) {
      last_view_.reset();
    } else {
      last_view_ = view;
    }
    if (radar && radar->status >= 200 && radar->status <= 299) {
      board_tells_own_ = view.own_paths.has_value();
    }
  }
  if (view.own_paths && *view.own_paths == 0 && !known_files_.empty() &&
      !last_signature_.empty() && report_problem_.empty() && !report_waits_) {
    // The board holds none of the changes it took (the owner cleared them, or it forgot
    // them while this copy was away): the next cycle sends them again.
    log_line("reporter", "the board holds none of this copy's changes; reporting them again");
    last_signature_.clear();
    unchanged_ = 0;
  }
  // A board that answers a held question at once with the reply it was told of does not
  // hold questions: it is asked again after the pause, as one without versions is.
  const bool held_in_vain =
      hold && view.version == radar_version_ && Clock::now() - pause_from_ < radar_wait_ / 2;
  radar_version_ = std::move(view.version);
  shown_ = question;
  // A report waiting for the board's pause to end goes out in one of the next cycles.
  next_soon_ = (!radar_version_.empty() && !held_in_vain) || report_waits_;
  follow_overlap(view, config);
  if (!held_in_vain) pause_from_ = Clock::now();
  if (!git_problem_.empty() && !view.status.signed_out) {
    // A working copy git cannot read has no light: never an all-clear.
    view = RadarView{};
    view.status = {Light::offline, 0};
    view.tooltip = "kelvane \u00B7 " + display_text(git_problem_, 160);
  }
  if (view.status.light != Light::offline && !report_problem_.empty()) {
    view.tooltip += " \u00B7 your changes are not reaching the board (" +
                    display_text(report_problem_, 160) + ")";
  }
  if (view.status.light != Light::offline && shown_total_ > 0) {
    view.tooltip += " \u00B7 reporting " + group_thousands(known_files_.size()) + " of " +
                    group_thousands(shown_total_) + " changed paths";
  }
  // A refused token makes the settings page sign out. When another token was saved while
  // this cycle ran (a new project joined), the refusal is not about the current one; a
  // token cleared meanwhile (the page signed out already) is.
  if (view.status.signed_out) {
    const std::string token_now = state.settings.copy().token;
    if (!token_now.empty() && token_now != config.token) return;
  }
  publish_status(state, desktop, view.status, view.tooltip, view.details);
  if (view.status.signed_out) {
    signed_out(desktop, view, config.token, state.settings.copy().notify);
  } else {
    signed_out_.reset();
  }
  // A file shared anew has its lines read in the cycle that follows at once: the
  // notification waits for it, so that it can say whether the changes meet.
  if (lines_due_) return;
  // The notification choice as it is now, not as it was when the cycle started.
  if (auto notice = alerts_.next(view.status, view.overlap, state.settings.copy().notify)) {
    desktop.notify(*notice);
  }
}

std::string Reporter::merged_key() const {
  if (!last_seen_ || last_seen_->target.empty()) return {};
  return last_seen_->target + '\n' + memory_.base_key;
}

bool Reporter::merged(const std::string& commit) {
  const std::string key = merged_key();
  if (key.empty()) return false;
  if (key != merged_key_) {
    // The target or HEAD moved: what was not merged may be now.
    std::erase_if(merged_, [](const auto& entry) { return !entry.second; });
    merged_key_ = key;
  }
  if (merged_.size() >= kMaxMergedChecks) merged_.clear();
  const auto [entry, fresh] = merged_.try_emplace(commit, false);
  if (fresh) {
    const auto contained =
        contains_commit(last_seen_->top, last_seen_->target, commit, git_limit_);
    if (!contained) {
      log_line("reporter", "could not tell whether a teammate's commit is merged: " +
                               display_text(contained.error(), 160));
      merged_.erase(entry);
      return false;
    }
    entry->second = *contained;
  }
  return entry->second;
}

void Reporter::follow_overlap(const RadarView& view, const Config& config) {
  if (view.status.light == Light::offline) return;
  std::vector<std::string> paths;
  if (config.share_lines && board_takes_lines_) {
    for (const auto& o : view.overlap) {
      if (!o.path.ends_with('/')) paths.push_back(o.path);
    }
    std::sort(paths.begin(), paths.end());
    if (paths.size() > limits_.max_files_with_lines) paths.resize(limits_.max_files_with_lines);
  }
  if (paths == line_paths_) return;
  const bool more = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return !std::binary_search(read_lines_of_.begin(), read_lines_of_.end(), p);
  });
  line_paths_ = std::move(paths);
  if (!more) return;
  // A file shared anew: its lines are read and sent in the next cycle, which starts at once,
  // so that both sides see how the changes meet within one more exchange.
  lines_due_ = true;
  next_soon_ = true;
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

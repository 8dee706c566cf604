#include "reporter/copy_reader.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace kelvane {

CopyReader::CopyReader(std::chrono::milliseconds git_limit, std::chrono::milliseconds watch_retry,
                       WatchOptions watch)
    : git_limit_(git_limit), watch_retry_every_(watch_retry), watch_options_(std::move(watch)) {}

Result<Inspection> CopyReader::look(const Config& config, const ReportLimits& limits, bool lines) {
  if (config.ignore != privacy_text_ || !privacy_) {
    privacy_.emplace(config.ignore);
    privacy_text_ = config.ignore;
  }
  const Source source{config.repo_path, config.ignore, limits.max_paths, limits.max_path_bytes,
                      config.share_lines};
  if (!due(source)) return *last_seen_;  // nothing changed since
  // What changes from here on counts for the next read.
  if (watch_) watch_->take();
  ReportLimits asked = limits;
  // Lines are read only for the files a teammate changes too: those of no one else's never
  // leave the machine.
  asked.lines = lines;
  asked.line_paths = line_paths_;
  auto seen =
      inspect(std::filesystem::path(config.repo_path), *privacy_, asked, &memory_, git_limit_);
  read_lines_of_ = line_paths_;
  ++reads_;
  lines_due_ = false;
  if (!seen) {
    last_seen_.reset();
    return seen;
  }
  keep_watching(*seen);
  last_seen_ = std::move(*seen);
  last_seen_->ignored = {};  // the watch has it
  read_source_ = source;
  known_repo_ = {config.repo_path, last_seen_->repo};
  return *last_seen_;
}

std::string CopyReader::identity(const std::string& folder, const Result<Inspection>& seen) {
  if (seen) return seen->repo;
  if (known_repo_.first == folder) return known_repo_.second;
  return repo_id(std::filesystem::path(folder), git_limit_);
}

bool CopyReader::due(const Source& source) const {
  if (!last_seen_ || !(source == read_source_) || lines_due_) return true;
  // Without a complete watch git is read every time; with one, only after a change.
  if (!watch_ || !watch_->complete()) return true;
  return watch_->changed();
}

bool CopyReader::follow_shared(std::vector<std::string> paths) {
  if (paths == line_paths_) return false;
  const bool more = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return !std::binary_search(read_lines_of_.begin(), read_lines_of_.end(), p);
  });
  line_paths_ = std::move(paths);
  if (more) lines_due_ = true;
  return more;
}

std::string CopyReader::merged_key() const {
  if (!last_seen_ || last_seen_->target.empty()) return {};
  return last_seen_->target + '\n' + memory_.base_key;
}

bool CopyReader::merged(const std::string& commit) {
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
    const auto contained = contains_commit(last_seen_->top, last_seen_->target, commit, git_limit_);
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

bool CopyReader::changed() const {
  return watch_ && watch_->changed();
}

std::optional<CopyReader::Clock::time_point> CopyReader::settles_at() const {
  return watch_ ? watch_->settles_at() : std::nullopt;
}

bool CopyReader::wait(Clock::time_point until, const std::stop_token& stop) const {
  if (!watch_) return false;
  watch_->wait(until, stop);
  return true;
}

void CopyReader::keep_watching(const Inspection& seen) {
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

void CopyReader::say_unwatched(const std::filesystem::path& top, const std::string& why) {
  if (said_unwatched_ == top) return;
  said_unwatched_ = top;
  log_line("reporter",
           "changes in " + top.string() + " are not watched, so git reads it every cycle: " + why);
}

}  // namespace kelvane

// The reporter's working-copy reader: what git says the working copy holds, read again only
// when the watch on it saw a change (every time while it cannot be watched), with what is
// remembered between looks, the files whose changed lines are read, and whether a
// teammate's commit is merged here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "repository/privacy.h"
#include "repository/repository.h"
#include "repository/watch.h"
#include "settings.h"

namespace kelvane {

class CopyReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `git_limit` bounds each git run; a working copy whose watch could not be set up is
  // tried again `watch_retry` later.
  CopyReader(std::chrono::milliseconds git_limit, std::chrono::milliseconds watch_retry,
             WatchOptions watch);

  // The working copy of `config` as git lists it within the board's `limits`: read when
  // something may have changed since the last look (a change the watch saw, other settings
  // or limits, lines due, a failed look), else the last look again. With `lines`, the
  // changed lines of the files shared with a teammate (see follow_shared) are read too.
  Result<Inspection> look(const Config& config, const ReportLimits& limits, bool lines);
  // The identity to ask the board under: the look's, else the last one found for the
  // folder (git cannot read it now), else what git makes of the folder.
  std::string identity(const std::string& folder, const Result<Inspection>& seen);

  // The user's files a teammate changes too (sorted, folders left out): the next look reads
  // their lines. True when one of them has had none read yet: a look is due at once.
  bool follow_shared(std::vector<std::string> paths);
  bool lines_due() const { return lines_due_; }

  // Whether a teammate's commit is in the target of the last look, asked of git once and
  // remembered; false without a target or a look.
  bool merged(const std::string& commit);
  // Where the target and HEAD of the last look are: what a merged answer holds for.
  std::string merged_key() const;

  // The watch, while there is one: a change it saw, and waiting for one to settle.
  bool changed() const;
  std::optional<Clock::time_point> settles_at() const;
  // Waits until `until`, a change or `stop`; false without a watch (nothing waited).
  bool wait(Clock::time_point until, const std::stop_token& stop) const;
  void stop_watching() { watch_.reset(); }

  // Times git was asked for the working copy's changes.
  std::uint64_t reads() const { return reads_; }

 private:
  // What git was last read for.
  struct Source {
    std::string folder;
    std::string ignore;
    std::size_t max_paths = 0;
    std::size_t max_path_bytes = 0;
    bool lines = false;

    bool operator==(const Source&) const = default;
  };
  bool due(const Source& source) const;
  // Starts, keeps or restarts the watch on the working copy that was just read.
  void keep_watching(const Inspection& seen);
  void say_unwatched(const std::filesystem::path& top, const std::string& why);

  std::chrono::milliseconds git_limit_;
  std::chrono::milliseconds watch_retry_every_;
  WatchOptions watch_options_;
  std::optional<PrivacyFilter> privacy_;
  std::string privacy_text_;
  InspectionMemory memory_;
  // The last full read of git, what it was for, and whether it failed.
  std::optional<Inspection> last_seen_;
  Source read_source_;
  bool failed_ = false;
  std::uint64_t reads_ = 0;
  // The identity last found for a working-copy folder.
  std::pair<std::string, std::string> known_repo_;
  // The user's files a teammate changes too, whose lines the next look reads; the ones the
  // last look read; whether a look is due for lines not read yet.
  std::vector<std::string> line_paths_;
  std::vector<std::string> read_lines_of_;
  bool lines_due_ = false;
  // Whether teammates' commits are merged: a yes stays, a no holds while the target and
  // HEAD stay where they were when it was asked (merged_key_).
  std::unordered_map<std::string, bool> merged_;
  std::string merged_key_;
  static constexpr std::size_t kMaxMergedChecks = 512;
  // The watch on the working copy at `watch_top_`; when it could not start, it is tried
  // again from `watch_retry_`.
  std::unique_ptr<WorkingCopyWatch> watch_;
  std::filesystem::path watch_top_;
  Clock::time_point watch_retry_{};
  // The working copy whose lack of a watch was told.
  std::filesystem::path said_unwatched_;
};

}  // namespace kelvane

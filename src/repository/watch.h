// Changes to a working copy as they happen, from inotify: a watch on every folder of the
// working copy that git does not ignore, and on the git folders that hold HEAD, the
// index, the refs and the configuration. A thread of the watch's own reads the events;
// its owner asks whether anything changed, waits for a burst of changes to settle, and
// tells it after every read of git what git ignores.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "repository/repository.h"

namespace kelvane {

struct WatchOptions {
  // Changes settle once none came for `quiet`, or once the first of them is `longest` old,
  // so that changes that never stop are still read now and then.
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds longest{5000};
  // Adds one watch, as inotify_add_watch(2) does (-1 and errno on failure); empty means
  // inotify_add_watch itself. Tests put in one that runs out of watches.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
};

class WorkingCopyWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches every folder below `folders.top` except ".git" folders and the folders among
  // `ignored` (relative paths as Inspection::ignored has them), the git folder and the
  // common folder themselves, and the refs below the common folder. Fails when inotify
  // cannot be used (no instance left), and when the top folder is on a file system that
  // sends no events for changes made elsewhere (network and FUSE file systems). Running
  // out of watches does not fail it: see complete().
  static Result<std::unique_ptr<WorkingCopyWatch>> start(const GitFolders& folders,
                                                         const std::vector<std::string>& ignored,
                                                         WatchOptions options = {});
  ~WorkingCopyWatch();  // stops its thread and closes its watches
  WorkingCopyWatch(const WorkingCopyWatch&) = delete;
  WorkingCopyWatch& operator=(const WorkingCopyWatch&) = delete;

  // Whether anything changed since the last take(); reads the events queued by now first,
  // so a change made before the call is never missed.
  bool changed();
  // When the pending changes settle; nothing when none are pending.
  std::optional<Clock::time_point> settles_at();
  // Forgets the pending changes. Called right before git is read, so that what changes
  // while it reads counts for the next read.
  void take();
  // Counts as a change now.
  void mark_changed();
  // Returns at `until`, when a stop is requested, or when a change comes.
  void wait(Clock::time_point until, const std::stop_token& stop);

  // What git ignores now, as Inspection::ignored lists it: folders that became ignored lose
  // their watches, folders that no longer are get them, and changes to ignored files no
  // longer count. Folders that found no watch before are tried again.
  void set_ignored(const std::vector<std::string>& ignored);

  // Every folder has its watch and no event was lost for good; else problem() says why.
  bool complete();
  std::string problem();
  // The top folder or a git folder was removed or moved away: nothing is followed any more.
  bool lost();
  std::size_t watched_folders();

 private:
  struct Impl;
  explicit WorkingCopyWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane

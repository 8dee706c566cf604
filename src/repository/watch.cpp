// The working-copy watch: inotify watches kept in step with the folders as they come and
// go, read on a thread of the watch's own, which a write to an eventfd ends.
#include "repository/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kelvane {

namespace {

namespace fs = std::filesystem;

// Everything that can change what git reports. Reading a file sends nothing, so git's own
// reads never count as a change.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// File systems on which changes made by another machine send no event here.
struct Remote {
  long magic;
  const char* name;
};
constexpr Remote kRemote[] = {
    {0x6969, "NFS"},
    {0x517B, "SMB"},
    {static_cast<long>(0xFF534D42), "CIFS"},
    {static_cast<long>(0xFE534D42), "SMB2"},
    {0x65735546, "FUSE"},
    {0x01021997, "9P"},
    {0x00C36400, "Ceph"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},
    {0x73757245, "Coda"},
    {0x564C, "NCP"},
    {0x47504653, "GPFS"},
    {0x0BD00BD0, "Lustre"},
    {0x013111A8, "IBRIX"},
};

const char* remote_file_system(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return nullptr;
  for (const auto& r : kRemote) {
    if (static_cast<std::uint32_t>(info.f_type) == static_cast<std::uint32_t>(r.magic)) {
      return r.name;
    }
  }
  return nullptr;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  out += '/';
  out += name;
  return out;
}

}  // namespace

struct WorkingCopyWatch::Impl {
  enum class Kind {
    work,  // a folder of the working copy (relative path `rel`)
    git,   // the git folder or the common folder: its own entries only
    refs,  // a folder of refs, below the common folder
  };
  struct Folder {
    Kind kind;
    fs::path path;
    std::string rel;    // work folders: relative to the top, "" for the top itself
    bool root = false;  // the top, the git folder or the common folder
  };

  Impl(GitFolders f, WatchOptions o, int inotify_fd, int wake_fd)
      : folders(std::move(f)), options(std::move(o)), inotify(inotify_fd), wake(wake_fd) {}

  GitFolders folders;
  WatchOptions options;
  Descriptor inotify;
  Descriptor wake;  // ends the reader's poll

  std::mutex mutex;
  std::condition_variable_any changes;
  std::unordered_map<int, Folder> by_wd;
  std::unordered_map<std::string, int> work_wd;     // relative path of a work folder -> its watch
  std::unordered_set<std::string> ignored_folders;  // without their final "/"
  std::unordered_set<std::string> ignored_files;
  // Folders that got no watch because the watches ran out; their subfolders were not
  // looked at either.
  std::vector<Folder> unwatched;
  bool pending = false;
  Clock::time_point first{};
  Clock::time_point last{};
  std::uint64_t serial = 0;  // changes noted so far
  bool gone = false;
  std::jthread reader;  // last: stopped and joined before anything above goes

  int add(const fs::path& path) {
    if (options.add_watch) return options.add_watch(inotify.get(), path.c_str(), kMask);
    return ::inotify_add_watch(inotify.get(), path.c_str(), kMask);
  }

  void note_change() {
    const auto now = Clock::now();
    if (!pending) first = now;
    pending = true;
    last = now;
    ++serial;
  }

  // Whether `rel` or a folder above it is ignored.
  bool under_ignored(std::string_view rel) const {
    if (ignored_folders.empty()) return false;
    for (std::size_t slash = rel.find('/');; slash = rel.find('/', slash + 1)) {
      if (ignored_folders.contains(std::string(rel.substr(0, slash)))) return true;
      if (slash == std::string_view::npos) return false;
    }
  }

  // Watches `start` and, unless it is a git folder, every folder below it that is not
  // ignored. Each folder gets its watch before it is listed, so that a subfolder made
  // meanwhile sends an event. Returns how many watches were added.
  std::size_t watch_tree(const Folder& start) {
    std::size_t added = 0;
    std::vector<Folder> todo{start};
    while (!todo.empty()) {
      Folder folder = std::move(todo.back());
      todo.pop_back();
      if (folder.kind == Kind::work && !folder.rel.empty() && under_ignored(folder.rel)) continue;
      const int wd = add(folder.path);
      if (wd < 0) {
        // Out of watches: this folder and what lies below it wait for a later try. A folder
        // that vanished or cannot be read holds nothing git can report either.
        if (errno == ENOSPC || errno == ENOMEM) unwatched.push_back(std::move(folder));
        continue;
      }
      const fs::path path = folder.path;
      const std::string rel = folder.rel;
      const Kind kind = folder.kind;
      // A folder watched already (looked at again after lost events, or the git folder
      // that is the common folder too) keeps its watch; one of the roots keeps its name.
      if (auto known = by_wd.find(wd); known == by_wd.end()) {
        ++added;
        if (kind == Kind::work) work_wd[rel] = wd;
        by_wd.emplace(wd, std::move(folder));
      } else if (!known->second.root && known->second.kind == kind && known->second.rel != rel) {
        if (kind == Kind::work) {
          work_wd.erase(known->second.rel);
          work_wd[rel] = wd;
        }
        known->second = std::move(folder);
      }
      if (kind == Kind::git) continue;
      std::error_code error;
      for (fs::directory_iterator
               entries(path, fs::directory_options::skip_permission_denied, error),
           end;
           !error && entries != end; entries.increment(error)) {
        // Symbolic links are not followed: git records them as links.
        std::error_code type_error;
        if (entries->symlink_status(type_error).type() != fs::file_type::directory) continue;
        const std::string name = entries->path().filename().string();
        if (name == ".git") continue;
        todo.push_back(
            Folder{kind, entries->path(), kind == Kind::work ? join(rel, name) : std::string()});
      }
    }
    return added;
  }

  void drop(int wd) {
    auto it = by_wd.find(wd);
    if (it == by_wd.end()) return;
    if (it->second.kind == Kind::work) work_wd.erase(it->second.rel);
    by_wd.erase(it);
    ::inotify_rm_watch(inotify.get(), wd);
  }

  // Drops the watches of work folders for which `doomed` holds.
  template <class Doomed>
  void drop_work_folders(Doomed doomed) {
    std::vector<int> wds;
    for (const auto& [wd, folder] : by_wd) {
      if (folder.kind == Kind::work && !folder.root && doomed(folder.rel)) wds.push_back(wd);
    }
    for (int wd : wds) drop(wd);
    std::erase_if(unwatched,
                  [&](const Folder& f) { return f.kind == Kind::work && doomed(f.rel); });
  }

  static bool within(std::string_view rel, std::string_view folder) {
    return rel == folder ||
           (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
  }

  // Tries the folders that found no watch before, until the watches run out again.
  std::size_t retry_unwatched() {
    std::vector<Folder> waiting = std::move(unwatched);
    unwatched.clear();
    std::size_t added = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (!unwatched.empty()) {
        unwatched.push_back(std::move(waiting[i]));
        continue;
      }
      added += watch_tree(waiting[i]);
    }
    return added;
  }

  void watch_everything() {
    watch_tree(Folder{Kind::work, folders.top, "", true});
    watch_tree(Folder{Kind::git, folders.git_dir, "", true});
    if (folders.common_dir != folders.git_dir) {
      watch_tree(Folder{Kind::git, folders.common_dir, "", true});
    }
    // Ignore rules of the repository's own.
    watch_tree(Folder{Kind::git, folders.common_dir / "info", "", false});
    watch_tree(Folder{Kind::refs, folders.common_dir / "refs", "", false});
  }

  // Reads the events queued by now; never blocks. Called with the mutex held.
  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    bool overflow = false;
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: nothing more queued
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        handle(*event, overflow);
      }
    }
    if (overflow) {
      // Events were lost, folders made meanwhile among them: look at every folder again
      // (a folder watched already keeps its watch).
      note_change();
      watch_everything();
    }
  }

  void handle(const inotify_event& event, bool& overflow) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      overflow = true;
      return;
    }
    const auto it = by_wd.find(event.wd);
    if (it == by_wd.end()) return;  // a watch dropped already
    const Folder folder = it->second;
    if ((event.mask & IN_IGNORED) != 0) {
      // The folder went away, and its watch with it.
      if (folder.kind == Kind::work) work_wd.erase(folder.rel);
      by_wd.erase(it);
      if (folder.root) gone = true;
      note_change();
      return;
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      if (folder.root) gone = true;
      note_change();
      return;
    }
    const std::string_view name =
        event.len > 0 ? std::string_view(event.name, ::strnlen(event.name, event.len))
                      : std::string_view();
    const bool is_folder = (event.mask & IN_ISDIR) != 0;
    const bool arrived = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (folder.kind == Kind::work) {
      const std::string rel = join(folder.rel, name);
      // What git ignores changes nothing it reports.
      if (ignored_files.contains(rel) || ignored_folders.contains(rel)) return;
      if (is_folder && name != ".git") {
        if (arrived) watch_tree(Folder{Kind::work, folder.path / fs::path(std::string(name)), rel});
        // A folder moved away keeps its watches under its new name: they go.
        if ((event.mask & IN_MOVED_FROM) != 0) {
          drop_work_folders([&](const std::string& r) { return within(r, rel); });
        }
      }
    } else if (folder.kind == Kind::refs && is_folder && arrived) {
      watch_tree(Folder{Kind::refs, folder.path / fs::path(std::string(name)), ""});
    }
    note_change();
  }

  void run(const std::stop_token& stop) {
    std::stop_callback wake_up(stop, [this] {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    });
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t before = 0;
        {
          std::lock_guard lock(mutex);
          before = serial;
          read_events();
          if (serial == before) continue;
        }
        changes.notify_all();
      }
    }
  }
};

WorkingCopyWatch::WorkingCopyWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WorkingCopyWatch::~WorkingCopyWatch() = default;

Result<std::unique_ptr<WorkingCopyWatch>> WorkingCopyWatch::start(
    const GitFolders& folders, const std::vector<std::string>& ignored, WatchOptions options) {
  if (const char* remote = remote_file_system(folders.top)) {
    return Fail(folders.top.string() + " is on a " + remote +
                " file system, which does not report changes made elsewhere");
  }
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return Fail(std::string("inotify cannot be used: ") + std::strerror(errno));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(inotify);
    return Fail(std::string("inotify cannot be used: ") + std::strerror(errno));
  }
  try {
    auto impl = std::make_unique<Impl>(folders, std::move(options), inotify, wake);
    for (const auto& path : ignored) {
      if (path.ends_with('/')) {
        impl->ignored_folders.insert(path.substr(0, path.size() - 1));
      } else {
        impl->ignored_files.insert(path);
      }
    }
    impl->watch_everything();
    if (impl->by_wd.empty() && impl->unwatched.empty()) {
      return Fail("the working copy's folder cannot be watched: " + folders.top.string());
    }
    Impl* raw = impl.get();
    impl->reader = std::jthread([raw](const std::stop_token& stop) { raw->run(stop); });
    return std::unique_ptr<WorkingCopyWatch>(new WorkingCopyWatch(std::move(impl)));
  } catch (...) {  // out of memory, or no thread to be had
    return Fail("the working copy cannot be watched: out of resources");
  }
}

bool WorkingCopyWatch::changed() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  return impl_->pending;
}

std::optional<WorkingCopyWatch::Clock::time_point> WorkingCopyWatch::settles_at() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  if (!impl_->pending) return std::nullopt;
  return std::min(impl_->last + impl_->options.quiet, impl_->first + impl_->options.longest);
}

void WorkingCopyWatch::take() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  impl_->pending = false;
}

void WorkingCopyWatch::mark_changed() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->note_change();
  }
  impl_->changes.notify_all();
}

void WorkingCopyWatch::wait(Clock::time_point until, const std::stop_token& stop) {
  std::unique_lock lock(impl_->mutex);
  const std::uint64_t seen = impl_->serial;
  impl_->changes.wait_until(lock, stop, until, [&] { return impl_->serial != seen; });
}

void WorkingCopyWatch::set_ignored(const std::vector<std::string>& ignored) {
  Impl& w = *impl_;
  std::lock_guard lock(w.mutex);
  w.read_events();
  std::unordered_set<std::string> folders;
  std::unordered_set<std::string> files;
  for (const auto& path : ignored) {
    if (path.ends_with('/')) {
      folders.insert(path.substr(0, path.size() - 1));
    } else {
      files.insert(path);
    }
  }
  std::vector<std::string> released;
  for (const auto& f : w.ignored_folders) {
    if (!folders.contains(f)) released.push_back(f);
  }
  w.ignored_folders = std::move(folders);
  w.ignored_files = std::move(files);
  w.drop_work_folders([&](const std::string& rel) { return w.under_ignored(rel); });
  std::size_t added = 0;
  for (const auto& rel : released) {
    // Only where the folder above is watched: else it lies in an ignored folder still, or
    // waits for a watch itself.
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (!w.work_wd.contains(parent) || w.work_wd.contains(rel)) continue;
    std::error_code error;
    const fs::path path = w.folders.top / rel;
    if (!fs::is_directory(fs::symlink_status(path, error))) continue;
    added += w.watch_tree(Impl::Folder{Impl::Kind::work, path, rel});
  }
  added += w.retry_unwatched();
  // What changed in the new folders before their watches were set is read once more.
  if (added > 0) w.note_change();
  if (w.pending) w.changes.notify_all();
}

bool WorkingCopyWatch::complete() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  return impl_->unwatched.empty() && !impl_->gone;
}

std::string WorkingCopyWatch::problem() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  if (impl_->gone) return "the working copy or its git folder was moved or removed";
  if (!impl_->unwatched.empty()) {
    return "the system's inotify watches ran out (fs.inotify.max_user_watches) with " +
           std::to_string(impl_->by_wd.size()) + " folders watched";
  }
  return {};
}

bool WorkingCopyWatch::lost() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  return impl_->gone;
}

std::size_t WorkingCopyWatch::watched_folders() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  return impl_->by_wd.size();
}

}  // namespace kelvane

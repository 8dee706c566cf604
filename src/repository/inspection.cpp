// One look at a working copy: a single `git status` for the branch and the changed paths,
// the identity, top folder and (when asked for) changed line ranges asked beside it, the
// paths of commits not yet pushed, then the privacy filter and the board's limits.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

namespace {

// What `git status --porcelain=v2 -z --branch` says.
struct StatusRecords {
  std::string head_oid;      // empty before the first commit
  std::string branch;        // "HEAD" when detached
  std::string upstream;      // empty without one
  std::string ahead_behind;  // "+3 -0": commits the upstream has not got, and the other way
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
  std::vector<std::string> ignored;
};

// The part of a record after `fields` space-separated fields: the path, whatever it holds.
std::string_view after_fields(std::string_view record, int fields) {
  for (int i = 0; i < fields; ++i) {
    const std::size_t space = record.find(' ');
    if (space == std::string_view::npos) return {};
    record.remove_prefix(space + 1);
  }
  return record;
}

Result<StatusRecords> parse_status(std::string_view out) {
  StatusRecords s;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    if (end == std::string_view::npos)
      return Fail("git: status output ends in the middle of a record");
    const std::string_view record = out.substr(0, end);
    out.remove_prefix(end + 1);
    if (record.size() < 2) continue;
    switch (record[0]) {
      case '#': {
        const std::string_view header = record.substr(2);
        auto value = [&](std::string_view key) -> std::optional<std::string_view> {
          if (!header.starts_with(key) || header.size() <= key.size() ||
              header[key.size()] != ' ') {
            return std::nullopt;
          }
          return header.substr(key.size() + 1);
        };
        if (auto v = value("branch.oid")) {
          if (*v != "(initial)") s.head_oid = *v;
        } else if (auto h = value("branch.head")) {
          s.branch = *h == "(detached)" ? "HEAD" : decode_utf8(*h);
        } else if (auto u = value("branch.upstream")) {
          s.upstream = *u;
        } else if (auto ab = value("branch.ab")) {
          s.ahead_behind = *ab;
        }
        break;
      }
      case '1':  // ordinary change: XY sub mH mI mW hH hI path
        s.tracked.emplace_back(after_fields(record, 8));
        break;
      case '2': {  // rename or copy (not asked for, but read right): ... Xscore path, origPath
        s.tracked.emplace_back(after_fields(record, 9));
        const std::size_t orig_end = out.find('\0');
        if (orig_end == std::string_view::npos)
          return Fail("git: status output ends in the middle of a record");
        s.tracked.emplace_back(out.substr(0, orig_end));
        out.remove_prefix(orig_end + 1);
        break;
      }
      case 'u':  // unmerged: XY sub m1 m2 m3 mW h1 h2 h3 path
        s.tracked.emplace_back(after_fields(record, 10));
        break;
      case '?':
        s.untracked.emplace_back(record.substr(2));
        break;
      case '!':
        s.ignored.emplace_back(record.substr(2));
        break;
      default:  // anything newer is skipped
        break;
    }
  }
  return s;
}

std::vector<std::string> split_nul(std::string_view out) {
  std::vector<std::string> parts;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    parts.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return parts;
}

std::vector<std::string> status_args(bool fold_untracked) {
  return {"status", "--porcelain=v2", "-z", "--branch",
          fold_untracked ? "--untracked-files=normal" : "--untracked-files=all",
          // What an ignore pattern matches, not what lies below it: ignored folders come
          // as one entry each, and git does not walk them.
          "--ignored=matching", "--no-renames", "--"};
}

// Identity and top folder, and the commit the remote's default branch is at. Asked on a
// thread of its own while `git status` runs.
struct Names {
  Result<std::filesystem::path> top = Fail("not asked");
  std::string remote;
  std::string default_target;  // commit id of refs/remotes/origin/HEAD, if any
};

// What tells a changed file's content apart from one look to the next without reading it:
// size, inode and times to the nanosecond (a file that is gone says so), one line a path.
std::string file_states(const std::filesystem::path& top, const std::vector<std::string>& paths) {
  std::string out;
  out.reserve(paths.size() * 64);
  for (const auto& path : paths) {
    out += path;
    struct stat st {};
    if (::lstat((top / path).c_str(), &st) != 0) {
      out += " gone\n";
      continue;
    }
    out += ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_ino) + ' ' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ' ' +
           std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec) + '\n';
  }
  return out;
}

Names ask_names(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  Names n;
  // One run for the top folder and the default branch: rev-parse prints the top, then the
  // commit when the ref exists (a missing one only makes it end with status 1).
  auto out = git_run(
      folder,
      {"rev-parse", "--show-toplevel", "-q", "--verify", "refs/remotes/origin/HEAD^{commit}"},
      limit);
  if (!out) {
    n.top = Fail(out.error());
    return n;
  }
  std::string_view text = out->output;
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos || line_end == 0) {
    n.top = Fail(out->error.empty() ? "git: not inside a working copy" : out->error);
    return n;
  }
  n.top = std::filesystem::path(std::string(text.substr(0, line_end)));
  if (out->status == 0) n.default_target = trim(text.substr(line_end + 1));
  auto remote = git_run(folder, {"config", "--get", "remote.origin.url"}, limit);
  if (remote && remote->status == 0) n.remote = trim(decode_utf8(remote->output));
  return n;
}

}  // namespace

Result<Inspection> inspect(const std::filesystem::path& folder, const PrivacyFilter& privacy,
                           const ReportLimits& limits, InspectionMemory* memory,
                           std::chrono::milliseconds limit) {
  if (folder.empty()) return Fail("no folder to inspect");
  Names names;
  Result<std::string> status = Fail("not asked");
  {
    std::jthread beside([&] { names = ask_names(folder, limit); });
    status = git(folder, status_args(false), limit);
  }
  if (!names.top) return Fail(names.top.error());
  if (!status) return Fail(status.error());
  auto records = parse_status(*status);
  if (!records) return Fail(records.error());

  Inspection result;
  result.top = *names.top;
  result.branch = records->branch;
  result.ignored = std::move(records->ignored);
  if (!names.remote.empty()) {
    result.repo = decode_utf8(identity_from_remote(names.remote));
  } else {
    result.repo = decode_utf8(result.top.filename().string());
  }

  // Paths changed by commits the target has not got: from the merge base to HEAD. The
  // remote's default branch first, so that a branch pushed to its own upstream still
  // counts until it is merged; else the upstream, when HEAD is ahead of it.
  std::vector<std::string> committed_paths;
  if (!records->head_oid.empty()) {
    std::string target_rev;
    std::string key;
    if (!names.default_target.empty()) {
      result.target = "refs/remotes/origin/HEAD";
      target_rev = names.default_target;
      key = target_rev + " " + records->head_oid;
    } else if (!records->upstream.empty()) {
      result.target = records->upstream;
      // The counts change when the upstream moves: a fetch makes the paths be asked again.
      if (!records->ahead_behind.empty() && !records->ahead_behind.starts_with("+0 ")) {
        target_rev = "@{upstream}";
        key = "@{upstream} " + records->upstream + " " + records->ahead_behind + " " +
              records->head_oid;
      }
    }
    if (!key.empty() && memory != nullptr && memory->commits_key == key) {
      committed_paths = memory->commits_paths;
    } else if (!key.empty()) {
      auto diff = git(result.top,
                      {"diff", "-z", "--name-only", "--no-renames", "--no-ext-diff",
                       "--no-textconv", "--merge-base", target_rev, records->head_oid, "--"},
                      limit);
      // Histories without a common commit have nothing that counts as unpushed.
      if (diff) committed_paths = split_nul(*diff);
      if (memory != nullptr && diff) {
        memory->commits_key = key;
        memory->commits_paths = committed_paths;
      }
    }
  }

  // Keep what may be reported; note what cannot travel.
  auto reportable = [&](const std::string& path) {
    if (privacy.hides(path)) return false;
    if (!is_utf8(path) || path.size() > limits.max_path_bytes || path.empty()) {
      result.unreportable.push_back(path);
      return false;
    }
    return true;
  };
  std::vector<std::string> tracked;
  std::unordered_set<std::string_view> in_working_copy;
  for (auto& p : records->tracked) {
    in_working_copy.insert(p);
    if (reportable(p)) tracked.push_back(p);
  }
  for (auto& p : records->untracked) in_working_copy.insert(p);
  std::vector<std::string> only_committed;
  for (auto& p : committed_paths) {
    if (in_working_copy.contains(p)) continue;
    if (reportable(p)) only_committed.push_back(p);
  }
  std::vector<std::string> untracked;
  for (auto& p : records->untracked) {
    if (reportable(p)) untracked.push_back(p);
  }
  result.changed = tracked.size() + only_committed.size() + untracked.size();

  // Too many to report: untracked files fold into their folders, as git shows them with
  // --untracked-files=normal (a folder holding no tracked file is one entry ending in "/").
  if (result.changed > limits.max_paths && !records->untracked.empty()) {
    auto normal = git(result.top, status_args(true), limit);
    if (!normal) return Fail(normal.error());
    auto folded = parse_status(*normal);
    if (!folded) return Fail(folded.error());
    // Names that cannot travel were noted when the files were listed one by one.
    const std::size_t noted = result.unreportable.size();
    std::vector<std::string> kept;
    for (auto& p : folded->untracked) {
      if (reportable(p)) kept.push_back(std::move(p));
    }
    result.unreportable.resize(noted);
    untracked = std::move(kept);
    result.folded = true;
  }

  result.files.reserve(
      std::min(limits.max_paths, tracked.size() + only_committed.size() + untracked.size()));
  auto add = [&](std::vector<std::string>& from, bool committed) {
    for (auto& p : from) {
      if (result.files.size() >= limits.max_paths) {
        result.cut = true;
        return;
      }
      if (committed) result.committed.push_back(p);
      result.files.push_back(std::move(p));
    }
  };
  add(tracked, false);
  add(only_committed, true);
  add(untracked, false);

  if (limits.lines && !records->head_oid.empty()) {
    // Against the remote's default branch when there is one, else the upstream, else HEAD.
    std::string lines_rev;
    std::string key;
    if (!names.default_target.empty()) {
      lines_rev = names.default_target;
      key = lines_rev;
    } else if (!records->upstream.empty()) {
      lines_rev = "@{upstream}";
      key = "@{upstream} " + records->upstream + " " + records->ahead_behind;
    }
    key += " " + records->head_oid + "\n" + file_states(result.top, records->tracked);
    const ChangedLines* all = nullptr;
    Result<ChangedLines> read = Fail("not read");
    if (memory != nullptr && memory->lines_key == key) {
      all = &memory->lines;
    } else {
      read = changed_lines(result.top, lines_rev, limit);
      if (read && memory != nullptr) {
        memory->lines_key = std::move(key);
        memory->lines = std::move(*read);
        all = &memory->lines;
      } else if (read) {
        all = &*read;
      }
    }
    // Without them the light compares whole files, as it always could: a failure here
    // (histories without a common commit) costs the detail, never the report.
    if (all != nullptr) {
      for (const auto& path : result.files) {
        if (result.lines.size() >= limits.max_files_with_lines) break;
        const auto it = all->find(path);
        if (it != all->end()) result.lines.emplace(path, it->second);
      }
    }
  }
  return result;
}

Result<std::vector<std::string>> dirty_files(const std::filesystem::path& folder,
                                             std::string_view ignore_text,
                                             std::chrono::milliseconds limit) {
  auto found = inspect(folder, PrivacyFilter(ignore_text), {}, nullptr, limit);
  if (!found) return Fail(found.error());
  return std::move(found->files);
}

}  // namespace kelvane

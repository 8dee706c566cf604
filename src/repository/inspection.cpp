// One look at a working copy: a single `git status` for the branch and the changed paths,
// the identity, top folder and (when asked for) changed line ranges asked beside it, the
// paths of commits not yet pushed, then the privacy filter and the board's limits. Only
// commands that never write the repository are run.
#include <algorithm>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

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

std::vector<std::string> status_args(bool fold_untracked) {
  return {"status", "--porcelain=v2", "-z", "--branch",
          fold_untracked ? "--untracked-files=normal" : "--untracked-files=all",
          // What an ignore pattern matches, not what lies below it: ignored folders come
          // as one entry each, and git does not walk them.
          "--ignored=matching", "--no-renames", "--"};
}

// What is asked beside `git status`: identity, top folder, the commit the remote's default
// branch is at and where a stopped rebase keeps its state.
struct Names {
  Result<std::filesystem::path> top = Fail("not asked");
  std::string remote;
  std::string default_target;  // commit id of refs/remotes/origin/HEAD, if any
  std::filesystem::path rebase_folders[2];
};

Names ask_names(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  Names n;
  // One run for the top folder, the rebase state's folders and the default branch:
  // rev-parse prints them in that order, the commit only when the ref exists (a missing one
  // only makes it end with status 1).
  auto out = git_run(folder,
                     {"rev-parse", "--show-toplevel", "--git-path", "rebase-merge", "--git-path",
                      "rebase-apply", "-q", "--verify", "refs/remotes/origin/HEAD^{commit}"},
                     limit);
  if (!out) {
    n.top = Fail(out.error());
    return n;
  }
  std::vector<std::string_view> lines;
  std::string_view text = out->output;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 3 || lines[0].empty()) {
    n.top = Fail(out->error.empty() ? "git: not inside a working copy" : out->error);
    return n;
  }
  n.top = std::filesystem::path(std::string(lines[0]));
  for (int i = 0; i < 2; ++i) {
    const std::filesystem::path p(std::string(lines[1 + i]));
    n.rebase_folders[i] = p.is_absolute() ? p : folder / p;
  }
  if (out->status == 0 && lines.size() > 3) n.default_target = trim(lines[3]);
  auto remote = git_run(folder, {"config", "--get", "remote.origin.url"}, limit);
  if (remote && remote->status == 0) n.remote = trim(decode_utf8(remote->output));
  return n;
}

// A rebase stopped on the way (a conflict, an edit): the branch it rebases, and the commit
// that branch was at, whose commits not replayed yet still count as unpushed.
struct Rebase {
  std::string branch;
  std::string orig_head;
};

std::optional<Rebase> stopped_rebase(const Names& names) {
  for (const auto& folder : names.rebase_folders) {
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) continue;
    const auto read = [&](const char* name) {
      std::ifstream in(folder / name);
      std::string line;
      std::getline(in, line);
      return trim(line);
    };
    Rebase rebase;
    const std::string head_name = read("head-name");
    if (head_name.starts_with("refs/heads/")) rebase.branch = head_name.substr(11);
    rebase.orig_head = read("orig-head");
    if (!is_object_id(rebase.orig_head)) rebase.orig_head.clear();
    if (rebase.branch.empty() && rebase.orig_head.empty()) continue;
    return rebase;
  }
  return std::nullopt;
}

// A ref that unpushed work is measured against, as tried in turn.
struct Candidate {
  std::string name;  // what Inspection::target says
  std::string rev;   // what git is asked with
  std::string key;   // what tells that its merge base with HEAD is still the same
};

// The refs to measure against, in order: the remote's default branch, so that a branch
// pushed to its own upstream still counts until it is merged; then the branch's upstream.
std::vector<Candidate> candidates(const Names& names, const StatusRecords& records,
                                  const std::optional<Rebase>& rebase) {
  std::vector<Candidate> list;
  if (!names.default_target.empty()) {
    list.push_back({"refs/remotes/origin/HEAD", names.default_target,
                    "o " + names.default_target + " " + records.head_oid});
  }
  if (!records.upstream.empty()) {
    // The counts change when the upstream moves: a fetch makes the base be asked again.
    list.push_back({records.upstream, "@{upstream}",
                    "u " + records.upstream + " " + records.ahead_behind + " " + records.head_oid});
  } else if (rebase && !rebase->branch.empty()) {
    list.push_back({rebase->branch + "@{upstream}", rebase->branch + "@{upstream}",
                    "r " + rebase->branch + " " + records.head_oid});
  }
  return list;
}

// The merge base of `rev` with `commit`; empty when they share no history or `rev` is gone.
std::string merge_base(const std::filesystem::path& top, const std::string& rev,
                       const std::string& commit, std::chrono::milliseconds limit) {
  auto run = git_run(top, {"merge-base", rev, commit}, limit);
  if (!run || run->status != 0) return {};
  std::string id = trim(run->output);
  return is_object_id(id) ? id : std::string();
}

// Finds the target and the merge base of HEAD with it (remembered while HEAD and the
// target stay). A target that shares no history with HEAD (a branch from an orphan) gives
// way to the next; with none, the working copy is measured against HEAD.
void find_base(const std::filesystem::path& top, const std::vector<Candidate>& list,
               const std::string& head, InspectionMemory& memory, std::chrono::milliseconds limit) {
  std::string key;
  for (const auto& c : list) key += c.key + "\n";
  if (key == memory.base_key) return;
  memory.base_key = key;
  memory.target.clear();
  memory.merge_base.clear();
  for (const auto& c : list) {
    std::string base = merge_base(top, c.rev, head, limit);
    if (base.empty()) continue;
    memory.target = c.name;
    memory.merge_base = std::move(base);
    return;
  }
}

std::vector<std::string> paths_between(const std::filesystem::path& top, const std::string& from,
                                       const std::string& to, std::chrono::milliseconds limit) {
  if (from.empty() || from == to) return {};
  auto diff = git(top,
                  {"diff-tree", "-r", "-z", "--name-only", "--no-renames", "--no-ext-diff",
                   "--no-textconv", from, to, "--"},
                  limit);
  return diff ? split_nul(*diff) : std::vector<std::string>{};
}

// The paths changed by commits the target has not got: from the merge base to HEAD, and
// while a rebase is stopped, to the commit the branch was at as well.
std::vector<std::string> committed_paths(const std::filesystem::path& top,
                                         const std::vector<Candidate>& list,
                                         const std::string& head,
                                         const std::optional<Rebase>& rebase,
                                         InspectionMemory& memory,
                                         std::chrono::milliseconds limit) {
  const std::string orig = rebase ? rebase->orig_head : std::string();
  const std::string key = memory.base_key + memory.merge_base + " " + orig;
  if (key == memory.commits_key) return memory.commits_paths;
  std::vector<std::string> paths;
  if (!memory.merge_base.empty()) paths = paths_between(top, memory.merge_base, head, limit);
  if (!orig.empty() && orig != head) {
    std::string orig_base;
    for (const auto& c : list) {
      if (c.name != memory.target) continue;
      orig_base = merge_base(top, c.rev, orig, limit);
    }
    auto more = paths_between(top, orig_base, orig, limit);
    std::sort(paths.begin(), paths.end());
    for (auto& p : more) {
      if (!std::binary_search(paths.begin(), paths.end(), p)) paths.push_back(std::move(p));
    }
  }
  memory.commits_key = key;
  memory.commits_paths = paths;
  return paths;
}

// Fills the report's lists: each path once, less what the privacy patterns hide and what
// cannot travel; untracked files folded into their folders when there are too many.
Result<bool> list_paths(Inspection& result, StatusRecords& records,
                        std::vector<std::string>& committed_paths, const PrivacyFilter& privacy,
                        const ReportLimits& limits, std::chrono::milliseconds limit) {
  // A path git lists twice (a file removed from the index but still on disk is deleted
  // and untracked at once) is reported once.
  std::unordered_set<std::string> listed;
  auto reportable = [&](const std::string& path) {
    if (privacy.hides(path)) return false;
    if (!is_utf8(path) || path.size() > limits.max_path_bytes || path.empty()) {
      result.unreportable.push_back(path);
      return false;
    }
    return true;
  };
  auto keep = [&](std::vector<std::string>& from, std::vector<std::string>& into) {
    for (auto& p : from) {
      if (!listed.insert(p).second) continue;
      if (reportable(p)) into.push_back(std::move(p));
    }
  };
  std::vector<std::string> tracked;
  keep(records.tracked, tracked);
  std::vector<std::string> untracked;
  keep(records.untracked, untracked);
  std::vector<std::string> only_committed;
  keep(committed_paths, only_committed);
  result.changed = tracked.size() + only_committed.size() + untracked.size();

  // Too many to report: untracked files fold into their folders, as git shows them with
  // --untracked-files=normal (a folder holding no tracked file is one entry ending in "/").
  if (result.changed > limits.max_paths && !untracked.empty()) {
    auto normal = git(result.top, status_args(true), limit);
    if (!normal) return Fail(normal.error());
    auto folded = parse_status(*normal);
    if (!folded) return Fail(folded.error());
    // Names that cannot travel were noted when the files were listed one by one.
    const std::size_t noted = result.unreportable.size();
    std::unordered_set<std::string_view> other(tracked.begin(), tracked.end());
    other.insert(only_committed.begin(), only_committed.end());
    untracked.clear();
    for (auto& p : folded->untracked) {
      if (!other.contains(p) && reportable(p)) untracked.push_back(std::move(p));
    }
    result.unreportable.resize(noted);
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
  return true;
}

// Keeps the lines of the files the report lists, at most as many as a report carries.
void take_lines(Inspection& result, ChangedLines&& read, const ReportLimits& limits) {
  if (read.empty()) return;
  for (const auto& path : result.files) {
    if (result.lines.size() >= limits.max_files_with_lines) break;
    const auto it = read.find(path);
    if (it != read.end()) result.lines.emplace(path, std::move(it->second));
  }
}

}  // namespace

Result<Inspection> inspect(const std::filesystem::path& folder, const PrivacyFilter& privacy,
                           const ReportLimits& limits, InspectionMemory* memory,
                           std::chrono::milliseconds limit) {
  if (folder.empty()) return Fail("no folder to inspect");
  InspectionMemory scratch;
  InspectionMemory& remembered = memory != nullptr ? *memory : scratch;
  const bool want_lines = limits.lines && (limits.all_lines || !limits.line_paths.empty());
  const std::vector<std::string>* line_paths = limits.all_lines ? nullptr : &limits.line_paths;
  Names names;
  Result<std::string> status = Fail("not asked");
  // The lines are read beside the status against the merge base of the last look, and
  // taken when it still holds.
  Result<ChangedLines> lines = Fail("not read");
  const std::string lines_key = remembered.base_key;
  {
    std::jthread beside([&] { names = ask_names(folder, limit); });
    std::optional<std::jthread> reading;
    if (want_lines && !lines_key.empty()) {
      reading.emplace(
          [&, base = remembered.merge_base.empty() ? std::string("HEAD") : remembered.merge_base] {
            lines = changed_lines(folder, base, line_paths, limit);
          });
    }
    status = git(folder, status_args(false), limit);
  }
  if (!names.top) return Fail(names.top.error());
  if (!status) return Fail(status.error());
  auto records = parse_status(*status);
  if (!records) return Fail(records.error());

  Inspection result;
  result.top = *names.top;
  result.branch = records->branch;
  result.head = records->head_oid;
  result.ignored = std::move(records->ignored);
  if (!names.remote.empty()) {
    result.repo = decode_utf8(identity_from_remote(names.remote));
  } else {
    result.repo = decode_utf8(result.top.filename().string());
  }
  const auto rebase = stopped_rebase(names);
  if (rebase && !rebase->branch.empty() && result.branch == "HEAD") {
    result.branch = decode_utf8(rebase->branch);
  }
  // While a rebase is stopped HEAD is a rebuilt commit on top of the target, which would
  // make the whole branch look merged; the branch's own commit holds its work.
  result.committed_head = rebase && !rebase->orig_head.empty() ? rebase->orig_head : result.head;

  std::vector<std::string> committed;
  if (!records->head_oid.empty()) {
    const auto list = candidates(names, *records, rebase);
    find_base(result.top, list, records->head_oid, remembered, limit);
    result.target = remembered.target;
    committed = committed_paths(result.top, list, records->head_oid, rebase, remembered, limit);
  }
  if (auto listed = list_paths(result, *records, committed, privacy, limits, limit); !listed) {
    return Fail(listed.error());
  }

  if (want_lines && !records->head_oid.empty()) {
    if (!lines || lines_key != remembered.base_key) {
      const std::string base = remembered.merge_base.empty() ? "HEAD" : remembered.merge_base;
      lines = changed_lines(result.top, base, line_paths, limit);
    }
    // Without them the light compares whole files, as it always could: a failure here
    // costs the detail, never the report.
    if (lines) take_lines(result, std::move(*lines), limits);
  }
  return result;
}

Result<bool> contains_commit(const std::filesystem::path& top, std::string_view target,
                             std::string_view commit, std::chrono::milliseconds limit) {
  if (!is_object_id(commit) || target.empty() || target.starts_with('-')) return false;
  auto run = git_run(top, {"merge-base", "--is-ancestor", std::string(commit), std::string(target)},
                     limit);
  if (run) return run->status == 0;  // 1: not contained
  // A commit this copy does not have (yet) is not merged here; any other failure is one.
  const auto known =
      git_run(top, {"rev-parse", "-q", "--verify", std::string(commit) + "^{commit}"}, limit);
  if (known && known->status == 1) return false;
  return Fail(run.error());
}

Result<std::vector<std::string>> dirty_files(const std::filesystem::path& folder,
                                             std::string_view ignore_text,
                                             std::chrono::milliseconds limit) {
  auto found = inspect(folder, PrivacyFilter(ignore_text), {}, nullptr, limit);
  if (!found) return Fail(found.error());
  return std::move(found->files);
}

}  // namespace kelvane

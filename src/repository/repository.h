// Repository inspection: the one runner of git, the repository identity and branch,
// and the changed-file list filtered by the privacy patterns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "repository/line_ranges.h"
#include "repository/privacy.h"

namespace kelvane {

// How long one git run may take before it is stopped.
inline constexpr std::chrono::milliseconds kGitTimeLimit{60'000};

// Runs `git` (found through PATH, no shell) in `folder` with `args`, in an environment
// without the variables that would point it at another repository, index or object store,
// and without taking git's optional locks. Returns its standard output byte for byte.
// Fails when there is no folder, when git cannot be started (not installed), when it ends
// with a failure status or by a signal, and when it runs past `limit` (then it is killed
// with every process it started): in none of these cases is its output, complete or not,
// taken for an answer. The failure text starts with "git: " and carries git's own first
// error line, shortened.
Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = kGitTimeLimit);

// A git run that ended normally: with status 0, or with status 1, which some commands use
// to answer "no" (a missing ref or key). git() fails for both but 0; `error` is then its
// reason. Every other failure fails as it does for git().
struct GitRun {
  int status = 0;
  std::string output;
  std::string error;
};
Result<GitRun> git_run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = kGitTimeLimit);

// The environment every git run gets: this process's, less the variables that select
// another repository, index, object store or configuration, plus the ones that keep git
// from taking optional locks and from prompting.
std::vector<std::string> git_environment();

// The identity a remote address gives: its host as written (no scheme, user, password
// or port), "/" and its path without leading or trailing "/" and without a final ".git".
// A local path or file:// URL gives the path. Never holds credentials.
std::string identity_from_remote(std::string_view address);

// The identity that names the project: the origin remote reduced to host and path, else
// the name of the working copy's top folder; empty when neither can be found.
std::string repo_id(const std::filesystem::path& folder,
                    std::chrono::milliseconds limit = kGitTimeLimit);
// The branch HEAD names ("HEAD" when it is detached), also before the branch's first
// commit. Fails when git cannot tell.
Result<std::string> current_branch(const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit = kGitTimeLimit);
// The top folder of the working copy that holds `folder`. Fails, with git's reason, when
// it is not inside one.
Result<std::filesystem::path> top_folder(const std::filesystem::path& folder,
                                         std::chrono::milliseconds limit = kGitTimeLimit);

// Where git keeps what makes up a working copy's state.
struct GitFolders {
  std::filesystem::path top;         // the working copy's top folder
  std::filesystem::path git_dir;     // HEAD and the index (a linked worktree's own folder)
  std::filesystem::path common_dir;  // refs, packed-refs and the configuration
};
// The folders of the working copy that holds `folder`, as absolute paths. Worktrees and
// submodules keep them outside the working copy (their ".git" is a file naming them).
Result<GitFolders> git_folders(const std::filesystem::path& folder,
                               std::chrono::milliseconds limit = kGitTimeLimit);

// What one report may carry; the board says so in its /health reply.
struct ReportLimits {
  std::size_t max_paths = 20'000;
  std::size_t max_path_bytes = 1'024;
  // Whether the report carries changed line ranges, and for at most how many files.
  bool lines = false;
  std::size_t max_files_with_lines = kMaxFilesWithLines;
  // With `lines`: the changed files whose ranges are read (those a teammate changes too),
  // or every changed file with `all_lines`.
  std::vector<std::string> line_paths = {};
  bool all_lines = false;
};

// Everything one look at the working copy found.
struct Inspection {
  std::filesystem::path top;  // the working copy's top folder
  std::string repo;           // the identity
  // The branch; while a rebase is stopped, the branch being rebased.
  std::string branch;
  std::string head;  // the commit id of HEAD; empty before the first commit
  // The commit holding the paths changed only in unpushed commits: HEAD, or while a rebase
  // is stopped, the commit the branch was at before it.
  std::string committed_head;
  // What a report lists, each path once: changed tracked paths, then paths changed only in
  // commits not yet pushed, then untracked paths (folded into folders ending in "/" when
  // there are too many), exactly as the file names' bytes, less those the privacy patterns
  // hide and those that cannot be reported. At most ReportLimits::max_paths.
  std::vector<std::string> files;
  // The entries of `files` that are changed only in commits the target has not got yet.
  std::vector<std::string> committed;
  // Changed paths that cannot travel in a report: not valid UTF-8, or longer than the board
  // takes. Their bytes as git gave them.
  std::vector<std::string> unreportable;
  // The reportable changed paths before untracked files were folded or the list was cut.
  std::size_t changed = 0;
  bool folded = false;  // untracked files were folded into their folders
  bool cut = false;     // `files` holds only the first max_paths entries
  // The ref that unpushed commits are measured against ("refs/remotes/origin/HEAD" or the
  // branch's upstream); empty when there is none, or when it shares no history with HEAD.
  std::string target;
  // What an ignore pattern of git's matches and git therefore does not list, relative to
  // `top`, the names' bytes: untracked files, and folders (ending in "/") holding no
  // tracked file, whose content git does not look at.
  std::vector<std::string> ignored;
  // With ReportLimits::lines: the changed line ranges of the entries of `files` asked for
  // that git tracks, against the merge base with `target` (or HEAD without one). A file
  // missing here is compared as a whole.
  ChangedLines lines;
};

// What a working copy's inspection keeps from one run to the next, so that the merge base
// and the paths of unpushed commits are asked of git only when HEAD or the target moved.
struct InspectionMemory {
  std::string base_key;    // what the merge base was found for
  std::string target;      // the target it was found with
  std::string merge_base;  // empty when no target shares history with HEAD
  std::string commits_key;
  std::vector<std::string> commits_paths;
};

// Inspects the working copy that holds `folder`. Fails when a git run it needs fails: a
// list that may be incomplete is never returned. `limit` bounds each git run. Nothing it
// runs writes to the repository, its index included.
Result<Inspection> inspect(const std::filesystem::path& folder, const PrivacyFilter& privacy,
                           const ReportLimits& limits = {}, InspectionMemory* memory = nullptr,
                           std::chrono::milliseconds limit = kGitTimeLimit);

// Whether `commit` is contained in `target` (an ancestor of it or the same); false as well
// for a commit this repository does not have.
Result<bool> contains_commit(const std::filesystem::path& top, std::string_view target,
                             std::string_view commit,
                             std::chrono::milliseconds limit = kGitTimeLimit);

// The changed paths (working copy and unpushed commits) as inspect lists them.
Result<std::vector<std::string>> dirty_files(const std::filesystem::path& folder,
                                             std::string_view ignore_text,
                                             std::chrono::milliseconds limit = kGitTimeLimit);

struct RepoInfo {
  std::string repo;
  std::string branch;
  std::uint64_t dirty = 0;
  std::string top;  // the working copy's top folder; empty when `folder` is in none

  bool operator==(const RepoInfo&) const = default;
};
RepoInfo repo_info(const std::filesystem::path& folder, std::string_view ignore_text);

// The working copy a folder choice stands for: git's own ".git" folder (which a file
// chooser's completion picks easily once the working copy's path is typed) stands for the
// folder holding it; any other choice is itself.
std::filesystem::path working_copy_of_choice(const std::filesystem::path& chosen);

}  // namespace kelvane

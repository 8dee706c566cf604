// Repository inspection: the one runner of git, the repository identity and branch,
// and the changed-file list filtered by the privacy patterns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "repository/privacy.h"

namespace kelvane {

// How long one git run may take before it is stopped.
inline constexpr std::chrono::milliseconds kGitTimeLimit{60'000};

// Runs `git` (found through PATH, no shell) in `folder` with `args`; returns its standard
// output decoded as UTF-8 (invalid sequences replaced by U+FFFD). Fails when there is no
// folder, when git cannot be started, when it ends with a failure status or by a signal,
// and when it runs past `limit` (then it is killed with every process it started): in
// none of these cases is its output, complete or not, taken for an answer.
Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = kGitTimeLimit);

// The identity that names the project: the origin remote reduced to host and path, else
// the name of the working copy's top folder; empty when neither can be found.
std::string repo_id(const std::filesystem::path& folder,
                    std::chrono::milliseconds limit = kGitTimeLimit);
// The branch HEAD names ("HEAD" when it is detached), also before the branch's first
// commit. Fails when git cannot tell.
Result<std::string> current_branch(const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit = kGitTimeLimit);

struct RepoInfo {
  std::string repo;
  std::string branch;
  std::uint64_t dirty = 0;

  bool operator==(const RepoInfo&) const = default;
};
RepoInfo repo_info(const std::filesystem::path& folder, std::string_view ignore_text);

// The working copy a folder choice stands for: git's own ".git" folder (which a file
// chooser's completion picks easily once the working copy's path is typed) stands for the
// folder holding it; any other choice is itself.
std::filesystem::path working_copy_of_choice(const std::filesystem::path& chosen);

// The bytes of a path that git printed in C-style quotes, without the quotes and escapes.
// A text that is not such a quoted form comes back unchanged.
std::string unquote_git_path(std::string_view printed);

// The changed tracked paths (also the staged ones before the first commit), then the
// untracked ones, in git's order, minus those a pattern hides. Fails when a git run it
// needs fails: a list that may be incomplete is never returned.
// `limit` bounds each git run.
Result<std::vector<std::string>> dirty_files(const std::filesystem::path& folder,
                                             const std::vector<std::string>& patterns,
                                             std::chrono::milliseconds limit = kGitTimeLimit);

}  // namespace kelvane

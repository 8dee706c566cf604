// Repository inspection: the one runner of git, the repository identity and branch,
// and the changed-file list filtered by the privacy patterns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Runs `git` (found through PATH, no shell) in `folder` with `args`; returns its standard
// output decoded as UTF-8 (invalid sequences replaced by U+FFFD). Never fails: any problem
// gives an empty or partial text. An empty folder starts no process.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Removes characters with the Unicode White_Space property from both ends.
std::string trim(std::string_view text);

std::string repo_id(const std::filesystem::path& folder);
std::string current_branch(const std::filesystem::path& folder);

struct RepoInfo {
  std::string repo;
  std::string branch;
  std::uint64_t dirty = 0;
};
RepoInfo repo_info(const std::filesystem::path& folder, std::string_view ignore_text);

std::vector<std::string> parse_ignore_list(std::string_view ignore_text);
bool matches_pattern(std::string_view path, std::string_view pattern);
std::vector<std::string> dirty_files(const std::filesystem::path& folder,
                                     const std::vector<std::string>& patterns);

}  // namespace kelvane

// The page's view of a folder, what a folder choice stands for, and git's quoted names.
#include "repository/repository.h"

#include <string>
#include <string_view>

namespace kelvane {

RepoInfo repo_info(const std::filesystem::path& folder, std::string_view ignore_text) {
  RepoInfo info;
  auto found = inspect(folder, PrivacyFilter(ignore_text));
  if (found) {
    info.repo = found->repo;
    info.branch = found->branch;
    info.dirty = found->changed;
    info.top = found->top.string();
    return info;
  }
  // git cannot list the changes, but may still name the project and the branch.
  info.repo = repo_id(folder);
  info.branch = current_branch(folder).value_or("");
  if (auto top = top_folder(folder)) info.top = top->string();
  return info;
}

std::filesystem::path working_copy_of_choice(const std::filesystem::path& chosen) {
  const std::filesystem::path folder = chosen.has_filename() ? chosen : chosen.parent_path();
  if (folder.filename() == ".git" && folder.has_parent_path() && folder.parent_path() != folder)
    return folder.parent_path();
  return chosen;
}

}  // namespace kelvane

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

std::string unquote_git_path(std::string_view printed) {
  if (printed.size() < 2 || printed.front() != '"' || printed.back() != '"') {
    return std::string(printed);
  }
  std::string_view body = printed.substr(1, printed.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\' || i + 1 == body.size()) {
      out.push_back(c);
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        if (e >= '0' && e <= '3' && i + 2 < body.size() && body[i + 1] >= '0' &&
            body[i + 1] <= '7' && body[i + 2] >= '0' && body[i + 2] <= '7') {
          out.push_back(static_cast<char>(((e - '0') << 6) | ((body[i + 1] - '0') << 3) |
                                          (body[i + 2] - '0')));
          i += 2;
        } else {
          out.push_back(e);  // \" and \\ and anything git does not write
        }
    }
  }
  return out;
}

}  // namespace kelvane

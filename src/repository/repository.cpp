// Repository identity, branch, changed-file collection and the privacy filter.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

namespace {

// Rewrites a remote address into host and path: each step at most once, in this order.
std::string identity_from_remote(std::string_view address) {
  auto drop_prefix = [&address](std::string_view prefix) {
    if (address.starts_with(prefix)) address.remove_prefix(prefix.size());
  };
  drop_prefix("git@");
  drop_prefix("https://");
  drop_prefix("http://");
  std::string id(address);
  if (auto colon = id.find(':'); colon != std::string::npos) id[colon] = '/';
  if (id.ends_with(".git")) id.resize(id.size() - 4);
  return id;
}

// Calls `fn` with every trimmed, non-empty line of `output`.
template <typename Fn>
void for_each_line(std::string_view output, Fn&& fn) {
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    std::string path = trim(line);
    if (!path.empty()) fn(std::move(path));
  }
}

}  // namespace

std::string repo_id(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  std::string remote =
      trim(git(folder, {"config", "--get", "remote.origin.url"}, limit).value_or(""));
  if (!remote.empty()) return identity_from_remote(remote);
  // Without an origin remote the project is named after the top folder. When there is no
  // such name (not a working copy, no git) the identity is empty, the same as the page
  // command reports for a folder it cannot inspect.
  std::string top = trim(git(folder, {"rev-parse", "--show-toplevel"}, limit).value_or(""));
  std::size_t slash = top.rfind('/');
  return slash == std::string::npos ? top : top.substr(slash + 1);
}

Result<std::string> current_branch(const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit) {
  auto named = git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}, limit);
  if (named) return trim(*named);
  // A branch without a commit yet has nothing for rev-parse to name, but HEAD still
  // points at it.
  auto unborn = git(folder, {"symbolic-ref", "--short", "-q", "HEAD"}, limit);
  if (unborn) return trim(*unborn);
  return Fail(named.error());
}

RepoInfo repo_info(const std::filesystem::path& folder, std::string_view ignore_text) {
  RepoInfo info;
  info.repo = repo_id(folder);
  info.branch = current_branch(folder).value_or("");
  auto files = dirty_files(folder, parse_ignore_list(ignore_text));
  info.dirty = files ? files->size() : 0;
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

Result<std::vector<std::string>> dirty_files(const std::filesystem::path& folder,
                                             const std::vector<std::string>& patterns,
                                             std::chrono::milliseconds limit) {
  auto tracked = git(folder, {"diff", "--name-only", "HEAD"}, limit);
  if (!tracked) {
    // Before the first commit there is no HEAD to compare with, and every staged path is
    // new. Any other failure leaves the list unknown.
    if (git(folder, {"rev-parse", "-q", "--verify", "HEAD"}, limit)) return Fail(tracked.error());
    auto staged = git(folder, {"diff", "--name-only", "--cached"}, limit);
    if (!staged) return Fail(tracked.error());
    tracked = std::move(staged);
  }
  auto untracked = git(folder, {"ls-files", "--others", "--exclude-standard"}, limit);
  if (!untracked) return Fail(untracked.error());

  std::vector<std::string> files;
  auto keep = [&](std::string path) {
    if (!is_hidden(path, patterns)) files.push_back(std::move(path));
  };
  for_each_line(*tracked, keep);
  for_each_line(*untracked, keep);
  return files;
}

}  // namespace kelvane

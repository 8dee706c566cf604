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

// A literal pattern that holds a "/" names a path from the top of the working copy: the
// path itself or anything below it.
bool matches_path_literal(std::string_view path, std::string_view pattern) {
  if (path == pattern) return true;
  return path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/';
}

bool matches_wildcard(std::string_view path, std::string_view pattern) {
  // Two conditions of the scan below, tested first because they reject most paths at once:
  // the path starts with the first piece and, unless the pattern ends in "*", ends with
  // the last one.
  const std::string_view head = pattern.substr(0, pattern.find('*'));
  const std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
  if (!path.starts_with(head) || !path.ends_with(tail)) return false;
  std::size_t pos = 0;
  bool first = true;
  std::string_view last_piece;
  std::string_view rest = pattern;
  for (;;) {
    std::size_t star = rest.find('*');
    std::string_view piece = rest.substr(0, star);
    last_piece = piece;
    if (!piece.empty()) {
      std::size_t at = path.find(piece, pos);
      if (at == std::string_view::npos) return false;
      if (first && at != 0) return false;
      pos = at + piece.size();
    }
    first = false;
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
  return pattern.ends_with('*') || path.ends_with(last_piece);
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

std::vector<std::string> parse_ignore_list(std::string_view ignore_text) {
  std::vector<std::string> patterns;
  for (;;) {
    std::size_t comma = ignore_text.find(',');
    std::string piece = trim(ignore_text.substr(0, comma));
    if (!piece.empty()) patterns.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    ignore_text.remove_prefix(comma + 1);
  }
  return patterns;
}

// Whether `test` holds for one of the parts of `path` between its slashes.
template <typename Test>
bool any_part(std::string_view path, Test&& test) {
  for (;;) {
    std::size_t slash = path.find('/');
    if (test(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// Whether `name` is one of the parts of `path` between its slashes.
bool names_a_part(std::string_view path, std::string_view name) {
  for (std::size_t at = path.find(name); at != std::string_view::npos;
       at = path.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

bool matches_pattern(std::string_view path, std::string_view pattern) {
  // A pattern ending in "/" names a folder; read it as the folder's name, so that it
  // hides the folder and what is below it. A pattern of slashes only keeps its text.
  std::size_t end = pattern.find_last_not_of('/');
  if (end != std::string_view::npos) pattern = pattern.substr(0, end + 1);
  const bool wildcard = pattern.find('*') != std::string_view::npos;
  if (pattern.find('/') != std::string_view::npos) {
    return wildcard ? matches_wildcard(path, pattern) : matches_path_literal(path, pattern);
  }
  // A name without "/" is tested against every part of the path, so that it hides a file
  // or folder of that name at any depth and everything below such a folder. A star may
  // still stand for a "/" when the whole path is tested.
  if (!wildcard) return names_a_part(path, pattern);
  // Every match holds the pattern's longest run without a star somewhere: most paths are
  // turned away by that one search.
  std::string_view longest;
  for (std::string_view rest = pattern;;) {
    const std::size_t star = rest.find('*');
    const std::string_view piece = rest.substr(0, star);
    if (piece.size() > longest.size()) longest = piece;
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
  if (path.find(longest) == std::string_view::npos) return false;
  return matches_wildcard(path, pattern) || any_part(path, [pattern](std::string_view part) {
           return matches_wildcard(part, pattern);
         });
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

bool is_hidden(std::string_view path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (matches_pattern(path, p)) return true;
  }
  if (!path.starts_with('"') || patterns.empty()) return false;
  std::string bare = unquote_git_path(path);
  for (const auto& p : patterns) {
    if (matches_pattern(bare, p)) return true;
  }
  return false;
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

// The privacy patterns: how their text is split and which paths they hide.
#include "repository/privacy.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace kelvane {

namespace {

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

bool is_hidden(std::string_view path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (matches_pattern(path, p)) return true;
  }
  return false;
}

PrivacyFilter::PrivacyFilter(std::string_view ignore_text)
    : patterns_(parse_ignore_list(ignore_text)) {}

bool PrivacyFilter::hides(std::string_view path) const {
  return is_hidden(path, patterns_);
}

}  // namespace kelvane

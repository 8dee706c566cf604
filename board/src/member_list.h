// The members of a project as the replies list them (the radar's peers, the board's
// members, the member list): one entry per member, written as compact JSON text with its
// keys in alphabetical order, and each member's paths within a byte budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage.h"

namespace kelvane::board {

using PathIterator = std::vector<MemberPath>::const_iterator;

// The paths of one member in a list ordered by member id (as the stores give them), for
// members visited in ascending id: those from `next` on, and `next` moves past them.
std::pair<PathIterator, PathIterator> paths_of(std::int64_t member_id, PathIterator& next,
                                               PathIterator end);

// What one member's entry shows; a field left unset is left out. "user" is always there.
struct MemberEntry {
  std::optional<bool> active;
  std::optional<bool> away;
  bool branch = false;
  // "committed", "files" and "lines" for the paths [first, last) of the member, as many as
  // the budget allows, and "more": how many of `total` are left out.
  struct Paths {
    PathIterator first;
    PathIterator last;
    std::int64_t total = 0;
  };
  std::optional<Paths> paths;
  bool hash = false;
  bool head = false;  // the report's commit, when it has one
  std::optional<bool> me;
  std::optional<bool> owner;
  bool role = false;
  std::optional<std::int64_t> seen_at;
  std::optional<std::string_view> state;
};

// Where the entry's "seenAt" went in the text: [begin, end), both at the entry's end when
// it has none.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Appends the entry of `member` to `out`. `budget` is the bytes of path texts the reply may
// still take; the listed paths take theirs from it (a committed path counts twice), and a
// path's changed lines only when they fit after it.
TextSpan append_member(std::string& out, const MemberStatus& member, const MemberEntry& entry,
                       std::size_t& budget);

}  // namespace kelvane::board

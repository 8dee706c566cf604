// The lines a working copy changed in each tracked file, against a base version its
// teammates share: line numbers of the base and the base's blob id, never any text. Two
// teammates' ranges of one file say whether their changes would meet in a merge.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvane {

// Lines [start, end) of the base version, counted from 1. A hunk that only inserts lines
// after line s is the empty range [s+1, s+1).
struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const LineRange&) const = default;
};

// Whether two ranges of one base meet: they overlap or touch, as git's merge treats two
// hunks (an insertion at a changed range's edge conflicts too).
constexpr bool ranges_clash(const LineRange& a, const LineRange& b) {
  return a.start <= b.end && b.start <= a.end;
}

// What one file's changes are against its base.
struct FileLines {
  std::string base;  // the base version's full blob id (hex)
  std::vector<LineRange> ranges;

  bool operator==(const FileLines&) const = default;
};

// By path, the names' bytes as git gives them.
using ChangedLines = std::map<std::string, FileLines>;

// At most this many ranges are kept for a file; one that changed in more places is
// compared as a whole.
inline constexpr std::size_t kMaxRangesPerFile = 200;

// Reads what `git diff --raw -z -p -U0 --full-index --no-abbrev --no-renames` prints: the
// NUL-separated raw records first (which name each file byte for byte and give its base
// blob), then one patch section per record in the same order. Files the base does not hold
// (added), that are not regular files (links, submodules), binary files and files with no
// changed line carry no ranges, nor does a file with more than kMaxRangesPerFile ranges.
Result<ChangedLines> parse_line_diff(std::string_view output);

// The changed lines of every tracked file of the working copy at `top`, from one read-only
// git run that takes no lock: against the merge base of HEAD with `target_rev` (the
// remote's default branch or the branch's upstream), or against HEAD when `target_rev` is
// empty. Fails as git does (no commit yet, histories without a common commit).
Result<ChangedLines> changed_lines(const std::filesystem::path& top, std::string_view target_rev,
                                   std::chrono::milliseconds limit);

// "40–58", or "40" for a range of one line or an insertion before line 40.
std::string range_text(const LineRange& range);

}  // namespace kelvane

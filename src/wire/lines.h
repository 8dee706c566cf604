// Changed lines as they travel: the lines a working copy changed in one file, against a
// base version its teammates share (line numbers of the base and blob ids, never any text),
// the form of one entry under a report's or a radar peer's "lines", and how two teammates'
// entries of one file meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
  std::string result = {};  // the blob id of the file as it is now; empty when not known

  bool operator==(const FileLines&) const = default;
};

// By path, the names' bytes as git gives them.
using ChangedLines = std::map<std::string, FileLines>;

// At most this many ranges travel for a file; one that changed in more places is compared
// as a whole.
inline constexpr std::size_t kMaxRangesPerFile = 200;
// At most this many files of one report carry their lines.
inline constexpr std::size_t kMaxFilesWithLines = 2'000;
// The largest line number a range may name (they travel as JSON numbers within 31 bits).
inline constexpr std::uint32_t kMaxLineNumber = 0x7FFF'FFFF;

// A git object id: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits, not all zero (git's
// "no object").
bool is_object_id(std::string_view text);

// One entry as it travels, compact JSON: {"base":"<id>","ranges":[[start,end],...]} and
// "result":"<id>" after "base" when it is known.
std::string line_entry_json(const FileLines& lines);

// Reads one entry. Nothing when it breaks a rule: "base" not an object id, "ranges" not 1
// to kMaxRangesPerFile pairs [start, end] of whole numbers 0 <= start <= end <=
// kMaxLineNumber, or a "result" that is present but not an object id. Other members are
// ignored.
std::optional<FileLines> read_line_entry(const nlohmann::json& entry);

// The longest entry line_entry_json writes.
inline constexpr std::size_t kMaxLineEntryBytes =
    48 + 2 * 64 + kMaxRangesPerFile * 24;  // "[2147483647,2147483647],"

// How a teammate's change of a shared file meets the user's. Known only when both have
// the lines they changed against the same base version of the file:
//  - `same`: both made the same file of it (the same result), which a merge takes as it is;
//  - `clash`: a range of one overlaps or touches a range of the other, where a merge of the
//    two would conflict;
//  - `apart`: none does.
enum class LineMatch : std::uint8_t { unknown, apart, same, clash };

// How `theirs` meets `mine`. With `clash`, `span` (when given) is the stretch of their
// clashing ranges.
LineMatch match_lines(const FileLines& mine, const FileLines& theirs, LineRange* span = nullptr);

}  // namespace kelvane

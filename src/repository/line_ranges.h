// The lines a working copy changed in each tracked file, read from git the way git's own
// merges see them, so that two teammates' ranges of one file say whether a merge of their
// changes would conflict.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wire/lines.h"

namespace kelvane {

// The options every read of changed lines passes to git's diff plumbing, so that what the
// user's, the system's or the repository's configuration says of diffs changes nothing:
// the histogram algorithm without the indent heuristic and no context (as git's merges
// compare), raw records with full ids, fixed prefixes, no relative paths, renames, colour,
// external diff, text conversion or submodules.
const std::vector<std::string>& line_diff_options();

// Reads what `git diff-index`/`git diff-tree` print with line_diff_options(): the
// NUL-separated raw records first (which name each file byte for byte), then a patch
// section for each file whose content differs. Records and sections are paired by path: a
// record may have no section (a file touched without a change) or two (a file that changed
// type). Only a regular file that stays one and has changed lines carries ranges, with the
// blob ids of its base and of its content now, or a deleted one (its every line, without a
// result); a file with more than kMaxRangesPerFile ranges carries none. Whatever one file's
// section holds, the others keep theirs.
Result<ChangedLines> parse_line_diff(std::string_view output);

// A pathspec that matches `path` (from the top folder) and nothing else, whatever characters
// it holds, from any folder of the working copy.
std::string exact_pathspec(std::string_view path);

// The changed lines of the working copy that holds `top` (any folder of it) against the commit
// `base` (a commit id, or "HEAD"), for the tracked files `paths` names (exactly), or for every
// tracked file when `paths` is null. One read-only run of git's plumbing, which never writes the
// index.
Result<ChangedLines> changed_lines(const std::filesystem::path& top, std::string_view base,
                                   const std::vector<std::string>* paths,
                                   std::chrono::milliseconds limit);

// "40–58", or "40" for a range of one line or an insertion before line 40.
std::string range_text(const LineRange& range);

}  // namespace kelvane

// One `git diff` read into changed line ranges: the raw records name the files and their
// base blobs byte for byte; the zero-context patch that follows gives the hunks.
#include "repository/line_ranges.h"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "repository/repository.h"

namespace kelvane {

namespace {

struct RawRecord {
  std::string path;
  std::string base;  // empty when the base has no such regular file
};

bool is_hex_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text.find_first_not_of('0') != std::string_view::npos;
}

// ":100644 100644 <old> <new> M" then the path; a rename or copy (not asked for) would
// carry a second path.
Result<std::vector<RawRecord>> read_raw(std::string_view& out) {
  std::vector<RawRecord> records;
  while (!out.empty() && out.front() == ':') {
    const std::size_t meta_end = out.find('\0');
    if (meta_end == std::string_view::npos) return Fail("git: diff output ends in a record");
    const std::string_view meta = out.substr(1, meta_end - 1);
    out.remove_prefix(meta_end + 1);
    const std::size_t path_end = out.find('\0');
    if (path_end == std::string_view::npos) return Fail("git: diff output ends in a record");
    RawRecord record{std::string(out.substr(0, path_end)), {}};
    out.remove_prefix(path_end + 1);

    // old mode, new mode, old id, new id, status
    std::string_view fields[5];
    std::string_view rest = meta;
    for (auto& field : fields) {
      const std::size_t space = rest.find(' ');
      field = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    const char status = fields[4].empty() ? '?' : fields[4].front();
    if (status == 'R' || status == 'C') {
      const std::size_t second = out.find('\0');
      if (second == std::string_view::npos) return Fail("git: diff output ends in a record");
      out.remove_prefix(second + 1);
    }
    const bool regular = fields[0] == "100644" || fields[0] == "100755";
    if (regular && is_hex_id(fields[2])) record.base = std::string(fields[2]);
    records.push_back(std::move(record));
  }
  // The raw part ends with an empty record before the patch.
  if (!out.empty() && out.front() == '\0') out.remove_prefix(1);
  return records;
}

std::optional<std::uint32_t> number(std::string_view& text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// "@@ -s[,n] +t[,m] @@": the base side as a range.
std::optional<LineRange> hunk_range(std::string_view line) {
  line.remove_prefix(3);  // "@@ "
  if (line.empty() || line.front() != '-') return std::nullopt;
  line.remove_prefix(1);
  const auto start = number(line);
  if (!start) return std::nullopt;
  std::uint32_t count = 1;
  if (!line.empty() && line.front() == ',') {
    line.remove_prefix(1);
    const auto n = number(line);
    if (!n) return std::nullopt;
    count = *n;
  }
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (*start >= static_cast<std::uint32_t>(kMax) || count > kMax - *start) return std::nullopt;
  if (count == 0) return LineRange{*start + 1, *start + 1};
  return LineRange{*start, *start + count};
}

}  // namespace

Result<ChangedLines> parse_line_diff(std::string_view out) {
  auto records = read_raw(out);
  if (!records) return Fail(records.error());

  ChangedLines lines;
  std::size_t section = 0;  // sections seen so far; the current one is section - 1
  bool binary = false;
  bool too_many = false;
  FileLines current;
  const auto finish = [&] {
    if (section == 0 || section > records->size()) return;
    const RawRecord& record = (*records)[section - 1];
    if (!record.base.empty() && !binary && !too_many && !current.ranges.empty()) {
      current.base = record.base;
      lines.insert_or_assign(record.path, std::move(current));
    }
    current = {};
    binary = false;
    too_many = false;
  };
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    // Lines of a file's content start with "+", "-", " " or "\"; every other line is the
    // patch's own.
    if (line.starts_with("diff --git ") || line.starts_with("* Unmerged path ")) {
      finish();
      ++section;
    } else if (line.starts_with("@@ ")) {
      const auto range = hunk_range(line);
      if (!range) return Fail("git: diff output holds a hunk header it cannot read");
      if (current.ranges.size() >= kMaxRangesPerFile) {
        too_many = true;
      } else {
        current.ranges.push_back(*range);
      }
    } else if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
      binary = true;
    }
  }
  finish();
  if (section != records->size()) return Fail("git: diff output names other files than its patch");
  return lines;
}

Result<ChangedLines> changed_lines(const std::filesystem::path& top, std::string_view target_rev,
                                   std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"diff",
                                   "--raw",
                                   "-z",
                                   "-p",
                                   "-U0",
                                   "--no-color",
                                   "--full-index",
                                   "--no-abbrev",
                                   "--no-renames",
                                   "--no-ext-diff",
                                   "--no-textconv",
                                   "--ignore-submodules=all"};
  if (target_rev.empty()) {
    args.emplace_back("HEAD");
  } else {
    args.emplace_back("--merge-base");
    args.emplace_back(target_rev);
  }
  args.emplace_back("--");
  auto out = git(top, args, limit);
  if (!out) return Fail(out.error());
  return parse_line_diff(*out);
}

std::string range_text(const LineRange& range) {
  if (range.end <= range.start + 1) return std::to_string(range.start);
  return std::to_string(range.start) + "\u2013" + std::to_string(range.end - 1);
}

}  // namespace kelvane

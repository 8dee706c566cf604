// Changed line ranges from git's diff plumbing: the raw records name the files and their
// modes byte for byte; the zero-context patch that follows gives each changed file's hunks
// and blob ids, matched to its record by the path its "+++"/"---" lines name.
#include "repository/line_ranges.h"

#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

namespace {

struct RawRecord {
  // The base blob; empty unless a regular file stays one and changed, or was deleted.
  std::string base;
};

bool regular_mode(std::string_view mode) {
  return mode == "100644" || mode == "100755";
}

// ":100644 100644 <old> <new> M" then the path; a rename or copy (not asked for) would
// carry a second path.
Result<std::unordered_map<std::string, RawRecord>> read_raw(std::string_view& out) {
  std::unordered_map<std::string, RawRecord> records;
  while (!out.empty() && out.front() == ':') {
    const std::size_t meta_end = out.find('\0');
    if (meta_end == std::string_view::npos) return Fail("git: diff output ends in a record");
    const std::string_view meta = out.substr(1, meta_end - 1);
    out.remove_prefix(meta_end + 1);
    const std::size_t path_end = out.find('\0');
    if (path_end == std::string_view::npos) return Fail("git: diff output ends in a record");
    std::string path(out.substr(0, path_end));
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
    RawRecord record;
    // A regular file changed in place, or deleted: its hunks are ranges of the base.
    if ((status == 'M' || status == 'D') && regular_mode(fields[0]) &&
        (status == 'D' || regular_mode(fields[1])) && is_object_id(fields[2])) {
      record.base = std::string(fields[2]);
    }
    // A path listed twice is not one change git can describe: it counts as a whole.
    const auto [it, added] = records.emplace(std::move(path), record);
    if (!added) it->second.base.clear();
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
  if (*start >= kMaxLineNumber || count > kMaxLineNumber - *start) return std::nullopt;
  if (count == 0) return LineRange{*start + 1, *start + 1};
  return LineRange{*start, *start + count};
}

// The path a "--- " or "+++ " line names, without its prefix: git quotes a name C-style
// when it holds special characters, and ends a name holding a space with a tab.
std::optional<std::string> patch_name(std::string_view text, std::string_view prefix) {
  if (text == "/dev/null") return std::nullopt;
  // A tab is never part of a name printed bare (git quotes names holding one).
  if (text.ends_with('\t')) text.remove_suffix(1);
  std::string name;
  if (text.starts_with('"')) {
    auto bare = unquote_c_style(text);
    if (!bare) return std::nullopt;
    name = std::move(*bare);
  } else {
    name = std::string(text);
  }
  if (!std::string_view(name).starts_with(prefix)) return std::nullopt;
  return name.substr(prefix.size());
}

// "index <old>..<new>" or "index <old>..<new> <mode>": the new blob id.
std::string index_result(std::string_view line) {
  line.remove_prefix(6);  // "index "
  const std::size_t dots = line.find("..");
  if (dots == std::string_view::npos) return {};
  line.remove_prefix(dots + 2);
  const std::string_view id = line.substr(0, line.find(' '));
  return is_object_id(id) ? std::string(id) : std::string();
}

// One file's patch section as it is read.
struct Section {
  std::optional<std::string> old_name;
  std::optional<std::string> new_name;
  std::string result;
  std::vector<LineRange> ranges;
  bool usable = true;  // no binary content, no mode line, every hunk read, not too many
  bool in_hunks = false;
};

}  // namespace

const std::vector<std::string>& line_diff_options() {
  static const std::vector<std::string> options = {"--raw",
                                                   "-z",
                                                   "-p",
                                                   "-U0",
                                                   "--inter-hunk-context=0",
                                                   "--diff-algorithm=histogram",
                                                   "--no-indent-heuristic",
                                                   "--full-index",
                                                   "--no-abbrev",
                                                   "--src-prefix=a/",
                                                   "--dst-prefix=b/",
                                                   "--no-relative",
                                                   "--no-renames",
                                                   "--no-color",
                                                   "--no-ext-diff",
                                                   "--no-textconv",
                                                   "--ignore-submodules=all"};
  return options;
}

Result<ChangedLines> parse_line_diff(std::string_view out) {
  auto records = read_raw(out);
  if (!records) return Fail(records.error());

  ChangedLines lines;
  std::set<std::string> seen;  // paths a section named; a second one spoils the path
  Section current;
  bool open = false;
  const auto finish = [&] {
    if (!open) return;
    open = false;
    Section s = std::move(current);
    current = {};
    const std::optional<std::string>& name = s.new_name ? s.new_name : s.old_name;
    if (!name) return;
    if (!seen.insert(*name).second) {
      lines.erase(*name);
      return;
    }
    const auto record = records->find(*name);
    if (record == records->end() || record->second.base.empty()) return;
    if (!s.usable || s.ranges.empty() || !s.old_name || *s.old_name != *name) return;
    FileLines file;
    file.base = record->second.base;
    file.result = std::move(s.result);
    file.ranges = std::move(s.ranges);
    lines.insert_or_assign(*name, std::move(file));
  };
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    // Lines of a file's content start with "+", "-" or "\" after its first hunk header;
    // a section starts with "diff --git " (or "* Unmerged path "), which no content line
    // does.
    if (line.starts_with("diff --git ") || line.starts_with("* Unmerged path ")) {
      finish();
      open = true;
      continue;
    }
    if (!open) continue;
    if (line.starts_with("@@ ")) {
      current.in_hunks = true;
      const auto range = hunk_range(line);
      if (!range) {
        current.usable = false;
      } else if (current.ranges.size() >= kMaxRangesPerFile) {
        current.usable = false;
      } else {
        current.ranges.push_back(*range);
      }
      continue;
    }
    if (current.in_hunks) continue;  // content
    if (line.starts_with("--- ")) {
      current.old_name = patch_name(line.substr(4), "a/");
    } else if (line.starts_with("+++ ")) {
      current.new_name = patch_name(line.substr(4), "b/");
    } else if (line.starts_with("index ")) {
      current.result = index_result(line);
    } else if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch") ||
               line.starts_with("new file mode ")) {
      current.usable = false;
    }
  }
  finish();
  return lines;
}

std::string exact_pathspec(std::string_view path) {
  std::string spec = ":(top,glob)";
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const char c = path[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') spec += '\\';
    spec += c;
  }
  if (!path.empty()) {
    // The last byte in a class of its own: a pattern with a wildcard takes git's quick way
    // through a tree that is not HEAD's, where a plain name walks the whole index for each
    // entry (seconds on a tree of 100,000 files). It matches exactly that byte.
    spec += "[\\";
    spec += path.back();
    spec += ']';
  }
  return spec;
}

Result<ChangedLines> changed_lines(const std::filesystem::path& top, std::string_view base,
                                   const std::vector<std::string>* paths,
                                   std::chrono::milliseconds limit) {
  // A few paths are named to git, which then reads only those; past that many, naming them
  // costs git more than reading every changed file.
  constexpr std::size_t kMostNamed = 64;
  const bool named = paths != nullptr && paths->size() <= kMostNamed;
  if (paths != nullptr && paths->empty()) return ChangedLines{};
  std::vector<std::string> args = {"diff-index"};
  const auto& options = line_diff_options();
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back(base);
  args.emplace_back("--");
  if (named) {
    for (const auto& path : *paths) args.push_back(exact_pathspec(path));
  }
  auto out = git(top, args, limit);
  if (!out) return Fail(out.error());
  auto lines = parse_line_diff(*out);
  if (!lines) return Fail(lines.error());
  if (paths != nullptr && !named) {
    const std::set<std::string_view> wanted(paths->begin(), paths->end());
    std::erase_if(*lines, [&](const auto& entry) { return !wanted.contains(entry.first); });
  }
  return lines;
}

std::string range_text(const LineRange& range) {
  if (range.end <= range.start + 1) return std::to_string(range.start);
  return std::to_string(range.start) + "\u2013" + std::to_string(range.end - 1);
}

}  // namespace kelvane

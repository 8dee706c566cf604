// The line verdicts against git's own merge, on generated edits by the thousand: two
// teammates edit one base in random ways (insertions, deletions and changes, blocks that
// begin or end with blank lines, repeated lines and braces, where diff heuristics slide),
// each side's ranges are read the way the application reads them, and `git merge-tree`
// merges the two. "Other lines" and "same change" must never be said of a pair that git
// cannot merge.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "git_env.h"
#include "repository/line_ranges.h"
#include "repository/repository.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using testing::sh;
using testing::TempDir;
using testing::write_file;

using Lines = std::vector<std::string>;

// Lines that make diffs ambiguous: blank lines, braces and repeated statements.
const char* const kCommon[] = {"", "", "{", "}", "}", "return;", "x++;", "// note", "end"};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  Lines base() {
    Lines lines;
    const int n = pick(3, 30);
    for (int i = 0; i < n; ++i) lines.push_back(line("b"));
    return lines;
  }

  // One to three random edits of `lines`, new text marked with `who`.
  Lines edit(Lines lines, const std::string& who) {
    const int edits = pick(1, 3);
    for (int e = 0; e < edits; ++e) {
      const int size = static_cast<int>(lines.size());
      const int at = pick(0, size);
      const int len = pick(1, 4);
      switch (pick(0, 2)) {
        case 0: {  // insert a block
          Lines block;
          for (int i = 0; i < len; ++i) block.push_back(line(who));
          lines.insert(lines.begin() + at, block.begin(), block.end());
          break;
        }
        case 1:  // delete a block
          if (at < size) lines.erase(lines.begin() + at, lines.begin() + std::min(size, at + len));
          break;
        default:  // change a block
          for (int i = at; i < std::min(size, at + len); ++i) lines[i] = line(who);
          break;
      }
    }
    return lines;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  // A common line most of the time, else one of a few lines of `who`'s own, so that both
  // sides now and then write the same new line.
  std::string line(const std::string& who) {
    if (pick(0, 9) < 6) return kCommon[pick(0, std::size(kCommon) - 1)];
    return who + std::to_string(pick(0, 5));
  }

  std::mt19937 random_;
};

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

ChangedLines tree_lines(const std::filesystem::path& repo, const std::string& from,
                        const std::string& to) {
  std::vector<std::string> args = {"diff-tree", "-r"};
  const auto& options = line_diff_options();
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(from);
  args.push_back(to);
  auto out = git(repo, args);
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  auto lines = parse_line_diff(*out);
  EXPECT_TRUE(lines) << lines.error();
  return lines ? *lines : ChangedLines{};
}

TEST(LineVerdictOracle, NeverOtherLinesOrSameChangeWhereGitsMergeConflicts) {
  constexpr int kTriples = 3000;
  TempDir tmp;
  const auto repo = tmp.path();
  ASSERT_EQ(sh(repo, "git init -q -b base ."), 0);
  Generator gen(20261218);
  std::vector<Lines> bases(kTriples);
  std::vector<Lines> ours(kTriples);
  std::vector<Lines> theirs(kTriples);
  const auto name = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "t%04d.txt", i);
    return std::string(text);
  };
  for (int i = 0; i < kTriples; ++i) {
    bases[i] = gen.base();
    ours[i] = gen.edit(bases[i], "o");
    // Now and then both sides make the same change (a cherry-pick, a change pulled).
    theirs[i] = gen.pick(0, 9) == 0 ? ours[i] : gen.edit(bases[i], "t");
    write_file(repo / name(i), joined(bases[i]));
  }
  ASSERT_EQ(sh(repo, "git add -A && git commit -q -m base && git checkout -q -b ours"), 0);
  for (int i = 0; i < kTriples; ++i) write_file(repo / name(i), joined(ours[i]));
  ASSERT_EQ(sh(repo, "git commit -q -am ours && git checkout -q -b theirs base"), 0);
  for (int i = 0; i < kTriples; ++i) write_file(repo / name(i), joined(theirs[i]));
  ASSERT_EQ(sh(repo, "git commit -q -am theirs"), 0);

  const ChangedLines our_lines = tree_lines(repo, "base", "ours");
  const ChangedLines their_lines = tree_lines(repo, "base", "theirs");
  auto merged = git_run(
      repo, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", "ours", "theirs"});
  ASSERT_TRUE(merged) << merged.error();
  std::set<std::string> conflicted;
  {
    // The tree's id, then the conflicted paths, each ended by a NUL.
    std::string_view out = merged->output;
    bool first = true;
    while (!out.empty()) {
      const std::size_t end = out.find('\0');
      if (!first && end > 0) conflicted.insert(std::string(out.substr(0, end)));
      first = false;
      out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    }
  }
  ASSERT_EQ(merged->status, conflicted.empty() ? 0 : 1);

  const char* const kVerdicts[] = {"unknown", "other lines", "same change", "conflict likely"};
  std::map<std::pair<int, bool>, int> table;
  int wrong = 0;
  for (int i = 0; i < kTriples; ++i) {
    const auto mine = our_lines.find(name(i));
    const auto other = their_lines.find(name(i));
    LineMatch verdict = LineMatch::unknown;
    if (mine != our_lines.end() && other != their_lines.end()) {
      verdict = match_lines(mine->second, other->second);
    }
    const bool conflict = conflicted.contains(name(i));
    ++table[{static_cast<int>(verdict), conflict}];
    if (conflict && (verdict == LineMatch::apart || verdict == LineMatch::same) && ++wrong <= 5) {
      ADD_FAILURE() << name(i) << ": " << kVerdicts[static_cast<int>(verdict)]
                    << " where git's merge conflicts\nbase:\n"
                    << joined(bases[i]) << "ours:\n"
                    << joined(ours[i]) << "theirs:\n"
                    << joined(theirs[i]);
    }
  }
  std::ostringstream shown;
  shown << "verdict \\ merge      clean  conflict\n";
  for (int v = 0; v < 4; ++v) {
    char row[96];
    std::snprintf(row, sizeof row, "%-18s %7d %9d\n", kVerdicts[v], table[{v, false}],
                  table[{v, true}]);
    shown << row;
  }
  std::printf("%s", shown.str().c_str());
  EXPECT_EQ(wrong, 0) << shown.str();
  // The oracle saw every verdict it judges, and conflicts as well as clean merges.
  const auto seen = [&](LineMatch verdict, bool conflict) {
    return table[std::make_pair(static_cast<int>(verdict), conflict)];
  };
  EXPECT_GT(seen(LineMatch::apart, false), 0);
  EXPECT_GT(seen(LineMatch::same, false), 0);
  EXPECT_GT(seen(LineMatch::clash, true), 0);
}

}  // namespace
}  // namespace kelvane

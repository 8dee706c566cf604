// Changed line ranges of real working copies, checked against what git's own three-way
// merge does with two teammates' edits of one base.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git_env.h"
#include "repository/line_ranges.h"
#include "repository/repository.h"
#include "temp_dir.h"

namespace kelvane {

void PrintTo(const LineRange& r, std::ostream* os) {
  *os << "[" << r.start << "," << r.end << ")";
}

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::read_file;
using testing::sh;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

using Lines = std::vector<std::string>;
using Edit = std::function<void(Lines&)>;

// The last line gets its newline too, so no test text ends without one; an empty list gives an
// empty text.
std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// No two lines are alike, so a diff has just one way to line them up and the expected ranges are
// exact.
Lines numbered(int n) {
  Lines lines;
  for (int i = 1; i <= n; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// Changes line `n` (from 1) of the text to something only `who` writes.
Edit change(int first, int last = 0, const std::string& who = "mine") {
  return [=](Lines& l) {
    for (int i = first; i <= (last == 0 ? first : last); ++i) l[i - 1] = who + " " + l[i - 1];
  };
}
Edit insert_after(int n, int count = 1, const std::string& who = "mine") {
  return [=](Lines& l) {
    // `n` may be 0 for the top or the number of lines for the end. Each new line goes in at the
    // same spot, so a block comes out last first: a count of 2 gives "mine new 1", then "mine new
    // 0".
    for (int i = 0; i < count; ++i) l.insert(l.begin() + n, who + " new " + std::to_string(i));
  };
}
Edit erase(int first, int last) {
  // Both ends are included and count from 1: erase(6, 7) removes indexes 5 and 6, which leaves 8
  // lines of 10.
  return [=](Lines& l) { l.erase(l.begin() + first - 1, l.begin() + last); };
}
Edit both(Edit a, Edit b) {
  return [=](Lines& l) {
    b(l);  // the later lines first, so that `a`'s numbers still hold
    a(l);
  };
}

// A working copy whose one commit holds `files`.
class Repo {
 public:
  Repo() : dir_(tmp_.path() / "work") {
    std::filesystem::create_directories(dir_);
    run("git init -q -b main .");
  }
  const std::filesystem::path& dir() const { return dir_; }
  // A failed assertion returns from this method only; the test that called it is marked as failed
  // but goes on.
  void run(const std::string& command) { ASSERT_EQ(sh(dir_, command), 0) << command; }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    write_file(dir_ / rel, text);
  }
  // Stages new, changed and deleted files alike. With nothing to commit git exits with an error,
  // and so the calling test fails.
  void commit() { run("git add -A && git commit -q -m commit"); }
  // Compares the working copy with `target`, or with HEAD when none is given. An error is recorded
  // as a test failure and yields an empty result, so look a file up with contains() where it may
  // be absent.
  ChangedLines lines(const std::string& target = "") {
    auto found = changed_lines(dir_, target.empty() ? "HEAD" : target, nullptr, kGitTimeLimit);
    if (!found) ADD_FAILURE() << found.error();
    return found ? *found : ChangedLines{};
  }

 private:
  // Must stay declared before `dir_`: members are initialised in this order, and `dir_` is built
  // from the path of `tmp_`.
  TempDir tmp_;
  std::filesystem::path dir_;
};

struct RangeCase {
  const char* name;
  Edit edit;
  std::vector<LineRange> ranges;
};

TEST(ChangedLines, HunksBecomeRangesOfTheBase) {
  const std::vector<RangeCase> cases = {
      {"first line", change(1), {{1, 2}}},
      {"middle lines", change(4, 5), {{4, 6}}},
      {"last line", change(10), {{10, 11}}},
      {"insertion in the middle", insert_after(3, 2), {{4, 4}}},
      {"insertion at the top", insert_after(0), {{1, 1}}},
      {"appended at the end", insert_after(10), {{11, 11}}},
      {"deletion", erase(6, 7), {{6, 8}}},
      {"two places", both(change(2), change(8)), {{2, 3}, {8, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, so that every edit is measured against the same ten
    // committed lines.
    Repo repo;
    repo.write("notes.txt", joined(numbered(10)));
    repo.commit();
    Lines edited = numbered(10);
    c.edit(edited);
    repo.write("notes.txt", joined(edited));
    const ChangedLines found = repo.lines();
    ASSERT_TRUE(found.contains("notes.txt"));
    EXPECT_THAT(found.at("notes.txt").ranges, ElementsAreArray(c.ranges));
    // The base is named by its full object id, 40 hex digits in a SHA-1 repository, and not by a
    // shortened one.
    EXPECT_EQ(found.at("notes.txt").base.size(), 40U);
  }
}

// Whether git's merge of two edits of one base conflicts, as `git merge-file` says.
bool git_merge_conflicts(const Lines& base, const Lines& mine, const Lines& theirs) {
  TempDir tmp;
  write_file(tmp.path() / "base", joined(base));
  write_file(tmp.path() / "mine", joined(mine));
  write_file(tmp.path() / "theirs", joined(theirs));
  // The exit status is the number of conflicts, so any value above 0 counts as one. Git writes the
  // merged text over `mine`, which is only the copy in this temporary folder.
  const int status = sh(tmp.path(), "git merge-file -q mine base theirs");
  EXPECT_GE(status, 0);
  return status != 0;
}

// One clashing pair is enough; a file without ranges clashes with nothing.
bool any_clash(const FileLines& a, const FileLines& b) {
  for (const auto& x : a.ranges) {
    for (const auto& y : b.ranges) {
      if (ranges_clash(x, y)) return true;
    }
  }
  return false;
}

TEST(ChangedLines, ClashesAreWhereGitsMergeConflicts) {
  struct Case {
    const char* name;
    Edit mine;
    Edit theirs;
    bool clash;
  };
  const std::vector<Case> cases = {
      {"other functions", change(2, 3), change(8, 9, "theirs"), false},
      {"same line", change(5), change(5, 5, "theirs"), true},
      {"overlapping blocks", change(3, 6), change(5, 8, "theirs"), true},
      {"adjacent lines", change(4), change(5, 5, "theirs"), true},
      {"one line between", change(3), change(5, 5, "theirs"), false},
      {"insertion at a changed line's edge", insert_after(4, 1), change(5, 5, "theirs"), true},
      {"insertion far away", insert_after(1, 2), change(8, 8, "theirs"), false},
      {"deletion against a change inside", erase(4, 7), change(6, 6, "theirs"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo mine_repo;
    Repo their_repo;
    for (Repo* r : {&mine_repo, &their_repo}) {
      r->write("main.c", joined(numbered(10)));
      r->commit();
    }
    Lines mine = numbered(10);
    Lines theirs = numbered(10);
    c.mine(mine);
    c.theirs(theirs);
    mine_repo.write("main.c", joined(mine));
    their_repo.write("main.c", joined(theirs));
    const auto a = mine_repo.lines().at("main.c");
    const auto b = their_repo.lines().at("main.c");
    // Object ids depend on content alone, so two unrelated repositories name the same base alike.
    // Ranges can be compared only when they count lines of the same base.
    EXPECT_EQ(a.base, b.base);
    EXPECT_EQ(any_clash(a, b), c.clash);
    // Holds the table itself against git, so a wrong expectation in it is told apart from a wrong
    // verdict of ranges_clash().
    EXPECT_EQ(git_merge_conflicts(numbered(10), mine, theirs), c.clash) << "git disagrees";
  }
}

TEST(ChangedLines, OnlyTrackedRegularTextFilesWithinTheBound) {
  Repo repo;
  repo.write("kept.txt", joined(numbered(5)));
  repo.write("renamed.txt", joined(numbered(3)));
  // The length is passed because the bytes begin with a NUL, at which a plain C string would end.
  // The NUL is also what makes git take the file for binary.
  repo.write("image.bin", std::string("\0\1\2binary\0", 10));
  repo.write("many.txt", joined(numbered(2 * (kMaxRangesPerFile + 1))));
  repo.write("odd \"name\"\twith\nnewline.txt", joined(numbered(3)));
  repo.commit();

  repo.write("kept.txt", joined([] {
               Lines l = numbered(5);
               change(2)(l);
               return l;
             }()));
  repo.run("git mv renamed.txt moved.txt");
  repo.write("image.bin", std::string("\0\3\2binary\0", 10));
  Lines many = numbered(2 * (kMaxRangesPerFile + 1));
  for (std::size_t i = 1; i <= many.size(); i += 2) many[i - 1] += " changed";
  repo.write("many.txt", joined(many));
  // One line put in before the first, hence the empty range {1, 1} below. The quotes, tab and
  // newline in the name force git to quote it in patch headers.
  repo.write("odd \"name\"\twith\nnewline.txt", "changed\n" + joined(numbered(3)));
  repo.write("staged-new.txt", "new\n");
  repo.run("git add staged-new.txt");
  repo.write("untracked.txt", "new\n");

  const ChangedLines found = repo.lines();
  EXPECT_THAT(found.at("kept.txt").ranges, ElementsAreArray(std::vector<LineRange>{{2, 3}}));
  // A rename is a deletion of every line of the old name and a file the base lacks.
  EXPECT_THAT(found.at("renamed.txt").ranges, ElementsAreArray(std::vector<LineRange>{{1, 4}}));
  EXPECT_FALSE(found.contains("moved.txt"));
  EXPECT_FALSE(found.contains("image.bin"));
  EXPECT_FALSE(found.contains("many.txt")) << "past the bound the file counts as a whole";
  EXPECT_FALSE(found.contains("staged-new.txt"));
  EXPECT_FALSE(found.contains("untracked.txt"));
  EXPECT_THAT(found.at("odd \"name\"\twith\nnewline.txt").ranges,
              ElementsAreArray(std::vector<LineRange>{{1, 1}}));
}

TEST(ChangedLines, UnpushedCommitsCountAgainstTheMergeBase) {
  TempDir tmp;
  const auto origin = tmp.path() / "origin";
  std::filesystem::create_directories(origin);
  ASSERT_EQ(sh(origin,
               "git init -q -b main . && printf 'a\\nb\\nc\\nd\\n' > f.txt && git add -A && "
               "git commit -q -m one"),
            0);
  ASSERT_EQ(sh(tmp.path(), "git clone -q origin clone"), 0);
  const auto clone = tmp.path() / "clone";
  // A local commit changes line 2, the working copy line 4; the remote moves on meanwhile.
  ASSERT_EQ(sh(clone,
               "printf 'a\\nB\\nc\\nd\\n' > f.txt && git commit -qam two && "
               "printf 'a\\nB\\nc\\nD\\n' > f.txt"),
            0);
  ASSERT_EQ(sh(origin, "printf 'a\\nb\\nc\\nd\\ne\\n' > f.txt && git commit -qam three"), 0);
  // Moves origin/main to the third commit but leaves the local branch alone, so the merge base is
  // now origin/main~1.
  ASSERT_EQ(sh(clone, "git fetch -q"), 0);

  auto inspected =
      inspect(clone, PrivacyFilter(""), ReportLimits{.lines = true, .all_lines = true});
  ASSERT_TRUE(inspected) << inspected.error();
  ASSERT_TRUE(inspected->lines.contains("f.txt"));
  EXPECT_THAT(inspected->lines.at("f.txt").ranges,
              ElementsAreArray(std::vector<LineRange>{{2, 3}, {4, 5}}));
  // The base is the version both sides started from, not the remote's newer one.
  EXPECT_EQ(inspected->lines.at("f.txt").base + "\n", [&] {
    std::string id;
    auto out = git(clone, {"rev-parse", "origin/main~1:f.txt"});
    return out ? *out : id;
  }());
}

TEST(ChangedLines, InspectionKeepsThemOnlyForReportedFilesAndWhenAsked) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.write("secret/key.txt", "k\n");
  for (int i = 0; i < 5; ++i) repo.write("f" + std::to_string(i) + ".txt", "x\n");
  repo.commit();
  repo.write("a.txt", "A\n");
  repo.write("secret/key.txt", "K\n");
  for (int i = 0; i < 5; ++i) repo.write("f" + std::to_string(i) + ".txt", "y\n");

  auto without = inspect(repo.dir(), PrivacyFilter("secret/\n"));
  ASSERT_TRUE(without) << without.error();
  EXPECT_THAT(without->lines, IsEmpty());

  // Six changed files are left once the secret one is hidden, so the limit of 3 really cuts.
  auto with = inspect(repo.dir(), PrivacyFilter("secret/\n"),
                      ReportLimits{.lines = true, .max_files_with_lines = 3, .all_lines = true});
  ASSERT_TRUE(with) << with.error();
  EXPECT_FALSE(with->lines.contains("secret/key.txt")) << "a hidden path sends nothing";
  EXPECT_EQ(with->lines.size(), 3U);
  EXPECT_TRUE(with->lines.contains("a.txt")) << "the first of the list keep theirs";

  // Only the files asked for: those a teammate changes too.
  auto asked = inspect(repo.dir(), PrivacyFilter("secret/\n"),
                       ReportLimits{.lines = true, .line_paths = {"f3.txt", "secret/key.txt"}});
  ASSERT_TRUE(asked) << asked.error();
  // The secret file was asked for by name too, but being asked for does not lift the privacy
  // filter.
  EXPECT_EQ(asked->lines.size(), 1U);
  EXPECT_TRUE(asked->lines.contains("f3.txt"));

  // Before the first commit there is no base to count lines in; the inspection must still succeed,
  // only without lines.
  Repo empty;
  empty.write("first.txt", "x\n");
  auto before_first_commit =
      inspect(empty.dir(), PrivacyFilter(""), ReportLimits{.lines = true, .all_lines = true});
  ASSERT_TRUE(before_first_commit) << before_first_commit.error();
  EXPECT_THAT(before_first_commit->lines, IsEmpty());
}

// From one look to the next, the lines follow every edit of a file that was already
// changed, a commit, and a file put back as it was.
TEST(ChangedLines, LinesFollowEveryEdit) {
  Repo repo;
  repo.write("f.txt", "1\n2\n3\n4\n5\n6\n");
  repo.write("g.txt", "g\n");
  repo.commit();
  // Shared by every call of `ranges` below, so each look starts from what the one before left
  // here. The order of writes and looks is therefore part of the test.
  InspectionMemory memory;
  const ReportLimits limits{.lines = true, .all_lines = true};
  const auto ranges = [&]() -> std::vector<LineRange> {
    auto seen = inspect(repo.dir(), PrivacyFilter(""), limits, &memory);
    EXPECT_TRUE(seen) << seen.error();
    if (!seen || !seen->lines.contains("f.txt")) return {};
    return seen->lines.at("f.txt").ranges;
  };
  repo.write("f.txt", "1\nTWO\n3\n4\n5\n6\n");
  EXPECT_THAT(ranges(), ElementsAreArray(std::vector<LineRange>{{2, 3}}));
  // Nothing was edited since the last look, and the answer must stay the same.
  EXPECT_THAT(ranges(), ElementsAreArray(std::vector<LineRange>{{2, 3}}));
  // Same set of changed files, same size: another line.
  repo.write("f.txt", "1\n2\n3\n4\nFIV\n6\n");
  EXPECT_THAT(ranges(), ElementsAreArray(std::vector<LineRange>{{5, 6}}));
  ASSERT_EQ(sh(repo.dir(), "git commit -qam five"), 0);
  // Keeps one file changed after the commit, so that f.txt has to drop out while there is still
  // something to report.
  repo.write("g.txt", "G\n");
  EXPECT_THAT(ranges(), IsEmpty()) << "committed: HEAD is the base again";
}

// Records and patch sections are paired by path, whatever comes between them.
TEST(ChangedLines, ReadsDiffOutputByPath) {
  const std::string id(40, 'a');
  const std::string now(40, 'b');
  const std::string zero(40, '0');
  // One entry of git's raw diff output, with path and status each ended by a NUL. The NULs are
  // built with std::string(1, '\0') because appending the literal "\0" would add nothing. The zero
  // id is how git writes a new side it has not hashed.
  const auto record = [&](const std::string& modes, const std::string& status,
                          const std::string& path) {
    return ":" + modes + " " + id + " " + zero + " " + status + std::string(1, '\0') + path +
           std::string(1, '\0');
  };
  const auto section = [&](const std::string& path, const std::string& body) {
    return "diff --git a/" + path + " b/" + path + "\nindex " + id + ".." + now +
           " 100644\n--- a/" + path + "\n+++ b/" + path + "\n" + body;
  };
  // No output at all is a valid answer, a diff without changes; a record that breaks off is an
  // error.
  EXPECT_TRUE(parse_line_diff(""));
  EXPECT_FALSE(parse_line_diff(":100644 100644 abc")) << "a record cut short";

  // A touched file without a change has a record and no section; another's section follows.
  auto read =
      parse_line_diff(record("100644 100644", "M", "touched") + record("100644 100644", "M", "f") +
                      std::string(1, '\0') + section("f", "@@ -3,0 +4,2 @@\n+x\n+@@ -1 +1 @@\n"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->contains("touched"));
  ASSERT_TRUE(read->contains("f"));
  EXPECT_THAT(read->at("f").ranges, ElementsAreArray(std::vector<LineRange>{{4, 4}}));
  EXPECT_EQ(read->at("f").base, id);
  // The record has only zeros for the new side, so this id has to come from the section's index
  // line.
  EXPECT_EQ(read->at("f").result, now);

  // A hunk header that cannot be read spoils its own file only.
  read = parse_line_diff(record("100644 100644", "M", "bad") + record("100644 100644", "M", "ok") +
                         std::string(1, '\0') + section("bad", "@@ -x +1 @@\n-a\n+b\n") +
                         section("ok", "@@ -2 +2 @@\n-a\n+b\n"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->contains("bad"));
  EXPECT_TRUE(read->contains("ok"));

  // Names that git quotes, or ends with a tab for holding a space.
  read = parse_line_diff(record("100644 100644", "M", "a b") +
                         record("100644 100644", "M", "q\"uote") + std::string(1, '\0') +
                         "diff --git a/a b b/a b\n--- a/a b\t\n+++ b/a b\t\n@@ -1 +1 @@\n-a\n+b\n"
                         "diff --git \"a/q\\\"uote\" \"b/q\\\"uote\"\n--- \"a/q\\\"uote\"\n"
                         "+++ \"b/q\\\"uote\"\n@@ -5 +5 @@\n-a\n+b\n");
  ASSERT_TRUE(read) << read.error();
  // These two sections carry no index line, and their files must be listed all the same.
  EXPECT_TRUE(read->contains("a b"));
  EXPECT_TRUE(read->contains("q\"uote"));

  // The excluded end is turned into the last line covered: {40, 59} shows as 40 to 58. A single
  // line shows as one number, and an empty range as its start rather than as "7–6".
  EXPECT_EQ(range_text({40, 59}), "40\u201358");
  EXPECT_EQ(range_text({7, 8}), "7");
  EXPECT_EQ(range_text({7, 7}), "7");
}

}  // namespace
}  // namespace kelvane

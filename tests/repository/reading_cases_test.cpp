// A look at a working copy on real repositories: it never writes the repository (its index
// above all), every kind of changed path keeps its own verdict, each path is listed once,
// the user's configuration does not change what leaves, and unpushed work is found in odd
// histories (a target without a common commit, a rebase stopped on a conflict).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "git_env.h"
#include "repository/line_ranges.h"
#include "repository/repository.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using ::testing::ElementsAre;
using testing::sh;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::write_file;

class Work {
 public:
  Work() : dir_(tmp_.path() / "work") {
    std::filesystem::create_directories(dir_);
    run("git init -q -b main .");
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& tmp() const { return tmp_.path(); }
  void run(const std::string& command) { ASSERT_EQ(sh(dir_, command), 0) << command; }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    write_file(dir_ / rel, text);
  }
  void commit(const std::string& message = "commit") {
    run("git add -A && git commit -q -m " + message);
  }
  // A bare remote "origin" made from what is committed, its default branch main.
  void add_origin() {
    run("git clone -q --bare . ../origin.git && git remote add origin ../origin.git && "
        "git fetch -q origin && git remote set-head origin main");
  }
  Inspection look(ReportLimits limits = {.lines = true, .all_lines = true},
                  InspectionMemory* memory = nullptr) {
    auto seen = inspect(dir_, PrivacyFilter(""), limits, memory);
    EXPECT_TRUE(seen) << seen.error();
    return seen ? *seen : Inspection{};
  }

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
};

std::string ten_lines(const std::string& mark = "") {
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "line " + std::to_string(i) + (i == 5 ? mark : "") + "\n";
  return text;
}

struct IndexState {
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const IndexState& o) const {
    return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

IndexState index_state(const std::filesystem::path& index) {
  struct stat st {};
  EXPECT_EQ(::stat(index.c_str(), &st), 0);
  return {st.st_ino, st.st_size, st.st_mtim};
}

// Files touched without a change (an editor's save, a build) make porcelain diffs refresh
// and rewrite the index; no look may.
TEST(ReadingWritesNothing, TheIndexStaysAsItWasThroughEveryKindOfLook) {
  Work work;
  for (int i = 0; i < 20; ++i) work.write("f" + std::to_string(i) + ".txt", ten_lines());
  work.commit();
  work.add_origin();
  work.write("f1.txt", ten_lines(" edited"));
  work.run("git commit -qam local");  // unpushed
  work.write("f2.txt", ten_lines(" changed"));
  // Touched without a change: newer times, same content.
  work.run("touch -d '+2 seconds' f3.txt f4.txt f5.txt");
  const IndexState before = index_state(work.dir() / ".git" / "index");

  InspectionMemory memory;
  const std::vector<ReportLimits> looks = {
      {},
      {.lines = true, .all_lines = true},
      {.lines = true, .line_paths = {"f2.txt", "f3.txt"}},
      {.lines = true, .line_paths = {"f1.txt"}},
  };
  for (const auto& limits : looks) {
    const Inspection seen = work.look(limits, &memory);
    EXPECT_THAT(seen.files, UnorderedElementsAre("f2.txt", "f1.txt"));
    work.write("f2.txt", ten_lines(" changed again"));  // after an edit, too
    work.look(limits, &memory);
  }
  EXPECT_TRUE(index_state(work.dir() / ".git" / "index") == before) << "the index was written";
  EXPECT_FALSE(std::filesystem::exists(work.dir() / ".git" / "index.lock"));
}

// The user's own add/commit loop beside running looks never meets a lock of ours.
TEST(ReadingWritesNothing, TheUsersCommitsNeverMeetALock) {
  Work work;
  for (int i = 0; i < 10; ++i) work.write("f" + std::to_string(i) + ".txt", ten_lines());
  work.commit();
  std::atomic<bool> done{false};
  std::jthread looking([&] {
    InspectionMemory memory;
    while (!done) {
      // Touched files make every look meet stale index entries.
      ::utimensat(AT_FDCWD, (work.dir() / "f7.txt").c_str(), nullptr, 0);
      (void)inspect(work.dir(), PrivacyFilter(""),
                    ReportLimits{.lines = true, .line_paths = {"f1.txt", "f7.txt"}}, &memory);
    }
  });
  int failures = 0;
  for (int i = 0; i < 60; ++i) {
    work.write("f1.txt", ten_lines(" " + std::to_string(i)));
    if (sh(work.dir(), "git add f1.txt && git commit -q -m step") != 0) ++failures;
  }
  done = true;
  EXPECT_EQ(failures, 0);
}

// One path's trouble stays with that path: each kind of change is read on its own and a
// text file beside them keeps its ranges.
TEST(EveryKindOfPath, OnePathsTroubleStaysWithIt) {
  Work work;
  work.write("plain.txt", ten_lines());
  work.write("becomes-link.txt", ten_lines());
  work.write("image.bin", std::string("\0\1\2binary\0", 10));
  work.write("mode-only.sh", ten_lines());
  work.write("no-newline.txt", "a\nb\nc");
  work.write("crlf.txt", "a\r\nb\r\nc\r\n");
  work.write("deleted.txt", ten_lines());
  work.write("renamed.txt", ten_lines());
  work.write("sub/inner.txt", "x\n");
  work.commit();
  work.run(
      "git init -q -b main ../module && cd ../module && echo m > m && git add m && "
      "git commit -qm m && cd ../work && "
      "git -c protocol.file.allow=always submodule add -q ../module module && "
      "git commit -qm module");
  work.run("cd module && echo n >> m && git commit -qam n");

  work.write("plain.txt", ten_lines(" edited"));
  work.run("rm becomes-link.txt && ln -s plain.txt becomes-link.txt");
  work.write("image.bin", std::string("\0\3\2binary\0", 10));
  work.run("chmod +x mode-only.sh");
  work.write("no-newline.txt", "a\nB\nc");
  work.write("crlf.txt", "a\r\nB\r\nc\r\n");
  work.run("rm deleted.txt && git mv renamed.txt moved.txt");

  const Inspection seen = work.look();
  for (const char* path : {"plain.txt", "becomes-link.txt", "image.bin", "mode-only.sh",
                           "no-newline.txt", "crlf.txt", "deleted.txt", "moved.txt"}) {
    EXPECT_EQ(std::count(seen.files.begin(), seen.files.end(), path), 1) << path;
  }
  const auto ranges = [&](const std::string& path) {
    const auto it = seen.lines.find(path);
    return it == seen.lines.end() ? std::vector<LineRange>{} : it->second.ranges;
  };
  EXPECT_THAT(ranges("plain.txt"), ElementsAre(LineRange{5, 6}));
  EXPECT_THAT(ranges("no-newline.txt"), ElementsAre(LineRange{2, 3}));
  EXPECT_THAT(ranges("crlf.txt"), ElementsAre(LineRange{2, 3}));
  EXPECT_THAT(ranges("deleted.txt"), ElementsAre(LineRange{1, 11})) << "every line goes";
  for (const char* whole :
       {"becomes-link.txt", "image.bin", "mode-only.sh", "moved.txt", "module"}) {
    EXPECT_FALSE(seen.lines.contains(whole)) << whole << " counts as a whole";
  }
  // The result is the blob the file would be committed as.
  auto blob = git(work.dir(), {"hash-object", "plain.txt"});
  ASSERT_TRUE(blob);
  EXPECT_EQ(seen.lines.at("plain.txt").result + "\n", *blob);
  EXPECT_TRUE(seen.lines.at("deleted.txt").result.empty());
}

// The lines of named files only: each name matches itself and no other, whatever
// characters it holds (glob characters, a class's own, a backslash, a newline, UTF-8).
TEST(EveryKindOfPath, ANamedFileIsReadAloneWhateverItsName) {
  Work work;
  const std::vector<std::string> names = {
      "a*b",         "aXb",  "a?c",    "abc",     "x[1]",  "x1",      "back\\slash",
      "end!",        "end^", "end]",   "end-",    "dir/f", "dir/f.c", "line\nbreak",
      "caf\xC3\xA9", "cafe", "sp ace", "quo\"te", "t\tab", "**",
  };
  for (const auto& name : names) work.write(name, ten_lines());
  work.commit();
  for (const auto& name : names) work.write(name, ten_lines(" edited"));
  for (const auto& name : names) {
    const std::vector<std::string> one = {name};
    auto read = changed_lines(work.dir(), "HEAD", &one, kGitTimeLimit);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1U) << name;
    EXPECT_EQ(read->begin()->first, name);
  }
  // Against a commit that is not HEAD as well.
  work.run("git commit -qam more");
  const std::vector<std::string> two = {"a*b", "x[1]"};
  auto read = changed_lines(work.dir(), "HEAD~1", &two, kGitTimeLimit);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 2U);
}

// A file removed from the index but kept on disk is deleted and untracked at once; a linked
// worktree shows it so too. It is reported once.
TEST(EveryKindOfPath, EachPathIsListedOnce) {
  Work work;
  work.write("README.md", "readme\n");
  work.write("x.txt", "x\n");
  work.commit();
  work.run("git worktree add -q ../linked -b linked");
  const auto linked = work.dir().parent_path() / "linked";
  ASSERT_EQ(sh(linked, "git rm -q --cached README.md && echo y >> x.txt"), 0);
  auto seen = inspect(linked, PrivacyFilter(""));
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_THAT(seen->files, UnorderedElementsAre("README.md", "x.txt"));
}

// Nothing the user, the system or the repository configured for diffs changes the ranges.
TEST(EveryKindOfPath, TheUsersDiffConfigurationChangesNothing) {
  Work work;
  std::string base;
  for (int i = 0; i < 30; ++i) base += (i % 5 == 0 ? "}\n" : "line " + std::to_string(i) + "\n");
  work.write("code.c", base);
  work.write("notes.txt", ten_lines());
  work.write("docs/a.txt", "a\n");
  work.commit();
  std::string edited = base;
  edited.insert(edited.find("line 11"), "}\nnew 1\nnew 2\n");
  edited.replace(edited.find("line 27"), 7, "LINE 27");
  work.write("code.c", edited);
  work.write("notes.txt", ten_lines(" edited"));
  const ChangedLines plain = work.look().lines;
  ASSERT_TRUE(plain.contains("code.c"));

  work.write(".gitattributes", "*.c diff=shout\n*.txt diff=shout\n");
  work.run(
      "git config diff.algorithm patience && git config diff.indentHeuristic true && "
      "git config diff.context 7 && git config diff.interHunkContext 20 && "
      "git config diff.noprefix true && git config diff.mnemonicPrefix true && "
      "git config diff.relative true && git config diff.renames copies && "
      "git config color.ui always && git config diff.external false && "
      "git config diff.shout.textconv 'tr a-z A-Z <' && git config diff.submodule log && "
      "git config core.quotePath true");
  const Inspection configured = work.look();
  EXPECT_EQ(configured.lines.at("code.c"), plain.at("code.c"));
  EXPECT_EQ(configured.lines.at("notes.txt"), plain.at("notes.txt"));
  // From a folder inside, paths and lines are still the top's.
  auto inside = inspect(work.dir() / "docs", PrivacyFilter(""), {.lines = true, .all_lines = true});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->lines, configured.lines);
}

// A clone whose branch starts from an orphan: the remote's default branch shares no commit
// with HEAD, so the upstream is the target.
TEST(UnpushedWork, ATargetWithoutCommonHistoryGivesWayToTheUpstream) {
  Work work;
  work.write("main.txt", "main\n");
  work.commit();
  work.run("git checkout -q --orphan fresh && git rm -rq --cached . && rm -f main.txt");
  work.write("fresh.txt", ten_lines());
  work.commit("fresh");
  work.add_origin();
  work.run("git branch -q -u origin/fresh");
  work.write("fresh.txt", ten_lines(" local"));
  work.run("git commit -qam local");
  work.write("other.txt", "new\n");
  work.run("git add other.txt && git commit -qm other");

  const Inspection seen = work.look();
  EXPECT_EQ(seen.target, "origin/fresh");
  EXPECT_THAT(seen.committed, UnorderedElementsAre("fresh.txt", "other.txt"));
  EXPECT_THAT(seen.lines.at("fresh.txt").ranges, ElementsAre(LineRange{5, 6}));

  // Without an upstream either, nothing counts as unpushed and the look still succeeds.
  work.run("git branch -q --unset-upstream");
  const Inspection alone = work.look();
  EXPECT_EQ(alone.target, "");
  EXPECT_TRUE(alone.committed.empty());
}

// While a rebase is stopped on a conflict, HEAD is detached on the new base; the commits
// not replayed yet still count, and the branch is the one being rebased.
// A teammate's commit is merged when the target holds it; one this copy lacks, or any text
// that is no commit id, is not.
TEST(UnpushedWork, ACommitIsMergedWhenTheTargetHoldsIt) {
  Work work;
  work.write("a.txt", "a\n");
  work.commit();
  work.add_origin();
  const Inspection first = work.look();
  work.write("a.txt", "b\n");
  work.commit();
  const Inspection ahead = work.look();
  ASSERT_EQ(ahead.target, "refs/remotes/origin/HEAD");
  EXPECT_EQ(ahead.committed_head, ahead.head);
  struct Case {
    std::string commit;
    bool merged;
  };
  const Case cases[] = {
      {first.head, true}, {ahead.head, false}, {std::string(40, '1'), false},
      {"--all", false},   {"HEAD", false},
  };
  for (const auto& c : cases) {
    const auto merged = contains_commit(work.dir(), ahead.target, c.commit);
    ASSERT_TRUE(merged) << c.commit << ": " << merged.error();
    EXPECT_EQ(*merged, c.merged) << c.commit;
  }
  work.run("git push -q origin main");
  EXPECT_EQ(contains_commit(work.dir(), ahead.target, ahead.head).value_or(false), true);
}

TEST(UnpushedWork, ARebaseStoppedOnAConflictKeepsItsCommits) {
  Work work;
  work.write("shared.txt", ten_lines());
  work.write("mine.txt", "mine\n");
  work.commit();
  work.add_origin();
  work.run("git branch -q -u origin/main");
  work.run("git checkout -q -b feature");
  work.write("shared.txt", ten_lines(" feature"));
  work.run("git commit -qam one");
  work.write("mine.txt", "mine, later\n");
  work.run("git commit -qam two");
  // The remote moves on with a change of the same line.
  work.run("git checkout -q main");
  work.write("shared.txt", ten_lines(" upstream"));
  work.run("git commit -qam upstream && git push -q origin main && git checkout -q feature");
  ASSERT_NE(sh(work.dir(), "git rebase origin/main"), 0) << "the rebase stops on the conflict";
  ASSERT_TRUE(std::filesystem::exists(work.dir() / ".git" / "rebase-merge"));

  const Inspection seen = work.look();
  // The commit that holds the branch's work is the branch's own, not the rebuilt HEAD that
  // the target already contains.
  const std::string orig = trim(git(work.dir(), {"rev-parse", "ORIG_HEAD"}).value_or(""));
  EXPECT_EQ(seen.committed_head, orig);
  EXPECT_EQ(contains_commit(work.dir(), seen.target, seen.head).value_or(false), true);
  EXPECT_EQ(contains_commit(work.dir(), seen.target, seen.committed_head).value_or(true), false);
  EXPECT_EQ(seen.branch, "feature");
  EXPECT_THAT(seen.files, ::testing::Contains("mine.txt"))
      << "the commit not replayed yet still counts";
  EXPECT_THAT(seen.files, ::testing::Contains("shared.txt"));
  work.run("git rebase --abort");
  const Inspection after = work.look();
  EXPECT_EQ(after.branch, "feature");
  EXPECT_THAT(after.committed, UnorderedElementsAre("shared.txt", "mine.txt"));
}

}  // namespace
}  // namespace kelvane

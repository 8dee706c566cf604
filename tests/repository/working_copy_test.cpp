// The working copy as git sees it, on real repositories: any file name, submodules,
// worktrees, a folder inside the working copy, hostile environments, git's locks left
// alone, git's failures passed on, large untracked folders, and commits not pushed yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "git_env.h"
#include "repository/repository.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::sh;
using testing::shell_quote;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::write_file;

// A throwaway git repository in a folder the caller names. The first branch is fixed as main, so
// tests can expect that name whatever git's own configuration says. It keeps only the path:
// nothing here deletes the folder.
class Repo {
 public:
  explicit Repo(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    run("git init -q -b main .");
  }
  const std::filesystem::path& dir() const { return dir_; }
  // A command that exits non-zero ends this helper only, not the calling test, which goes on with
  // a failure recorded. The ASSERT sits here because a fatal assertion needs a function returning
  // void and so cannot stand in the constructor.
  void run(const std::string& command) const { ASSERT_EQ(sh(dir_, command), 0) << command; }
  void write(const std::string& rel, const std::string& text = "x\n") const {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, text);
  }
  // The text holds both the name and the message, so committing the same file again under another
  // message is a real change: commit({"b.txt"}, "second") writes "version of b.txt second". With
  // `git add -A` everything else lying in the folder is committed too, so files meant to stay
  // untracked or changed must be written afterwards.
  void commit(const std::vector<std::string>& files, const std::string& message = "c") const {
    for (const auto& f : files) write(f, "version of " + f + " " + message + "\n");
    run("git add -A && git commit -q -m " + shell_quote(message));
  }

 private:
  std::filesystem::path dir_;
};

// Unwraps inspect() for tests that expect success. A failure is recorded and an empty Inspection
// returned, so the test runs on; tests about the error itself call inspect() directly.
Inspection inspected(const std::filesystem::path& folder, std::string_view ignore = "",
                     const ReportLimits& limits = {}, InspectionMemory* memory = nullptr) {
  auto found = inspect(folder, PrivacyFilter(ignore), limits, memory);
  if (!found) {
    ADD_FAILURE() << "inspect failed: " << found.error();
    return {};
  }
  return *found;
}

// Names are the bytes of the files, whatever git would quote, and nothing is trimmed.
TEST(WorkingCopy, EveryNameExactlyAsItIs) {
  TempDir tmp;
  Repo repo(tmp / "p");
  // Bytes above 0x7F, control characters, quotes and backslashes are what git quotes in its line
  // output. The outer spaces would show trimming, while "-dash.txt" and "HEAD" could be taken for
  // an option and a revision.
  const std::vector<std::string> names = {"caf\xC3\xA9.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt",
                                          "tab\there.txt",   "new\nline.txt",
                                          "quote\"d.txt",    " lead.txt",
                                          "trail.txt ",      "-dash.txt",
                                          "back\\slash.txt", "HEAD"};
  repo.commit({"README.md"});
  for (const auto& n : names) repo.write(n);
  repo.write("README.md", "changed\n");
  const auto seen = inspected(repo.dir());
  std::vector<std::string> expected = {"README.md"};
  std::vector<std::string> untracked = names;
  // Tracked changes come first, then untracked files in byte order. std::string compares its
  // characters as unsigned bytes, so " lead.txt" (0x20) sorts first and the name starting with
  // 0xE6 last.
  std::sort(untracked.begin(), untracked.end());
  expected.insert(expected.end(), untracked.begin(), untracked.end());
  EXPECT_THAT(seen.files, ElementsAreArray(expected));
  EXPECT_EQ(seen.branch, "main");
  EXPECT_THAT(seen.unreportable, IsEmpty());
}

TEST(WorkingCopy, TrackedFileNamedHeadAndOddBranches) {
  TempDir tmp;
  Repo repo(tmp / "p");
  // As arguments these names are ambiguous: "HEAD" and "main" are also revisions and "-n" looks
  // like an option. `git add -A` in commit() never has to name them.
  repo.commit({"HEAD", "main", "-n"});
  repo.write("HEAD", "changed\n");
  repo.write("-n", "changed\n");
  // Switching to a new branch carries the uncommitted changes along, so both edits are still there
  // to be found under the new name.
  repo.run("git checkout -q -b 'feature/\xC3\xA9t\xC3\xA9'");
  const auto seen = inspected(repo.dir());
  EXPECT_THAT(seen.files, ElementsAre("-n", "HEAD"));
  EXPECT_EQ(seen.branch, "feature/\xC3\xA9t\xC3\xA9");
  repo.run("git checkout -q --detach");
  // A detached checkout has no branch; the field then holds the literal word HEAD.
  EXPECT_EQ(inspected(repo.dir()).branch, "HEAD");
}

TEST(WorkingCopy, NameThatIsNotUtf8OrTooLongIsLeftOutAndNamed) {
  TempDir tmp;
  Repo repo(tmp / "p");
  repo.commit({"a.txt"});
  repo.write("bad\xFF.txt");
  // Each part stays under the usual 255-byte limit for one file name, so the file can be created,
  // while the whole path is 5 * 250 + 4 = 1254 bytes.
  const std::string part(250, 'n');
  const std::string long_name = part + "/" + part + "/" + part + "/" + part + "/" + part;
  repo.write(long_name);
  repo.write("a.txt", "changed\n");
  const auto seen = inspected(repo.dir());
  EXPECT_THAT(seen.files, ElementsAre("a.txt"));
  // Names left out are still handed back with their exact bytes; the order among them is not part
  // of the check.
  EXPECT_THAT(seen.unreportable, UnorderedElementsAre("bad\xFF.txt", long_name));
  // A hidden name is neither reported nor listed.
  EXPECT_THAT(inspected(repo.dir(), "bad*").unreportable, ::testing::SizeIs(1));
}

TEST(WorkingCopy, StagedRenameReportsBothNames) {
  TempDir tmp;
  Repo repo(tmp / "p");
  repo.commit({"old name.txt", "keep.txt"});
  repo.run("git mv 'old name.txt' 'new name.txt'");
  // A rename touches two paths, and both are listed, in name order. The unchanged keep.txt is
  // absent.
  EXPECT_THAT(inspected(repo.dir()).files, ElementsAre("new name.txt", "old name.txt"));
}

TEST(WorkingCopy, SubmoduleWithChangesIsItsOwnPathOnly) {
  TempDir tmp;
  Repo lib(tmp / "lib");
  lib.commit({"inner.c"});
  Repo repo(tmp / "app");
  repo.commit({"main.c"});
  // Git refuses by default to clone a submodule over the file protocol; the setting lifts that for
  // this command alone. The commit leaves the outer repository clean before the submodule is
  // edited.
  repo.run("git -c protocol.file.allow=always submodule add -q " +
           shell_quote((tmp / "lib").string()) + " vendor/lib && git commit -q -m sub");
  repo.write("vendor/lib/inner.c", "changed inside\n");
  repo.write("vendor/lib/new.c", "new inside\n");
  // One tracked edit and one new file inside the submodule give a single entry, its path in the
  // outer repository without a closing slash.
  EXPECT_THAT(inspected(repo.dir()).files, ElementsAre("vendor/lib"));
}

TEST(WorkingCopy, WorktreeWithAGitFile) {
  TempDir tmp;
  Repo repo(tmp / "main");
  repo.commit({"a.txt", "b.txt"});
  // The path is relative to the main working copy, so the worktree lands beside it. There .git is
  // a file that points back into the main repository, not a folder.
  repo.run("git worktree add -q -b side ../side");
  const Repo side(tmp / "side");  // git init again on a worktree is harmless
  write_file(tmp / "side" / "b.txt", "changed in the worktree\n");
  const auto seen = inspected(tmp / "side");
  EXPECT_THAT(seen.files, ElementsAre("b.txt"));
  EXPECT_EQ(seen.branch, "side");
  // The top folder comes back with symbolic links resolved, so the expected path has to be
  // resolved as well.
  EXPECT_EQ(seen.top, std::filesystem::canonical(tmp / "side"));
  // The two working copies share their commits, but a change in one must not show up in the other.
  EXPECT_THAT(inspected(repo.dir()).files, IsEmpty());
}

TEST(WorkingCopy, FolderInsideStandsForTheTop) {
  TempDir tmp;
  Repo repo(tmp / "p");
  repo.commit({"src/app/main.c", "docs/guide.md", "README.md"});
  repo.write("src/app/main.c", "changed\n");
  repo.write("docs/guide.md", "changed\n");
  repo.write("src/app/new.c");
  repo.write("docs/new.md");
  const auto from_top = inspected(repo.dir());
  const auto from_inside = inspected(repo.dir() / "src" / "app");
  // Paths count from the top, not from the folder asked about, and changes outside that folder are
  // included. The two tracked edits come first, then the two new files, each pair in name order.
  EXPECT_THAT(from_inside.files,
              ElementsAre("docs/guide.md", "src/app/main.c", "docs/new.md", "src/app/new.c"));
  EXPECT_EQ(from_inside.files, from_top.files);
  EXPECT_EQ(from_inside.top, std::filesystem::canonical(repo.dir()));
  EXPECT_EQ(from_inside.repo, "p");
  // repo_info finds the top by a separate call and must agree with inspect() about it.
  EXPECT_EQ(repo_info(repo.dir() / "src", "").top, std::filesystem::canonical(repo.dir()).string());
}

// Terminals and editors leave these set; they must not make git read another repository.
TEST(WorkingCopy, RepositoryVariablesOfTheEnvironmentAreIgnored) {
  TempDir tmp;
  Repo repo(tmp / "p");
  repo.commit({"a.txt"});
  repo.write("a.txt", "changed\n");
  Repo other(tmp / "other");
  other.commit({"other.txt", "more.txt"});
  other.write("other.txt", "changed\n");
  // Taken while the environment is still clean. The ASSERT after it pins the list to one known
  // file, so the comparisons in the loop cannot pass on two empty lists.
  const auto expected = inspected(repo.dir()).files;
  ASSERT_THAT(expected, ElementsAre("a.txt"));
  // Pointed at the other repository, these variables could swap the repository, the working files,
  // the index or the object store that git reads, or limit how far up it searches for a
  // repository.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"GIT_DIR", (tmp / "other" / ".git").string()},
      {"GIT_WORK_TREE", (tmp / "other").string()},
      {"GIT_INDEX_FILE", (tmp / "other" / ".git" / "index").string()},
      {"GIT_CEILING_DIRECTORIES", tmp.path().string()},
      {"GIT_OBJECT_DIRECTORY", (tmp / "other" / ".git" / "objects").string()},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ::setenv(name, value.c_str(), 1);
    // inspect() is called directly and the variable removed before the first ASSERT, which could
    // leave the test with the variable still set for the tests that follow.
    auto seen = inspect(repo.dir(), PrivacyFilter());
    ::unsetenv(name);
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_EQ(seen->files, expected);
    EXPECT_EQ(seen->repo, "p");
  }
}

// Modification time as one number of nanoseconds, so that two writes within the same second can
// still be told apart. -1 means that stat failed.
std::int64_t mtime_ns(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A background reader must never take git's locks: the user's own git commands would fail
// with "index.lock exists" beside it.
TEST(WorkingCopy, NeverTouchesTheIndexNorItsLock) {
  TempDir tmp;
  Repo repo(tmp / "p");
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) files.push_back("f" + std::to_string(i) + ".txt");
  repo.commit(files);
  repo.run("git remote add origin https://host.example/o/p.git");
  const auto index = repo.dir() / ".git" / "index";
  // Tracked files touched: their stat data no longer matches the index, which a plain
  // `git status` would refresh by rewriting the index.
  repo.run("sleep 1; touch f*.txt");
  // Taken after the touch, so a later difference can only come from a git run that wrote the
  // index.
  const auto before = mtime_ns(index);
  for (int i = 0; i < 3; ++i) {
    const auto seen = inspected(repo.dir());
    // Only the times differ, not the contents, so no file may count as changed even though the
    // index is out of date for all twenty.
    EXPECT_THAT(seen.files, IsEmpty());
  }
  EXPECT_EQ(mtime_ns(index), before) << "an inspection rewrote the index";
  EXPECT_FALSE(std::filesystem::exists(repo.dir() / ".git" / "index.lock"));

  // With the lock held by someone else the inspection still works and leaves it alone.
  write_file(repo.dir() / ".git" / "index.lock", "held");
  repo.write("f1.txt", "changed\n");
  const auto held = inspect(repo.dir(), PrivacyFilter());
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_THAT(held->files, ElementsAre("f1.txt"));
  EXPECT_EQ(testing::read_file(repo.dir() / ".git" / "index.lock"), "held");
  // Must go before the plain status below: git cannot rewrite the index while the lock file
  // exists, and the last check would fail.
  std::filesystem::remove(repo.dir() / ".git" / "index.lock");

  // The check itself can fail: a plain status does rewrite the index here.
  repo.run("git status --porcelain >/dev/null");
  EXPECT_NE(mtime_ns(index), before);
}

TEST(WorkingCopy, GitsRefusalIsPassedOnNeverAnEmptyList) {
  // Only root can give files to another user, and git refuses a repository whose owner is not the
  // user running it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository another owner";
  TempDir tmp;
  Repo repo(tmp / "p");
  repo.commit({"a.txt"});
  repo.write("a.txt", "changed\n");
  repo.run("chown -R 65534:65534 .");
  auto seen = inspect(repo.dir(), PrivacyFilter());
  // Ownership goes back before the assertions, since an ASSERT that fails leaves the test at once.
  repo.run("chown -R 0:0 .");
  ASSERT_FALSE(seen.ok());
  EXPECT_THAT(seen.error(), HasSubstr("git: detected dubious ownership in repository at"));
  // Git explains this refusal over several lines; the error passed on has to fit on one.
  EXPECT_EQ(seen.error().find('\n'), std::string::npos);
}

TEST(WorkingCopy, GitMissingSaysSo) {
  TempDir tmp;
  // Made before PATH is changed, because the setup itself runs git.
  Repo repo(tmp / "p");
  TempDir empty_bin;
  testing::PathOverride path(empty_bin.path().string());
  auto seen = inspect(repo.dir(), PrivacyFilter());
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error(), "git: not installed (no git on PATH)");
}

// A folder that is gone is said to be gone, not taken for a missing git.
TEST(WorkingCopy, AMissingFolderSaysSo) {
  TempDir tmp;
  auto seen = inspect(tmp / "gone", PrivacyFilter());
  ASSERT_FALSE(seen.ok());
  EXPECT_EQ(seen.error(), "the folder " + (tmp / "gone").string() + " does not exist");
}

TEST(WorkingCopy, LargeUntrackedFolderIsFoldedAndTheRealEditStays) {
  TempDir tmp;
  Repo repo(tmp / "p");
  repo.commit({"src/app.c", "README.md"});
  repo.write("src/app.c", "the real edit\n");
  // 100 packages of 1,000 files each make 100,000 untracked files next to the one edit that
  // matters.
  for (int p = 0; p < 100; ++p) {
    const auto pkg = repo.dir() / "node_modules" / ("pkg" + std::to_string(p));
    std::filesystem::create_directories(pkg);
    for (int f = 0; f < 1000; ++f) {
      std::ofstream(pkg / ("f" + std::to_string(f) + ".js")) << "x";
    }
  }
  repo.write("notes.txt");
  const auto seen = inspected(repo.dir());
  EXPECT_TRUE(seen.folded);
  EXPECT_FALSE(seen.cut);
  // The count is the one before folding: 100,000 package files, src/app.c and notes.txt. The list
  // below holds only three entries, the whole folder being one of them with a closing slash.
  EXPECT_EQ(seen.changed, 100'002U);
  EXPECT_THAT(seen.files, ElementsAre("src/app.c", "node_modules/", "notes.txt"));

  // Still too many after folding: the first ones, tracked changes first.
  const auto cut = inspected(repo.dir(), "", ReportLimits{1, 1024});
  EXPECT_TRUE(cut.cut);
  EXPECT_THAT(cut.files, ElementsAre("src/app.c"));
  // A privacy pattern hides a folded folder too.
  EXPECT_THAT(inspected(repo.dir(), "node_modules/").files, ElementsAre("src/app.c", "notes.txt"));
}

// A real "remote" in a bare repository beside the working copy.
class Unpushed : public ::testing::Test {
 protected:
  // Three steps: a seed repository with one commit, a bare clone of it as the remote, and a clone
  // of that as the working copy. The remote is bare because git refuses a push to a branch that is
  // checked out. The second clone also sets up origin, the upstream of main and
  // refs/remotes/origin/HEAD, on which the tests rely. If the ASSERT fails, GoogleTest skips the
  // test body.
  void SetUp() override {
    Repo bare_init(tmp_ / "seed");
    bare_init.commit({"README.md", "src/a.c", "src/b.c"});
    ASSERT_EQ(
        sh(tmp_.path(), "git clone -q --bare seed remote.git && git clone -q remote.git work"), 0);
    work_ = tmp_ / "work";
  }
  void run(const std::string& command) { ASSERT_EQ(sh(work_, command), 0) << command; }
  void write(const std::string& rel, const std::string& text) { write_file(work_ / rel, text); }

  TempDir tmp_;
  std::filesystem::path work_;
};

TEST_F(Unpushed, LocalCommitCountsUntilPushed) {
  write("README.md", "committed, not pushed\n");
  run("git commit -q -am local");
  write("src/a.c", "uncommitted\n");
  auto seen = inspected(work_);
  // Working-copy changes come before files that only unpushed commits touch, so src/a.c precedes
  // README.md here although it sorts after it.
  EXPECT_THAT(seen.files, ElementsAre("src/a.c", "README.md"));
  EXPECT_THAT(seen.committed, ElementsAre("README.md"));
  EXPECT_EQ(seen.target, "refs/remotes/origin/HEAD");
  // Committed and changed again: a working-copy change, not "only committed".
  write("README.md", "changed again\n");
  seen = inspected(work_);
  EXPECT_THAT(seen.files, ElementsAre("README.md", "src/a.c"));
  EXPECT_THAT(seen.committed, IsEmpty());
  // The checkout puts back the committed README.md and drops the second edit. Once the push has
  // moved origin's main as well, only src/a.c differs.
  run("git checkout -q README.md && git push -q origin main");
  seen = inspected(work_);
  EXPECT_THAT(seen.files, ElementsAre("src/a.c"));
  EXPECT_THAT(seen.committed, IsEmpty());
}

TEST_F(Unpushed, FeatureBranchCountsUntilMergedIntoTheDefaultBranch) {
  run("git checkout -q -b feature");
  write("src/b.c", "feature work\n");
  run("git commit -q -am feature && git push -q -u origin feature");
  // Pushed to its own upstream, but not merged: still work that will meet the others.
  auto seen = inspected(work_);
  EXPECT_THAT(seen.committed, ElementsAre("src/b.c"));
  // The fast-forward makes main the same commit as feature, and the push moves the remote's
  // default branch there. Back on feature, nothing is left that the target lacks.
  run("git checkout -q main && git merge -q --ff-only feature && git push -q origin main && "
      "git checkout -q feature");
  EXPECT_THAT(inspected(work_).committed, IsEmpty());
}

TEST_F(Unpushed, UpstreamWhenTheRemoteNamesNoDefaultBranch) {
  // Deletes refs/remotes/origin/HEAD, the target used in the tests above, so the branch's upstream
  // has to stand in.
  run("git remote set-head origin -d");
  write("src/a.c", "ahead of upstream\n");
  run("git commit -q -am ahead");
  const auto seen = inspected(work_);
  EXPECT_THAT(seen.committed, ElementsAre("src/a.c"));
  EXPECT_EQ(seen.target, "origin/main");
  // With neither a default branch nor an upstream there is no target, and the local commit, though
  // still unpushed, is no longer counted.
  run("git branch --unset-upstream");
  EXPECT_THAT(inspected(work_).committed, IsEmpty());
}

TEST_F(Unpushed, WithoutARemoteOnlyTheWorkingCopyCounts) {
  Repo solo(tmp_ / "solo");
  solo.commit({"a.txt"});
  solo.commit({"b.txt"}, "second");
  const auto seen = inspected(solo.dir());
  EXPECT_THAT(seen.files, IsEmpty());
  // No remote means an empty target. The two commits add nothing to the list.
  EXPECT_EQ(seen.target, "");
}

// Hundreds of unpushed commits cost one git run for their paths, and none while HEAD and
// the target stay where they are.
TEST_F(Unpushed, ManyCommitsCostOneOrTwoGitRuns) {
  // 300 commits over 2,000 files, written straight into the repository.
  std::string stream;
  for (int i = 1; i <= 300; ++i) {
    const std::string message = "c" + std::to_string(i);
    // In fast-import's format "data" is followed by the exact number of bytes to read, so each
    // size is taken from the string it announces. Commit times rise by one second per commit.
    stream += "commit refs/heads/main\ncommitter T <t@example.invalid> " +
              std::to_string(1'700'000'000 + i) + " +0000\ndata " + std::to_string(message.size()) +
              "\n" + message + "\n";
    // Only the first commit names its parent, the present tip of main; each later one continues
    // from the commit before it in the stream.
    if (i == 1) stream += "from refs/heads/main^0\n";
    for (int j = 0; j < 7; ++j) {
      const std::string text = std::to_string(i) + "\n";
      // Commit i writes seven files in a row: commit 1 takes f7 to f13, commit 285 takes f1995 to
      // f1999 and then wraps to f0 and f1. The 2,100 writes reach all 2,000 names, well over the
      // 1,000 expected below.
      stream += "M 100644 inline gen/f" + std::to_string((i * 7 + j) % 2000) + ".txt\ndata " +
                std::to_string(text.size()) + "\n" + text;
    }
  }
  write_file(tmp_ / "stream", stream);
  // fast-import moves the branch but leaves index and files as they were; without the reset the
  // new files would show as deleted.
  run("git fast-import --quiet < ../stream && git reset -q --hard");
  TempDir bin;
  const auto log = bin / "runs.log";
  // Logs the arguments of each run as a line, then hands over to the real git by its absolute
  // path, so the script cannot find itself on PATH. Set up after the import so that only
  // inspections are counted.
  testing::FakeGit counting("echo \"$@\" >> " + shell_quote(log.string()) +
                            "; exec /usr/bin/git \"$@\"");
  InspectionMemory memory;
  auto seen = inspect(work_, PrivacyFilter(), {}, &memory);
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_GT(seen->committed.size(), 1000U);
  // Returns the runs since the last call: the log is deleted after reading, so the second
  // inspection is judged on its own lines.
  auto runs = [&] {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(log);
    return lines;
  };
  const auto first = runs();
  std::size_t diffs = 0;
  for (const auto& l : first) diffs += l.find(" diff-tree ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(diffs, 1U);
  // Top folder and target, status, remote, merge base, the commits' paths.
  EXPECT_LE(first.size(), 5U) << ::testing::PrintToString(first);
  // Same memory, nothing moved: the paths of the commits must come from the first inspection.
  // Other git runs are still allowed, as the working copy may have changed.
  seen = inspect(work_, PrivacyFilter(), {}, &memory);
  ASSERT_TRUE(seen.ok());
  for (const auto& l : runs()) {
    EXPECT_EQ(l.find(" diff-tree "), std::string::npos) << l;
    EXPECT_EQ(l.find(" merge-base "), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace kelvane

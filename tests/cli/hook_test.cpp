// kelvane-cli hook: installed into real repositories, run by real commits and pushes, asking
// a stand-in application on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "git_env.h"
#include "status_bus_fixture.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::CliRun;
using testing::sh;
using testing::StatusBusTest;
using testing::TempDir;
using testing::write_file;

const std::string kBoOnReadme =
    R"j({"schema":1,"light":"red","count":1,"headline":"h","projects":[{"path":"/w","repo":"r",)j"
    R"j("light":"red","overlaps":[{"path":"README.md","user":"Bo","branch":"main",)j"
    R"j("committed":false,"away":false,"verdict":"conflict likely","ranges":[[40,59]]}]}]})j";

class HookTest : public StatusBusTest {
 protected:
  // The base SetUp comes first. Both files are committed before a hook exists, so later edits are
  // changes to tracked files, which `git commit PATH` and `git commit -a` need.
  void SetUp() override {
    StatusBusTest::SetUp();
    ASSERT_EQ(sh(repo(),
                 "git init -q -b main . && echo one > README.md && echo x > other.txt "
                 "&& git add -A && git commit -qm seed"),
              0);
  }
  // Creates the folder on first use; later calls find it there and change nothing.
  fs::path repo() {
    fs::create_directories(dir_.path() / "repo");
    return dir_.path() / "repo";
  }
  // Runs git in the repository with this process's environment (the private bus's address).
  ProcessRun git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.folder = repo();
    options.output = Stream::capture;
    options.errors = Stream::capture;
    // If git cannot be started, the caller gets a default ProcessRun rather than an error.
    auto run = run_process(argv, options);
    return run ? *run : ProcessRun{};
  }
  // The counter makes the content new each time ("changed 1", "changed 2"), so git never refuses
  // for having nothing to commit. A refused commit leaves its file staged, and the next commit
  // takes it along.
  ProcessRun commit_change(const std::string& file) {
    write_file(repo() / file, "changed " + std::to_string(++edits_) + "\n");
    git({"add", file});
    return git({"commit", "-q", "-m", "change"});
  }
  // Adds `--path` last, so the command acts on the test's repository whatever folder the test
  // process runs in.
  CliRun hook(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"hook"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--path");
    all.push_back(repo().string());
    return cli(all);
  }

  TempDir dir_;
  int edits_ = 0;
};

// The status gives the range as [40,59] with its end exclusive, so the last line named is 58.
const std::string kWarning = "README.md: Bo is changing lines 40\u201358 (conflict likely)\n";

TEST_F(HookTest, WarnsOfStagedFilesATeammateChangesAndLetsTheCommitGoOn) {
  start_application();
  set_status(kBoOnReadme);
  ASSERT_EQ(hook({"install"}).status, 0);
  const ProcessRun warned = commit_change("README.md");
  EXPECT_EQ(warned.exit_status, 0) << warned.errors;
  EXPECT_EQ(warned.errors, kWarning);
  const ProcessRun quiet = commit_change("other.txt");
  EXPECT_EQ(quiet.exit_status, 0);
  EXPECT_EQ(quiet.errors, "") << "only the staged paths count";
  // `git commit PATH` commits through a temporary index (GIT_INDEX_FILE), which the hook
  // reads: nothing of it is in the repository's index yet.
  write_file(repo() / "README.md", "not staged\n");
  const ProcessRun by_path = git({"commit", "-q", "-m", "by path", "README.md"});
  EXPECT_EQ(by_path.exit_status, 0) << by_path.errors;
  EXPECT_EQ(by_path.errors, kWarning);

  // --strict refuses, and says how to commit anyway.
  ASSERT_EQ(hook({"install", "--strict"}).status, 0);
  const ProcessRun refused = commit_change("README.md");
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE(refused.errors.find("git commit --no-verify"), std::string::npos) << refused.errors;

  // With the application stopped the commit passes without a word.
  stop_application();
  // The strict hook is still installed here, so this shows that even --strict lets a commit pass
  // when no application answers.
  const ProcessRun alone = commit_change("README.md");
  EXPECT_EQ(alone.exit_status, 0) << alone.errors;
  EXPECT_EQ(alone.errors, "");
}

TEST_F(HookTest, AnEarlierHookRunsFirstAndComesBackAsItWas) {
  start_application();
  set_status(kBoOnReadme);
  // Hooks where the configuration says, as hook managers set it.
  ASSERT_EQ(sh(repo(), "git config core.hooksPath .githooks && mkdir .githooks"), 0);
  const fs::path theirs = repo() / ".githooks" / "pre-commit";
  // Git runs the hook from the top of the work tree, so `../verdict` is the file in dir_, where a
  // test sets the hook's exit status without touching the repository.
  const std::string their_text =
      "#!/bin/sh\necho theirs >> \"$(git rev-parse --git-dir)/ran\"\n"
      "exit \"$(cat ../verdict 2>/dev/null || echo 0)\"\n";
  write_file(theirs, their_text);
  ::chmod(theirs.c_str(), 0750);
  write_file(dir_.path() / "verdict", "0");

  ASSERT_EQ(hook({"install"}).status, 0);
  const ProcessRun both = commit_change("README.md");
  EXPECT_EQ(both.exit_status, 0) << both.errors;
  EXPECT_EQ(both.errors, kWarning);
  EXPECT_TRUE(fs::exists(repo() / ".git" / "ran")) << "their hook ran first";
  write_file(dir_.path() / "verdict", "1");
  // Installed without --strict, kelvane's own check only warns, so this failure comes from the
  // earlier hook's exit status 1.
  EXPECT_NE(commit_change("README.md").exit_status, 0) << "their refusal stands";

  ASSERT_EQ(hook({"remove"}).status, 0);
  EXPECT_EQ(testing::read_file(theirs), their_text);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  // 0750 is not what a newly made script would usually get, so a match means the mode was restored
  // too.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs::exists(repo() / ".githooks" / "pre-commit.kelvane-previous"));
  // Without one before, remove leaves none.
  write_file(dir_.path() / "verdict", "0");
  // Deletes the restored hook so that the next install finds none to keep.
  fs::remove(theirs);
  ASSERT_EQ(hook({"install"}).status, 0);
  ASSERT_EQ(hook({"remove"}).status, 0);
  EXPECT_FALSE(fs::exists(theirs));
}

TEST_F(HookTest, BeforeAPushTheCommitsBeingPushedAreLookedAt) {
  start_application();
  set_status(kBoOnReadme);
  ASSERT_EQ(sh(dir_.path(), "git init -q --bare origin.git"), 0);
  ASSERT_EQ(sh(repo(), "git remote add origin ../origin.git && git push -q origin main"), 0);
  ASSERT_EQ(hook({"install", "--pre-push", "--strict"}).status, 0);
  // Committed without the commit hook's check, as a user may.
  write_file(repo() / "README.md", "pushed\n");
  git({"commit", "-q", "--no-verify", "-am", "readme"});
  // The seed commit reached origin before the hook was installed, so only the README.md commit is
  // new in this push.
  const ProcessRun pushed = git({"push", "-q", "origin", "main"});
  EXPECT_NE(pushed.exit_status, 0);
  // Searched for rather than compared whole, because git adds its own lines about the failed push.
  EXPECT_NE(pushed.errors.find(kWarning), std::string::npos) << pushed.errors;
  EXPECT_NE(pushed.errors.find("git push --no-verify"), std::string::npos) << pushed.errors;
}

TEST_F(HookTest, UnusableOptionsAndPlacesAreRefused) {
  EXPECT_EQ(hook({"install", "--loud"}).status, 2);
  // Calls cli directly, as hook() would add `--path`. Wrong usage exits with 2, while a
  // well-formed command on a folder that is no repository exits with 1.
  EXPECT_EQ(cli({"hook"}).status, 2);
  TempDir plain;
  const CliRun outside = cli({"hook", "install", "--path", plain.path().string()});
  EXPECT_EQ(outside.status, 1);
  EXPECT_FALSE(outside.err.empty());
}

}  // namespace
}  // namespace kelvane

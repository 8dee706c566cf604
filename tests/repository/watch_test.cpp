// The watch on a working copy, on real repositories in temporary folders: what counts as a
// change (and what git ignores, or git's own reads, do not), folders made after the start,
// linked worktrees, running out of watches, a working copy that goes away, and settling.
#include "repository/watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "git_env.h"
#include "repository/repository.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using testing::sh;
using testing::TempDir;
using namespace std::chrono_literals;

// A working copy with a.txt, sub/b.txt and a .gitignore committed.
std::filesystem::path make_repo(const std::filesystem::path& dir,
                                const std::string& gitignore = "") {
  // Creating sub makes dir as well, so callers can name a folder that does not exist yet.
  std::filesystem::create_directories(dir / "sub");
  testing::write_file(dir / "a.txt", "a\n");
  testing::write_file(dir / "sub" / "b.txt", "b\n");
  testing::write_file(dir / ".gitignore", gitignore);
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void; a failed setup is recorded and the test goes on.
  EXPECT_EQ(sh(dir, "git init -q -b main . && git add -A && git commit -q -m init"), 0);
  return dir;
}

// Starts a watch the way the tests need it: git's folders first, then one inspect for the paths
// git ignores, then the watch itself. What is pending is taken before the return, so a test begins
// with changed() false. Null means a step failed and the failure is already recorded, so callers
// assert the pointer before using it.
std::unique_ptr<WorkingCopyWatch> watch(const std::filesystem::path& folder,
                                        WatchOptions options = {}) {
  auto folders = git_folders(folder);
  if (!folders) {
    ADD_FAILURE() << folders.error();
    return nullptr;
  }
  auto seen = inspect(folder, PrivacyFilter(""));
  if (!seen) {
    ADD_FAILURE() << seen.error();
    return nullptr;
  }
  auto started = WorkingCopyWatch::start(*folders, seen->ignored, std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  (*started)->take();
  return std::move(*started);
}

// git's view again, as the reporter tells the watch after each read.
void read_again(WorkingCopyWatch& w, const std::filesystem::path& folder) {
  // Taken before the read, not after it: a change made while inspect runs stays pending, and so
  // does one that set_ignored itself notes when it begins to watch more folders.
  w.take();
  auto seen = inspect(folder, PrivacyFilter(""));
  ASSERT_TRUE(seen) << seen.error();
  w.set_ignored(seen->ignored);
}

// One shell command, run in the folder under test, and whether the watch must report a change
// after it.
struct Step {
  const char* name;
  std::string command;
  bool changes;
};

// Runs the steps in order on the same folder. Each builds on what the earlier ones left, as a
// removal needs the file created before it, so steps cannot be reordered freely.
void run_steps(WorkingCopyWatch& w, const std::filesystem::path& folder,
               const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Clears the step before, so that a change left over from it cannot pass for one of this step.
    w.take();
    ASSERT_EQ(sh(folder, step.command), 0) << step.command;
    // The events of a finished command are queued already: no waiting needed.
    EXPECT_EQ(w.changed(), step.changes);
  }
}

TEST(WorkingCopyWatch, EveryChangeGitCouldReportCountsButReadsDoNot) {
  TempDir tmp;
  const auto repo = make_repo(tmp / "repo");
  auto w = watch(repo);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->complete());
  EXPECT_FALSE(w->changed());
  // An inotify watch follows the folder itself, not its path. A folder moved out would still
  // report from its new place unless its watches are dropped, which is what the touch in ../away
  // checks. The reading step sets GIT_OPTIONAL_LOCKS=0 because a plain git status may refresh the
  // index and write it, and that would count as a change.
  run_steps(
      *w, repo,
      {
          {"edit a tracked file", "printf x >> a.txt", true},
          {"edit in a subfolder", "printf x >> sub/b.txt", true},
          {"new file", "touch new.txt", true},
          {"removal", "rm new.txt", true},
          {"mode", "chmod +x a.txt", true},
          {"folders made at once, with a file deep down", "mkdir -p n/m/o && touch n/m/o/f", true},
          {"a file in them later", "touch n/m/o/g", true},
          {"a folder moved in", "mkdir -p ../outside/deep && mv ../outside n/in", true},
          {"a file in the moved folder", "touch n/in/deep/x", true},
          {"a folder moved out", "mv n/in ../away", true},
          {"nothing from where it went", "touch ../away/deep/y", false},
          {"a symbolic link to a folder is not followed",
           "mkdir ../elsewhere && ln -s ../elsewhere link && touch ../elsewhere/z", true},
          {"nothing through the link", "touch ../elsewhere/w", false},
          {"reads, git's own among them (which take no locks, as kelvane's do not)",
           "export GIT_OPTIONAL_LOCKS=0 && git status --porcelain=v2 -z >/dev/null && "
           "git diff >/dev/null && git log >/dev/null && cat a.txt sub/b.txt >/dev/null && "
           "ls -R >/dev/null",
           false},
          {"staging", "git add a.txt", true},
          {"a commit", "git commit -q -m next", true},
          {"another branch", "git checkout -q -b other", true},
          {"a remote's ref", "git update-ref refs/remotes/origin/main HEAD", true},
          {"packed refs", "git pack-refs --all", true},
          {"the configuration", "git config kelvane.test yes", true},
          {"the repository's own ignore rules", "echo '*.tmp' >> .git/info/exclude", true},
      });
  // inspect itself reads only.
  w->take();
  ASSERT_TRUE(inspect(repo, PrivacyFilter("")));
  EXPECT_FALSE(w->changed());
}

TEST(WorkingCopyWatch, WhatGitIgnoresCountsForNothingWhileTrackedFilesInIgnoredFoldersDo) {
  TempDir tmp;
  const auto repo = make_repo(tmp / "repo", "build/\n*.log\nkept/\n");
  // The -f is needed because .gitignore matches kept/. It leaves a tracked file in a folder that a
  // pattern matches, so that folder cannot be skipped on the pattern alone.
  ASSERT_EQ(sh(repo,
               "mkdir -p build/obj kept logs && touch build/obj/x.o app.log logs/old.log && "
               "touch kept/tracked && git add -f kept/tracked && git commit -q -m kept"),
            0);
  auto w = watch(repo);
  ASSERT_TRUE(w);
  // Later counts are compared with this one, so the test does not depend on how many folders
  // inside .git are watched.
  const std::size_t watched = w->watched_folders();
  // What counts follows the list from git's last read, not the patterns: new.log matches *.log,
  // yet it is reported until read_again hands over a list that names it.
  run_steps(*w, repo,
            {
                {"in an ignored folder", "touch build/obj/y.o && mkdir build/more", false},
                {"an ignored file", "printf x >> app.log && printf x >> logs/old.log", false},
                {"the ignored folder made anew", "rm -rf build && mkdir -p build/obj", false},
                {"a tracked file in a folder an ignore pattern matches", "printf x >> kept/tracked",
                 true},
                {"a new file beside it, which git has not named yet", "touch kept/other", true},
                {"a new ignored file", "touch new.log", true},
                {"an ignored file git has not named yet, a new folder", "mkdir -p dist/js", true},
            });
  // The build folder made anew adds nothing here, as its name is still on the ignored list.
  EXPECT_EQ(w->watched_folders(), watched + 2);  // dist and dist/js

  // git names the new ones after the next read: from then on they count for nothing.
  ASSERT_EQ(sh(repo, "echo 'dist/' >> .gitignore"), 0);
  read_again(*w, repo);
  // The two watches on dist and dist/js are given up again once git names dist as ignored.
  EXPECT_EQ(w->watched_folders(), watched);
  run_steps(*w, repo,
            {
                {"in the folder ignored now", "touch dist/js/app.js", false},
                {"the file named now", "printf x >> new.log", false},
            });

  // A pattern removed: the folder is watched again, and what happened in it before its
  // watch was set counts once.
  ASSERT_EQ(sh(repo, "printf '*.log\\nkept/\\n' > .gitignore"), 0);
  // This takes the event of the .gitignore edit first, so the change seen next can only come from
  // folders that began to be watched again.
  read_again(*w, repo);
  EXPECT_TRUE(w->changed());
  EXPECT_EQ(w->watched_folders(), watched + 4);  // build, build/obj, dist, dist/js
  run_steps(*w, repo, {{"in the folder no longer ignored", "touch build/obj/z.o", true}});
}

TEST(WorkingCopyWatch, ALinkedWorktreeFollowsItsOwnHeadAndTheSharedRefs) {
  TempDir tmp;
  const auto main_copy = make_repo(tmp / "main");
  ASSERT_EQ(sh(main_copy, "git worktree add -q ../linked -b linked"), 0);
  const auto linked = tmp / "linked";
  // Asked from a subfolder, to show that the top is found from anywhere inside the worktree.
  const auto folders = git_folders(linked / "sub");
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->top, std::filesystem::canonical(linked));
  // A linked worktree keeps its own HEAD and index in this folder, while branches and other refs
  // live in the common one; the steps below need both to be watched.
  EXPECT_EQ(folders->git_dir, std::filesystem::canonical(main_copy / ".git/worktrees/linked"));
  EXPECT_EQ(folders->common_dir, std::filesystem::canonical(main_copy / ".git"));

  auto w = watch(linked);
  ASSERT_TRUE(w);
  run_steps(
      *w, linked,
      {
          {"a file", "touch new.txt", true},
          {"its own HEAD", "git checkout -q -b other", true},
          {"its own index", "git add new.txt", true},
          {"a ref of the main working copy", "git -C ../main update-ref refs/heads/x HEAD", true},
          {"a file of the main working copy", "touch ../main/elsewhere.txt", false},
      });
}

TEST(WorkingCopyWatch, RunningOutOfWatchesLeavesItIncompleteUntilATryGetsThemAll) {
  TempDir tmp;
  const auto repo = make_repo(tmp / "repo");
  ASSERT_EQ(sh(repo, "mkdir -p d1/x d2/y d3/z"), 0);
  // The repository has eight folders of its own (the top, sub, and d1 to d3 with one inside each),
  // so three watches cannot cover it.
  std::atomic<int> left = 3;
  WatchOptions options;
  // Stands in for inotify_add_watch: with left at 3, three calls go through and each later one
  // fails with ENOSPC, the error the kernel gives at the user's watch limit. It holds left by
  // reference, so left is declared before the watch and outlives it.
  options.add_watch = [&](int fd, const char* path, std::uint32_t mask) {
    if (left-- <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  auto w = watch(repo, options);
  // Too few watches do not make the start fail; the shortage shows in complete() and problem().
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->complete());
  EXPECT_NE(w->problem().find("max_user_watches"), std::string::npos) << w->problem();

  // Still none to be had: nothing changes.
  read_again(*w, repo);
  EXPECT_FALSE(w->complete());
  left = 1000;
  // The ignored list is the same as before; handing it over is enough to make the watch try the
  // missing folders again.
  read_again(*w, repo);
  EXPECT_TRUE(w->complete()) << w->problem();
  EXPECT_EQ(w->problem(), "");
  // What changed before the watches were set is read once more.
  EXPECT_TRUE(w->changed());
  run_steps(*w, repo, {{"deep in a folder watched late", "touch d3/z/new", true}});
}

TEST(WorkingCopyWatch, AWorkingCopyRemovedIsLost) {
  TempDir tmp;
  const auto repo = make_repo(tmp / "repo");
  auto w = watch(repo);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->lost());
  // The top folder goes together with its .git, so nothing is left to watch.
  std::filesystem::remove_all(repo);
  EXPECT_TRUE(w->changed());
  EXPECT_TRUE(w->lost());
  EXPECT_FALSE(w->complete());
}

TEST(WorkingCopyWatch, ChangesSettleAfterAQuietSpellOrOnceTheFirstIsOld) {
  TempDir tmp;
  const auto repo = make_repo(tmp / "repo");
  WatchOptions options;
  options.quiet = 300ms;
  options.longest = 1000ms;
  auto w = watch(repo, options);
  ASSERT_TRUE(w);
  // With no change pending there is no time to settle at.
  EXPECT_FALSE(w->settles_at());

  // The touch happens between before and after, so the settling time must lie from before + 300ms
  // to after + 300ms, however slow the machine is.
  const auto before = WorkingCopyWatch::Clock::now();
  ASSERT_EQ(sh(repo, "touch one"), 0);
  auto settles = w->settles_at();
  const auto after = WorkingCopyWatch::Clock::now();
  ASSERT_TRUE(settles);
  EXPECT_GE(*settles, before + 300ms);
  EXPECT_LE(*settles, after + 300ms);

  // Changes that go on settle when the first is `longest` old.
  while (WorkingCopyWatch::Clock::now() < before + 1500ms) {
    // Writes about every 50ms keep the 300ms quiet spell from running out. By the quiet rule alone
    // the time would move to roughly before + 1800ms.
    ASSERT_EQ(sh(repo, "printf x >> one"), 0);
    std::this_thread::sleep_for(50ms);
  }
  settles = w->settles_at();
  ASSERT_TRUE(settles);
  // The first change is no later than after, so the limit of 1000ms holds the time at or below
  // after + 1000ms, however many writes followed.
  EXPECT_LE(*settles, after + 1000ms);
  // Taking the changes also forgets when the first one came, so the next change starts a new
  // count.
  w->take();
  EXPECT_FALSE(w->settles_at());
}

TEST(WorkingCopyWatch, AWaitEndsWithAChangeOrAStop) {
  TempDir tmp;
  const auto repo = make_repo(tmp / "repo");
  auto w = watch(repo);
  ASSERT_TRUE(w);
  // An hour away, so a wait that returns within 30 seconds did not end by reaching its deadline.
  const auto far = WorkingCopyWatch::Clock::now() + 1h;

  std::jthread writer([&] {
    std::this_thread::sleep_for(200ms);
    testing::write_file(repo / "a.txt", "changed\n");
  });
  auto start = WorkingCopyWatch::Clock::now();
  // An empty stop token can never be stopped, which leaves the write as the only thing to end this
  // wait early.
  w->wait(far, {});
  EXPECT_LT(WorkingCopyWatch::Clock::now() - start, 30s);
  EXPECT_TRUE(w->changed());
  writer.join();

  std::stop_source stop;
  // Declared after stop, so it is joined before the stop source it refers to is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  start = WorkingCopyWatch::Clock::now();
  w->wait(far, stop.get_token());
  EXPECT_LT(WorkingCopyWatch::Clock::now() - start, 30s);
}

}  // namespace
}  // namespace kelvane

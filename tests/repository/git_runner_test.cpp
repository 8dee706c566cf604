// The git runner, checked against fake git programs that show exactly what it was given
// and how it behaves when git misbehaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "git_env.h"
#include "repository/repository.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using testing::FakeGit;
using testing::PathOverride;
using testing::read_file;
using testing::TempDir;
using namespace std::chrono_literals;

// The output of a run, or "<failed>" when the run failed.
std::string text_of(const Result<std::string>& run) {
  return run ? *run : "<failed>";
}

// True when this process has no child left, not even a zombie.
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A process that no longer runs: gone, or a zombie waiting for its new parent.
bool process_ended(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(GitRunner, PassesArgumentsAsTheyAreWithoutAShell) {
  FakeGit fake(R"(printf '[%s]\n' "$@"; pwd)");
  TempDir work;
  std::string out = text_of(git(work.path(), {"a b", "$(touch x)", ";", "*", "", "\"q\""}));
  // git's own options first: no optional locks, names unquoted.
  EXPECT_EQ(out,
            "[--no-optional-locks]\n[-c]\n[core.quotePath=false]\n[a b]\n[$(touch "
            "x)]\n[;]\n[*]\n[]\n[\"q\"]\n" +
                work.path().string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(work / "x"));
  EXPECT_TRUE(no_children());
}

TEST(GitRunner, GivesEmptyInputAndDropsErrorOutput) {
  FakeGit fake(R"(echo to-stderr >&2; cat; echo "in:$?"; echo done)");
  TempDir work;
  EXPECT_EQ(text_of(git(work.path(), {})), "in:0\ndone\n");
}

TEST(GitRunner, FailureStatusFailsWhateverGitPrinted) {
  TempDir work;
  for (const char* script : {"echo partial; exit 128", "exit 1", "echo out; kill -TERM $$"}) {
    FakeGit fake(script);
    auto run = git(work.path(), {"x"});
    ASSERT_FALSE(run.ok()) << script;
    EXPECT_NE(run.error().find("git"), std::string::npos) << run.error();
  }
  FakeGit fine("echo fine; exit 0");
  EXPECT_EQ(text_of(git(work.path(), {})), "fine\n");
}

TEST(GitRunner, KeepsOutputByteForByte) {
  // File names are bytes: a name that is not UTF-8 must reach the caller as it is, so that
  // it is recognised (and left out of a report) rather than turned into another name.
  FakeGit fake(R"(printf 'ok \303\251 \377 \342\202x\000 lead\n')");
  TempDir work;
  EXPECT_EQ(text_of(git(work.path(), {})), std::string("ok \xC3\xA9 \xFF \xE2\x82x\0 lead\n", 18));
}

TEST(GitRunner, FailureCarriesGitsOwnReason) {
  TempDir work;
  FakeGit fake(R"(echo "warning: first a warning" >&2; exit 128)");
  auto run = git(work.path(), {"status"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "git: first a warning");
  FakeGit dubious(
      R"(printf "fatal: detected dubious ownership in repository at '/srv/app'\nTo add an exception...\n" >&2; exit 128)");
  run = git(work.path(), {"status"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "git: detected dubious ownership in repository at '/srv/app'");
}

TEST(GitRunner, EnvironmentCannotPointGitElsewhere) {
  TempDir work;
  FakeGit fake(R"(env | grep '^GIT_' | sort)");
  struct Var {
    const char* name;
    const char* value;
  };
  const Var vars[] = {{"GIT_DIR", "/elsewhere/.git"},
                      {"GIT_WORK_TREE", "/elsewhere"},
                      {"GIT_INDEX_FILE", "/tmp/idx"},
                      {"GIT_OBJECT_DIRECTORY", "/o"},
                      {"GIT_NAMESPACE", "ns"},
                      {"GIT_CEILING_DIRECTORIES", "/"},
                      {"GIT_COMMON_DIR", "/c"},
                      {"GIT_CONFIG_COUNT", "1"},
                      {"GIT_CONFIG_KEY_0", "core.quotePath"},
                      {"GIT_CONFIG_VALUE_0", "true"},
                      {"GIT_CONFIG_PARAMETERS", "'a.b'='c'"},
                      {"GIT_TRACE", "1"},
                      {"GIT_OPTIONAL_LOCKS", "1"}};
  for (const auto& v : vars) ::setenv(v.name, v.value, 1);
  ::setenv("GIT_AUTHOR_NAME", "Kept", 1);
  const std::string out = text_of(git(work.path(), {}));
  for (const auto& v : vars) ::unsetenv(v.name);
  ::setenv("GIT_AUTHOR_NAME", "Test", 1);
  for (const auto& v : vars) {
    if (std::string_view(v.name) == "GIT_OPTIONAL_LOCKS") continue;
    EXPECT_EQ(out.find(std::string(v.name) + "="), std::string::npos) << v.name << "\n" << out;
  }
  EXPECT_NE(out.find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GIT_AUTHOR_NAME=Kept\n"), std::string::npos) << out;
}

TEST(GitRunner, CollectsLargeOutputWhole) {
  // Far more than a pipe holds, so the runner must read while git writes.
  FakeGit fake(
      "i=0; while [ $i -lt 20000 ]; do echo \"line-$i-abcdefghijklmnopqrstuvwxyz\"; "
      "i=$((i+1)); done");
  TempDir work;
  std::string out = text_of(git(work.path(), {}));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20000);
  EXPECT_TRUE(out.starts_with("line-0-")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("line-19999-abcdefghijklmnopqrstuvwxyz\n"));
}

TEST(GitRunner, EmptyFolderStartsNoProcess) {
  TempDir marker;
  FakeGit fake("touch " + testing::shell_quote((marker / "ran").string()) + "; echo ran");
  EXPECT_EQ(text_of(git("", {"status"})), "<failed>");
  EXPECT_FALSE(std::filesystem::exists(marker / "ran"));
  TempDir work;
  EXPECT_EQ(text_of(git(work.path(), {"status"})), "ran\n");  // the fake itself works
}

TEST(GitRunner, MissingFolderOrMissingGitFail) {
  TempDir work;
  {
    FakeGit fake("echo ran");
    EXPECT_EQ(text_of(git(work / "missing", {})), "<failed>");
  }
  {
    TempDir empty_bin;
    PathOverride path(empty_bin.path().string());
    EXPECT_EQ(text_of(git(work.path(), {"--version"})), "<failed>");
  }
  {
    PathOverride path("");
    EXPECT_EQ(text_of(git(work.path(), {"--version"})), "<failed>");
  }
  EXPECT_TRUE(no_children());
}

TEST(GitRunner, FolderThatIsAFileFails) {
  FakeGit fake("echo ran");
  TempDir work;
  testing::write_file(work / "file", "x");
  EXPECT_EQ(text_of(git(work / "file", {})), "<failed>");
  EXPECT_TRUE(no_children());
}

TEST(GitRunner, StuckRunIsKilledWithWhatItStartedAndFailsWithoutItsPartialOutput) {
  TempDir scratch;
  const auto pid_file = (scratch / "child.pid").string();
  FakeGit fake("echo partial; sleep 300 & echo $! > " + testing::shell_quote(pid_file) + "; wait");
  const auto start = std::chrono::steady_clock::now();
  auto run = git(scratch.path(), {"fetch"}, 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // A list cut off at the time limit is never taken for the whole list.
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().find("time limit"), std::string::npos) << run.error();
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 30s);  // a hang guard, not a speed goal
  EXPECT_TRUE(no_children());
  std::string sleeper = trim(read_file(pid_file));
  ASSERT_FALSE(sleeper.empty());
  for (int i = 0; i < 100 && !process_ended(sleeper); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_ended(sleeper));
}

TEST(GitRunner, DoesNotWaitForProcessesThatOutliveGit) {
  // git has ended, but something it left running still holds the output pipe.
  TempDir scratch;
  const auto pid_file = (scratch / "child.pid").string();
  FakeGit fake("echo out; sleep 300 & echo $! > " + testing::shell_quote(pid_file) + "; exit 0");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(git(scratch.path(), {}, 60s)), "out\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(no_children());
  std::string sleeper = trim(read_file(pid_file));
  if (!sleeper.empty()) ::kill(std::stoi(sleeper), SIGKILL);
}

TEST(GitRunner, WorksWhenTheCallerIgnoresChildSignals) {
  // The children are then reaped by the system, never by the runner.
  FakeGit fake("echo fine");
  TempDir work;
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  const auto start = std::chrono::steady_clock::now();
  std::string out = text_of(git(work.path(), {}, 20s));
  const auto took = std::chrono::steady_clock::now() - start;
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(out, "fine\n");
  EXPECT_LT(took, 10s);  // a hang guard: the run must not wait for its time limit
}

TEST(GitRunner, ChildInheritsNoDescriptorOfTheCaller) {
  // A descriptor opened without close-on-exec, as another library might do.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int high = ::dup2(fd, 57);
  ::close(fd);
  ASSERT_EQ(high, 57);
  FakeGit fake(R"(if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo closed; fi)");
  TempDir work;
  EXPECT_EQ(text_of(git(work.path(), {})), "closed\n");
  ::close(high);
}

TEST(GitRunner, TwoThreadsAtOnceLeaveNoDescriptorAndNoChild) {
  TempDir work;
  ASSERT_EQ(
      testing::sh(work.path(), "git init -q -b trunk . && git commit -q --allow-empty -m init"), 0);
  const std::size_t before = open_descriptors();
  std::vector<std::string> seen[2];
  auto run = [&](int t) {
    for (int i = 0; i < 40; ++i)
      seen[t].push_back(text_of(git(work.path(), {"rev-parse", "--abbrev-ref", "HEAD"})));
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  for (const auto& results : seen) {
    ASSERT_EQ(results.size(), 40U);
    for (const auto& r : results) EXPECT_EQ(r, "trunk\n");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_children());
}

}  // namespace
}  // namespace kelvane

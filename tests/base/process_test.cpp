// The child-process runner, with real programs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/process.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

ProcessOptions capturing() {
  ProcessOptions options;
  options.output = Stream::capture;
  options.errors = Stream::capture;
  return options;
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  auto run = run_process({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, capturing());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "out");
  EXPECT_EQ(run->errors, "err");
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_FALSE(run->timed_out);
}

TEST(RunProcess, RunsInTheFolderWithTheGivenEnvironmentAndNoInput) {
  ProcessOptions options = capturing();
  options.folder = "/usr";
  options.environment = std::vector<std::string>{"ONLY=this"};
  auto run = run_process({"/bin/sh", "-c", "pwd; cat; echo $ONLY ${HOME:-no-home}"}, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "/usr\nthis no-home\n");
  EXPECT_EQ(run->exit_status, 0);
}

TEST(RunProcess, TimeLimitKillsTheWholeGroupAndKeepsWhatCame) {
  ProcessOptions options = capturing();
  options.time_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the run must still end at the limit.
  auto run = run_process({"/bin/sh", "-c", "echo early; sleep 30 & sleep 30"}, options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_status, -1);
  EXPECT_EQ(run->output, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, AProgramThatCannotStartFails) {
  EXPECT_FALSE(run_process({"/nonexistent/program"}));
  EXPECT_FALSE(run_process({"kelvane-no-such-program-on-path"}));
  EXPECT_FALSE(run_process({}));
  ProcessOptions options;
  options.folder = "/nonexistent/folder";
  EXPECT_FALSE(run_process({"/bin/true"}, options));
}

}  // namespace
}  // namespace kelvane

/*
 * Checks that relaunch passes the program path and the arguments unchanged to the desktop's
 * restart, and does so once.
 */
#include <gtest/gtest.h>

#include "update_support.h"
#include "updates/install.h"

namespace kelvane::updates {
namespace {

using testing::RecordingDesktop;

TEST(Relaunch, RestartsThroughTheShellWithTheSameArguments) {
  RecordingDesktop desktop;
  // The empty argument and the spaced one must each stay one element.
  const std::vector<std::string> args = {"--flag", "two words", ""};
  try {
    relaunch(desktop, "/opt/kelvane/bin/kelvane", args);
    FAIL() << "relaunch returned";
  } catch (const RecordingDesktop::Restarted& r) {
    EXPECT_EQ(r.program, "/opt/kelvane/bin/kelvane");
    EXPECT_EQ(r.args, args);
  }
  ASSERT_EQ(desktop.restarts.size(), 1u);
}

}  // namespace
}  // namespace kelvane::updates

#include <gtest/gtest.h>

#include "update_support.h"
#include "updates/install.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;
using testing::RecordingDesktop;
using testing::TempDir;
using testing::write_file;

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
         "</dict>\n</plist>\n";
}

TEST(RelaunchProgram, FollowsBundleExecutableInsideContentsMacOS) {
  TempDir dir;
  fs::path macos = dir / "Kelvane.app/Contents/MacOS";
  fs::create_directories(macos);
  fs::path exe = macos / "kelvane";
  struct Case {
    const char* name;
    std::optional<std::string> info;  // nullopt: no Info.plist
    fs::path expected;
  };
  const Case cases[] = {
      {"renamed executable",
       plist("  <key>CFBundleName</key>\n  <string>x</string>\n"
             "  <key>CFBundleExecutable</key>\n  <string>kelvane-next</string>\n"),
       macos / "kelvane-next"},
      {"escaped name", plist("<key>CFBundleExecutable</key><string>a &amp; b</string>"),
       macos / "a & b"},
      {"no property list", std::nullopt, exe},
      {"no such key", plist("<key>CFBundleName</key><string>kelvane-next</string>"), exe},
      {"not a string", plist("<key>CFBundleExecutable</key><true/>"), exe},
      {"empty string", plist("<key>CFBundleExecutable</key><string></string>"), exe},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "Kelvane.app/Contents/Info.plist");
    if (c.info) write_file(dir / "Kelvane.app/Contents/Info.plist", *c.info);
    EXPECT_EQ(relaunch_program(exe), c.expected) << c.name;
  }
  // Elsewhere the executable is started again.
  EXPECT_EQ(relaunch_program("/opt/kelvane/bin/kelvane"), "/opt/kelvane/bin/kelvane");
  write_file(dir / "Info.plist", plist("<key>CFBundleExecutable</key><string>x</string>"));
  EXPECT_EQ(relaunch_program(dir / "MacOS/kelvane"), dir / "MacOS/kelvane");
}

TEST(Relaunch, RestartsThroughTheShellWithTheSameArguments) {
  TempDir dir;
  fs::path macos = dir / "Kelvane.app/Contents/MacOS";
  fs::create_directories(macos);
  write_file(dir / "Kelvane.app/Contents/Info.plist",
             plist("<key>CFBundleExecutable</key><string>kelvane-2</string>"));
  RecordingDesktop desktop;
  const std::vector<std::string> args = {"--flag", "two words", ""};
  try {
    relaunch(desktop, macos / "kelvane", args);
    FAIL() << "relaunch returned";
  } catch (const RecordingDesktop::Restarted& r) {
    EXPECT_EQ(r.program, (macos / "kelvane-2").string());
    EXPECT_EQ(r.args, args);
  }
  ASSERT_EQ(desktop.restarts.size(), 1u);
}

}  // namespace
}  // namespace kelvane::updates

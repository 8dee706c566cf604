/*
 * Runs shell quoting and the privileged replace command through a real /bin/sh and judges them by
 * the files that are left. One list of awkward strings feeds two of the tests: as words for the
 * shell, then as parts of folder names. The last test makes the replacement fail halfway and
 * checks that the old folder is back.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "update_support.h"
#include "updates/install.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sh_status;
using testing::TempDir;
using testing::write_file;

// No entry may hold a slash or a NUL, because PrivilegedReplace puts each one into a single folder
// name.
const std::vector<std::string> kAwkward = {
    "plain",
    "with space",
    "it's",
    "say \"hi\"",
    "back\\slash",
    "new\nline",
    "cr\rreturn",
    "tab\there",
    "$HOME",
    "$(touch pwned)",
    "`touch pwned`",
    "semi;colon",
    "and&&or||",
    "pipe|gt>lt<",
    "glob*?[a]",
    "-leading-dash",
    "~tilde",
    "#hash",
    "'",
    "''\\\"$`\\'",
    "{a,b}",
    "!bang",
    "\xc3\xa9t\xc3\xa9",
};

// What the shell makes of `word`: printed by printf through a real /bin/sh.
std::string through_shell(const std::string& word, const fs::path& out) {
  // `word` goes in as it is, so the caller must have quoted it. printf %s reads no escapes in it
  // and adds no line break.
  int rc = sh_status({"/bin/sh", "-c", "printf %s " + word + " > " + shell_quote(out.string())});
  EXPECT_EQ(rc, 0) << word;
  return read_file(out);
}

TEST(ShellQuote, EveryAwkwardCharacterRoundTripsThroughSh) {
  TempDir dir;
  for (const auto& text : kAwkward) {
    EXPECT_EQ(through_shell(shell_quote(text), dir / "out"), text) << text;
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(PrivilegedReplace, ReplacesExactlyTheNamedFolder) {
  for (const auto& name : kAwkward) {
    TempDir dir;
    fs::create_directories(dir / "work");
    // Decoys that a badly quoted command would touch instead.
    for (const char* decoy : {"with", "it", "say", "new", "plain"}) {
      // Unquoted, "with space" would split the bundle path into ".../apps/with" and "space.app",
      // and the first of these is a decoy.
      fs::create_directories(dir / "apps" / decoy);
      write_file(dir / "apps" / decoy / "VERSION", "decoy");
    }
    fs::path bundle = dir / "apps" / (name + ".app");
    fs::path staging = dir / ("staging " + name);
    fs::path backup = dir / ("backup " + name);
    fs::create_directories(bundle);
    write_file(bundle / "VERSION", "0.1.0");
    fs::create_directories(staging);
    write_file(staging / "VERSION", "0.2.0");
    fs::create_directories(backup);
    std::string command = privileged_replace_command(bundle, staging, backup);
    // The braces make `cd` guard the whole command. Stray relative paths then land in the empty
    // work folder, which is checked below.
    int rc = sh_status({"/bin/sh", "-c",
                        "cd " + shell_quote((dir / "work").string()) + " && { " + command + "; }"});
    EXPECT_EQ(rc, 0) << name;
    EXPECT_EQ(read_file(bundle / "VERSION"), "0.2.0") << name;
    EXPECT_FALSE(fs::exists(staging)) << name;
    EXPECT_TRUE(fs::is_empty(backup)) << name;
    EXPECT_TRUE(fs::is_empty(dir / "work")) << name;
    for (const char* decoy : {"with", "it", "say", "new", "plain"}) {
      EXPECT_EQ(read_file(dir / "apps" / decoy / "VERSION"), "decoy") << name;
    }
  }
}

TEST(PrivilegedReplace, OldFolderStaysWhenTheNewOneCannotBePlaced) {
  TempDir dir;
  fs::path bundle = dir / "app's folder";
  fs::create_directories(bundle);
  write_file(bundle / "VERSION", "0.1.0");
  fs::create_directories(dir / "backup");
  // The staged folder is missing: the second move fails and the first is undone.
  std::string command = privileged_replace_command(bundle, dir / "missing staging", dir / "backup");
  // The braces let the redirection cover every step of the command.
  EXPECT_NE(sh_status({"/bin/sh", "-c", "{ " + command + "; } 2>/dev/null"}), 0);
  EXPECT_EQ(read_file(bundle / "VERSION"), "0.1.0");
  EXPECT_TRUE(fs::is_empty(dir / "backup"));
}

}  // namespace
}  // namespace kelvane::updates

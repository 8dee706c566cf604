// `kelvane-cli verify-package`, run as a real process.
#include <gtest/gtest.h>

#include <algorithm>

#include "update_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKey;
using testing::shq;
using testing::TempDir;
using testing::write_file;

struct CliRun {
  int status;
  std::string err;
};

CliRun cli(const TempDir& dir, const std::string& args) {
  fs::path err = dir / "stderr";
  int rc = std::system(
      (std::string(KELVANE_CLI) + " verify-package " + args + " >/dev/null 2>" + shq(err.string()))
          .c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testing::read_file(err)};
}

TEST(VerifyPackageCommand, ExitStatusSaysWhetherThePackageWouldInstall) {
  TempDir dir;
  MinisignKey key = MinisignKey::make(dir.path(), "maker");
  MinisignKey other = MinisignKey::make(dir.path(), "other");
  write_file(dir / "pkg.tar.gz", "release bytes");
  write_file(dir / "good.sig", key.sign(dir / "pkg.tar.gz") + "\n");
  write_file(dir / "legacy.sig", key.sign(dir / "pkg.tar.gz", true));
  write_file(dir / "foreign.sig", other.sign(dir / "pkg.tar.gz"));
  write_file(dir / "key.txt", key.pubkey_text() + "\n");
  write_file(dir / "garbage.txt", "not base64 at all");
  const std::string pkg = shq((dir / "pkg.tar.gz").string());
  auto file = [&](const char* name) { return shq((dir / name).string()); };

  struct Case {
    const char* name;
    std::string args;
    int status;
  };
  const Case cases[] = {
      {"prehashed", pkg + " --signature " + file("good.sig") + " --pubkey " + file("key.txt"), 0},
      {"legacy, options first",
       "--pubkey=" + file("key.txt") + " --signature " + file("legacy.sig") + " " + pkg, 0},
      {"another key", pkg + " --signature " + file("foreign.sig") + " --pubkey " + file("key.txt"),
       1},
      {"key not base64",
       pkg + " --signature " + file("good.sig") + " --pubkey " + file("garbage.txt"), 1},
      {"no package", "--signature " + file("good.sig") + " --pubkey " + file("key.txt"), 2},
      {"no key", pkg + " --signature " + file("good.sig"), 2},
      {"option without value", pkg + " --pubkey " + file("key.txt") + " --signature", 2},
      {"unknown option",
       pkg + " --signature " + file("good.sig") + " --pubkey " + file("key.txt") + " --force", 2},
      {"two packages",
       pkg + " " + pkg + " --signature " + file("good.sig") + " --pubkey " + file("key.txt"), 2},
      {"unreadable package",
       file("missing") + " --signature " + file("good.sig") + " --pubkey " + file("key.txt"), 2},
  };
  for (const auto& c : cases) {
    CliRun r = cli(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.name;
    }
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
      EXPECT_TRUE(r.err.starts_with("kelvane-cli verify-package: rejected: ")) << r.err;
    }
  }
  write_file(dir / "pkg.tar.gz", "release bytes, edited");
  CliRun r = cli(dir, pkg + " --signature " + file("good.sig") + " --pubkey " + file("key.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvane-cli verify-package: rejected: signature does not match the package\n");
}

}  // namespace
}  // namespace kelvane

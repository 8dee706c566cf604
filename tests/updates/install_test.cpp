/*
 * Runs install_package on real folders in a temporary tree and checks what is left on disk. The
 * fixture builds an installed app under apps, takes a snapshot of it and points temp_dir at tmp
 * beside it. Each test then installs a package over that app and compares the folder with either
 * the new contents or the snapshot. A failed install must leave the folder equal to the snapshot,
 * whether the package was refused, a rename failed or the privileged command did. The tests built
 * on PrivilegedInstall need root to set up the tree and are skipped otherwise.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "package_support.h"
#include "unprivileged.h"
#include "update_support.h"
#include "updates/client.h"
#include "updates/install.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::make_app;
using testing::make_tar;
using testing::program_entries;
using testing::read_file;
using testing::RecordingDesktop;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

// This overload of is_empty throws when the path does not exist, so a true result also shows that
// the directory itself is still there.
bool empty_dir(const fs::path& dir) {
  return fs::is_empty(dir);
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users need search permission on the root to reach apps and tmp, which the unprivileged
    // tests depend on.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directories(root_ / "apps");
    fs::create_directories(root_ / "tmp");
    bundle_ = make_app(root_ / "apps", "kelvane", "0.1.0");
    before_ = snapshot(bundle_);
    client_.bundle_location = bundle_;
    // Keeping tmp in the same tree as apps lets a plain rename move a folder between them; the
    // cross-file-system test overrides this.
    options_.temp_dir = root_ / "tmp";
  }

  // A new version in a folder whose name differs from the installed one.
  std::string new_package() {
    // Clearing src lets the function be called again in one test, since creating the symbolic
    // links fails if they already exist.
    fs::remove_all(root_ / "src");
    auto app = make_app(root_ / "src", "Kelvane-0.2.0", "0.2.0");
    fs::create_directory_symlink("bin", app / "current");
    fs::create_symlink("kelvane", app / "bin/kelvane-link");
    write_file(app / "private.txt", "secret-ish");
    // 0640 here and 0750 on lib differ from the modes a usual umask gives, so finding them after
    // the install shows they came from the archive.
    fs::permissions(app / "private.txt", fs::perms(0640));
    fs::create_directories(app / "lib/data");
    fs::permissions(app / "lib", fs::perms(0750));
    // The old, fixed time cannot be mistaken for the time of the install. It is set after VERSION
    // is written, because a later write would replace it.
    testing::sh("touch -h -d '2001-02-03 04:05:06Z' " + testing::shq((app / "VERSION").string()));
    return testing::pack(app, "Kelvane-0.2.0");
  }

  Result<void> install(const std::string& package) {
    auto bytes = testing::bytes_of(package);
    return install_package(client_.bundle_location, "bin/kelvane", bytes, options_);
  }

  TempDir root_;
  fs::path bundle_;
  // Snapshot text taken before any install; equality with a later snapshot is how the tests detect
  // that the old folder survived.
  std::string before_;
  UpdateClient client_;
  InstallOptions options_;
};

TEST_F(Install, ReplacesWritableFolderByTwoRenamesKeepingLinksModesAndTimes) {
  Result<void> status = install(new_package());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(bundle_ / "VERSION"), "0.2.0");
  EXPECT_TRUE(fs::is_symlink(bundle_ / "current"));
  EXPECT_EQ(fs::read_symlink(bundle_ / "current"), "bin");
  EXPECT_EQ(fs::read_symlink(bundle_ / "bin/kelvane-link"), "kelvane");
  EXPECT_EQ(fs::status(bundle_ / "bin/kelvane").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(bundle_ / "private.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(bundle_ / "lib").permissions(), fs::perms(0750));
  struct stat st {};
  ASSERT_EQ(::stat((bundle_ / "VERSION").c_str(), &st), 0);
  // 2001-02-03 04:05:06 UTC in seconds since the epoch, the time new_package gave to VERSION.
  EXPECT_EQ(st.st_mtime, 981173106);
  // The package's own top folder name is dropped: the new version takes over the old path instead
  // of appearing next to it.
  EXPECT_FALSE(fs::exists(root_ / "apps/Kelvane-0.2.0"));
  EXPECT_TRUE(empty_dir(root_ / "tmp"));
}

TEST_F(Install, DropsSetIdAndStickyBits) {
  std::vector<Entry> entries = program_entries("top");
  // The first entry is the top folder, so its mode ends up on the bundle: 01777 loses the sticky
  // bit and becomes 0777, as 06755 becomes 0755 below.
  entries.front().mode = 01777;
  entries.emplace_back("top/suid", AE_IFREG, "x", "", 06755);
  std::string package = make_tar(entries);
  Result<void> status = install(package);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(fs::status(bundle_ / "suid").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0777));
}

TEST_F(Install, RecreatesHardLinksBetweenPackagedFiles) {
  std::vector<Entry> entries = program_entries("top");
  // Type 0 with a link target makes a hard link entry, so top/b carries no data and must get its
  // contents from top/a.
  entries.insert(entries.end(), {{"top/a", AE_IFREG, "shared"}, {"top/b", 0, "", "top/a"}});
  Result<void> status = install(make_tar(entries));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(bundle_ / "b"), "shared");
  // A count of 2 proves that a and b share one file; a copy would pass the content check but leave
  // the count at 1.
  EXPECT_EQ(fs::hard_link_count(bundle_ / "a"), 2u);
}

TEST_F(Install, RefusesUnsafeOrBrokenPackagesLeavingTheFolderUntouched) {
  fs::create_directories(root_ / "outside");
  const fs::path outside = root_ / "outside";
  struct Case {
    const char* name;
    std::string package;
  };
  // Entries that climb or go through links all aim at the outside folder, so one emptiness check
  // catches an escape. The hard link case names a symbolic link whose target does not exist yet:
  // writing the entry's data through it would create outside/evil.
  const Case cases[] = {
      {"climbs with ..", make_tar({{"top/", AE_IFDIR},
                                   {"top/ok", AE_IFREG, "x"},
                                   {"top/../../outside/evil", AE_IFREG, "x"}})},
      {"climbs at the top", make_tar({{"../outside/evil", AE_IFREG, "x"}})},
      {"absolute", make_tar({{"top/", AE_IFDIR}, {(outside / "evil").string(), AE_IFREG, "x"}})},
      {"writes through a link", make_tar({{"top/", AE_IFDIR},
                                          {"top/link", AE_IFLNK, "", outside.string(), 0777},
                                          {"top/link/evil", AE_IFREG, "x"}})},
      {"writes through a relative link",
       make_tar({{"top/", AE_IFDIR},
                 {"top/link", AE_IFLNK, "", "../../outside", 0777},
                 {"top/link/evil", AE_IFREG, "x"}})},
      {"device node", make_tar({{"top/", AE_IFDIR}, {"top/fifo", AE_IFIFO}})},
      {"hard link to a symbolic link, with data",
       make_tar({{"top/", AE_IFDIR},
                 {"top/link", AE_IFLNK, "", (outside / "evil").string(), 0777},
                 {"top/hard", 0, "written through", "top/link"}})},
      {"hard link out of the package",
       make_tar({{"top/", AE_IFDIR}, {"top/hard", 0, "", "top/../../outside/evil"}})},
      {"not gzip", "plain bytes, not an archive"},
      {"gzip but cut short", new_package().substr(0, 200)},
  };
  // The cases share one installed folder, which works only because each refusal leaves it as it
  // was for the next.
  for (const auto& c : cases) {
    Result<void> status = install(c.package);
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(snapshot(bundle_), before_) << c.name;
    EXPECT_TRUE(empty_dir(outside)) << c.name;
    EXPECT_TRUE(empty_dir(root_ / "tmp")) << c.name;
  }
}

TEST_F(Install, RenameAcrossFileSystemsFailsBeforeChangingAnything) {
  struct stat a {
  }, b{};
  // Device numbers are compared only once both stat calls have succeeded. With equal devices the
  // rename would work and the test would prove nothing.
  if (::stat("/dev/shm", &b) != 0 || ::stat(root_.path().c_str(), &a) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string tmpl = "/dev/shm/kelvane-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name from here
  // on.
  if (::mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "cannot write to /dev/shm";
  options_.temp_dir = tmpl;
  Result<void> status = install(new_package());
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(snapshot(bundle_), before_);
  EXPECT_TRUE(empty_dir(tmpl));
  fs::remove_all(tmpl);
}

TEST_F(Install, FailedSecondRenamePutsTheOldFolderBack) {
  // The hook runs between the two renames, when the old folder is already aside. Deleting the
  // staging folder takes away the source of the second rename, which forces the path that restores
  // the old one.
  options_.before_final_rename = [this] {
    EXPECT_FALSE(fs::exists(bundle_));  // moved aside
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
      if (e.path().filename().string().starts_with("kelvane-update-staging-")) {
        fs::remove_all(e.path());
      }
    }
  };
  Result<void> status = install(new_package());
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(snapshot(bundle_), before_);
  EXPECT_TRUE(empty_dir(root_ / "tmp"));
}

// The folder's parent belongs to root; the installing process does not.
class PrivilegedInstall : public Install {
 protected:
  void SetUp() override {
    // Skipping returns before Install::SetUp, so nothing is created and the test body does not
    // run.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the parent folder";
    Install::SetUp();
    // With apps owned by root and 0755, another user can read the bundle but not rename it. The
    // open tmp still lets that user unpack there, so the install gets as far as needing the
    // privileged runner.
    fs::permissions(root_ / "apps", fs::perms(0755));
    fs::permissions(root_ / "tmp", fs::perms(0777));
  }

  std::string run_as_nobody(const PrivilegedRunner& runner) {
    // Built before privileges are dropped, because src lies in a root-owned folder that the
    // unprivileged user cannot write to.
    std::string package = new_package();
    return testing::run_unprivileged([&] {
      options_.privileged = runner;
      auto bytes = testing::bytes_of(package);
      Result<void> status =
          install_package(client_.bundle_location, "bin/kelvane", bytes, options_);
      return status ? std::string("ok") : status.error();
    });
  }
};

TEST_F(PrivilegedInstall, CancelledPromptLeavesTheFolder) {
  // The prompt runs on the installing thread (the installer has no way to the main loop).
  auto cancelled = [](const std::string&) { return false; };
  EXPECT_EQ(run_as_nobody(cancelled), std::string(kPrivilegedFailure));
  EXPECT_EQ(snapshot(bundle_), before_);
  EXPECT_TRUE(empty_dir(root_ / "tmp"));
}

TEST_F(PrivilegedInstall, CommandThatCannotMoveKeepsTheOldFolder) {
  // The command runs without the rights it needs: it must fail without removing anything.
  auto runner = [](const std::string& command) {
    // The braces group the whole command, so the redirection silences each part of it and not just
    // the last. Only exit status 0 counts as success.
    return testing::sh_status({"/bin/sh", "-c", "{ " + command + "; } 2>/dev/null"}) == 0;
  };
  EXPECT_EQ(run_as_nobody(runner), std::string(kPrivilegedFailure));
  EXPECT_EQ(snapshot(bundle_), before_);
}

}  // namespace
}  // namespace kelvane::updates

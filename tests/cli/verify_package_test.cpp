// `kelvane-cli verify-package`, run as a real process, and the installer beside it: both
// check a package the same way.
#include <gtest/gtest.h>

#include <algorithm>

#include "package_support.h"
#include "update_support.h"
#include "updates/install.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::make_tar;
using testing::MinisignKey;
using testing::program_entries;
using testing::shq;
using testing::TempDir;
using testing::write_file;

// Makes packages, signs them with keys created for the test and checks whether they are accepted.
// cli() runs the command through the shell and returns its exit status and error text in a CliRun:
// 0 for an accepted package, 1 for a rejected one, 2 for wrong arguments or a package that cannot
// be read. The first test varies arguments, keys and signatures; the second gives each broken
// package a valid signature, so the refusal must come from its contents, and passes the same bytes
// to updates::install_package. A package has to be written before it is signed, since the
// signature covers its bytes.
struct CliRun {
  int status;
  std::string err;
};

// Runs `kelvane-cli verify-package ARGS` with `tmp` (when given) as its temporary folder.
CliRun cli(const TempDir& dir, const std::string& args, const fs::path& tmp = {}) {
  fs::path err = dir / "stderr";
  std::string env = tmp.empty() ? "" : "TMPDIR=" + shq(tmp.string()) + " ";
  // args goes into the shell as it is, so callers quote their paths with shq. TMPDIR stands before
  // the command and holds for this run alone.
  int rc = std::system(
      (env + KELVANE_CLI + " verify-package " + args + " >/dev/null 2>" + shq(err.string()))
          .c_str());
  // system() returns a wait status, not an exit code. A program ended by a signal gives -1, which
  // no case expects.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testing::read_file(err)};
}

TEST(VerifyPackageCommand, ExitStatusSaysWhetherThePackageWouldInstall) {
  TempDir dir;
  MinisignKey key = MinisignKey::make(dir.path(), "maker");
  MinisignKey other = MinisignKey::make(dir.path(), "other");
  write_file(dir / "pkg.tar.gz", make_tar(program_entries("kelvane")));
  // This signature and the key file end in an added line break, the legacy signature does not;
  // both ways must be accepted.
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
  // Options may stand before or after the package and take their value after a space or =. A
  // package that cannot be read gives 2, not 1, because there was nothing to judge.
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
  // Has to follow the loop, which needs the package unchanged. good.sig was made before these
  // bytes were added at the end, so it no longer matches.
  write_file(dir / "pkg.tar.gz", testing::read_file(dir / "pkg.tar.gz") + "edited");
  CliRun r = cli(dir, pkg + " --signature " + file("good.sig") + " --pubkey " + file("key.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvane-cli verify-package: rejected: signature does not match the package\n");
}

// Signed packages that must not install: each is refused by the installer and by
// verify-package, for the same reason, and the installed folder stays as it was. The large
// ones are cheap to make: sizes in headers, holes, and gzip members repeated.
TEST(VerifyPackageCommand, HostilePackagesAreRefusedLikeTheInstallerRefusesThem) {
  TempDir dir;
  MinisignKey key = MinisignKey::make(dir.path(), "throwaway");
  write_file(dir / "key.txt", key.pubkey_text());
  // Stays empty unless something is written through one of the links that lead here. The installer
  // and the command get separate temporary folders, so leftovers show which of them left them.
  const fs::path outside = dir / "outside";
  const fs::path tmp = dir / "tmp";
  const fs::path cli_tmp = dir / "cli-tmp";
  for (const auto& d : {outside, tmp, cli_tmp}) fs::create_directories(d);
  const fs::path bundle = testing::make_app(dir / "apps", "kelvane", "0.1.0");
  const std::string before = testing::snapshot(bundle);

  // Starts from entries with a proper program, so what a case adds is the one reason for its
  // refusal.
  const auto with_program = [](std::vector<Entry> more) {
    std::vector<Entry> entries = program_entries("top");
    entries.insert(entries.end(), more.begin(), more.end());
    return make_tar(entries);
  };

  // A 2 GiB file of zeros in about 2 MB: one gzip member per MiB, all alike.
  std::string dense = testing::ustar_header("top/", '5', 0, 0755) +
                      testing::ustar_header("top/bin/", '5', 0, 0755) +
                      testing::ustar_header("top/bin/kelvane", '0', 10, 0755) + "#!/bin/sh\n" +
                      std::string(502, '\0') +
                      testing::ustar_header("top/zeros", '0', std::uint64_t{2} << 30, 0644);
  // The program's 10 bytes and 502 zeros fill one 512-byte tar block. The last header announces 2
  // GiB, and 2048 members of 1 MiB supply exactly that; gzip reads members in a row as one stream.
  // The final 1024 zeros are the two empty blocks that end a tar.
  dense = testing::gzip_member(dense);
  const std::string mib = testing::gzip_member(std::string(std::size_t{1} << 20, '\0'));
  for (int i = 0; i < 2048; ++i) dense += mib;
  dense += testing::gzip_member(std::string(1024, '\0'));
  // Keeps the packed size under 3 MiB, so the refusal is about the unpacked size.
  ASSERT_LT(dense.size(), std::size_t{3} << 20);

  // A 4 GiB file that is one hole, packed by the tar tool as a sparse file.
  const fs::path sparse_src = dir / "sparse";
  fs::create_directories(sparse_src / "top/bin");
  write_file(sparse_src / "top/bin/kelvane", "#!/bin/sh\n");
  // The program must be executable, or the package could be refused for that instead of its size.
  fs::permissions(sparse_src / "top/bin/kelvane", fs::perms(0755));
  testing::sh("truncate -s 4G " + shq((sparse_src / "top/hole").string()) + " && tar -czSf " +
              shq((dir / "sparse.tar.gz").string()) + " -C " + shq(sparse_src.string()) + " top");
  const std::string sparse = testing::read_file(dir / "sparse.tar.gz");
  fs::remove_all(sparse_src);

  // Together with the entries with_program starts from, this makes the 150,005 of the case's name,
  // above the limit of 100000.
  std::vector<Entry> many;
  for (int i = 0; i < 150'002; ++i) many.emplace_back("top/f" + std::to_string(i));

  const std::string not_a_folder = "the package's top-level entry \"kelvane\" is not a folder";
  const std::string leads_out = "leads out of its folder";
  struct Case {
    const char* name;
    std::string package;
    std::string error;  // a part of the refusal's text
  };
  // For the link by way of another: read as text, x/s/../outside is x/outside and stays inside.
  // Followed, x/s is a link to .. and so means top, the next .. leaves top, and outside lies
  // beside it. In the loop a leads to b, and b to a/x and so back to a, without an end; it is
  // refused with the same words.
  const Case cases[] = {
      {"a lone symbolic link", make_tar({{"kelvane", AE_IFLNK, "", outside.string(), 0777}}),
       not_a_folder},
      {"a lone file", make_tar({{"kelvane", AE_IFREG, "#!/bin/sh\n", "", 0755}}), not_a_folder},
      {"two top-level folders", with_program({{"other/", AE_IFDIR}, {"other/x", AE_IFREG, "x"}}),
       "more than one entry at its top level: \"top\" and \"other\""},
      {"\"./\" as the top",
       make_tar({{"./", AE_IFDIR, "", "", 0755},
                 {"./bin/", AE_IFDIR, "", "", 0755},
                 {"./bin/kelvane", AE_IFREG, "#!/bin/sh\n", "", 0755}}),
       "the package's top level is \".\", not one folder"},
      {"a 2 GiB file", dense, "the package unpacks to more than 1 GiB"},
      {"a 4 GiB sparse file", sparse, "the package unpacks to more than 1 GiB"},
      {"150,005 entries", with_program(many), "the package holds more than 100000 entries"},
      {"a link out of the folder", with_program({{"top/up", AE_IFLNK, "", "../outside", 0777}}),
       leads_out},
      {"an absolute link", with_program({{"top/etc", AE_IFLNK, "", "/etc", 0777}}), leads_out},
      {"a link out by way of another link",
       with_program({{"top/x/", AE_IFDIR},
                     {"top/x/s", AE_IFLNK, "", "..", 0777},
                     {"top/a", AE_IFLNK, "", "x/s/../outside", 0777}}),
       leads_out},
      {"a link loop",
       with_program({{"top/a", AE_IFLNK, "", "b", 0777}, {"top/b", AE_IFLNK, "", "a/x", 0777}}),
       leads_out},
      {"no program", make_tar({{"top/", AE_IFDIR}, {"top/README", AE_IFREG, "x"}}),
       "the package has no program at bin/kelvane, where the updater starts it"},
      {"a program that is no executable",
       make_tar({{"top/", AE_IFDIR}, {"top/bin/", AE_IFDIR}, {"top/bin/kelvane", AE_IFREG, "x"}}),
       "the package's program bin/kelvane is not executable"},
      {"a program that is a folder",
       make_tar({{"top/", AE_IFDIR}, {"top/bin/", AE_IFDIR}, {"top/bin/kelvane/", AE_IFDIR}}),
       "the package has no program at bin/kelvane"},
      {"a program that is a link out",
       make_tar({{"top/", AE_IFDIR},
                 {"top/bin/", AE_IFDIR},
                 {"top/bin/kelvane", AE_IFLNK, "", "/bin/sh", 0777}}),
       leads_out},
  };
  const std::string sig = shq((dir / "pkg.sig").string());
  const std::string pkg = shq((dir / "pkg.tar.gz").string());
  const std::string args =
      pkg + " --signature " + sig + " --pubkey " + shq((dir / "key.txt").string());
  updates::InstallOptions options;
  options.temp_dir = tmp;
  for (const auto& c : cases) {
    write_file(dir / "pkg.tar.gz", c.package);
    write_file(dir / "pkg.sig", key.sign(dir / "pkg.tar.gz"));
    CliRun r = cli(dir, args, cli_tmp);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("kelvane-cli verify-package: rejected: ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;

    // The installer gets the bytes without a signature, so it is the check of the contents that
    // refuses here.
    auto installed =
        updates::install_package(bundle, "bin/kelvane", testing::bytes_of(c.package), options);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos)
        << c.name << ": " << installed.error();
    EXPECT_EQ(testing::snapshot(bundle), before) << c.name;
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.name;
    EXPECT_TRUE(fs::is_empty(cli_tmp)) << c.name;
  }

  // The same checks let a sound package through, with its program where the updater
  // starts it (here: beside the program, not in bin/).
  write_file(dir / "pkg.tar.gz",
             make_tar({{"top/", AE_IFDIR}, {"top/kelvane", AE_IFREG, "#!/bin/sh\n", "", 0755}}));
  write_file(dir / "pkg.sig", key.sign(dir / "pkg.tar.gz"));
  // The same package is refused first, because without --program the program is looked for at
  // bin/kelvane.
  EXPECT_EQ(cli(dir, args, cli_tmp).status, 1);
  CliRun sound = cli(dir, args + " --program kelvane", cli_tmp);
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_TRUE(fs::is_empty(cli_tmp));
}

}  // namespace
}  // namespace kelvane

// kelvane-cli, run as a program against real working copies and real settings files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.h"
#include "git_env.h"
#include "repository/repository.h"
#include "settings.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using testing::CliRun;
using testing::one_line;
using testing::read_file;
using testing::run_cli;
using testing::sh;
using testing::TempDir;
using testing::write_file;

// A working copy with a remote, two reportable changes and three private ones, and a
// home folder for the settings.
class Preview : public ::testing::Test {
 protected:
  // The first commit holds a.txt and secrets/db.txt; the later writes modify both and add three
  // untracked files, five changes in all. Hiding *.key and secrets/ leaves a.txt and new file.txt,
  // the 2 in the expected outputs.
  void SetUp() override {
    repo_ = tmp_ / "work";
    std::filesystem::create_directories(repo_ / "secrets");
    write_file(repo_ / "a.txt", "1");
    write_file(repo_ / "secrets" / "db.txt", "1");
    // A fatal failure here makes gtest skip the test body, so no test runs on a half-made copy.
    // The remote is used for its name: the user, the colon and the .git ending are expected to be
    // gone from the identity.
    ASSERT_EQ(sh(repo_,
                 "git init -q -b main . && git add -A && git commit -q -m init && "
                 "git remote add origin git@host.example:team/app.git"),
              0);
    write_file(repo_ / "a.txt", "2");
    write_file(repo_ / "secrets" / "db.txt", "2");
    write_file(repo_ / "new file.txt", "new");
    write_file(repo_ / "id.key", "private");
    write_file(repo_ / "secrets" / "more.txt", "private");
    home_ = tmp_ / "home";
    std::filesystem::create_directories(home_);
  }

  // Points the program at the folder save() writes to, so a run given these variables reads this
  // test's settings and not those of the person running it.
  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "xdg").string()};
  }
  // The path has to match env(): xdg, then the application identifier, then config.json. An
  // existing folder is no error for create_directories.
  void save(const Config& c) {
    auto dir = home_ / "xdg" / std::string(kAppIdentifier);
    std::filesystem::create_directories(dir);
    write_file(dir / "config.json", *config_to_text(c));
  }

  // The blob id the first commit holds for `file`.
  std::string base_of(const std::string& file) const {
    // rev-parse prints the id and a line break, so the text is cut at the break. A failing git
    // gives <failed>, which no id equals, so the comparison fails instead of reading a missing
    // result.
    auto id = git(repo_, {"rev-parse", "HEAD:" + file});
    return id ? id->substr(0, id->find('\n')) : "<failed>";
  }

  TempDir tmp_;
  std::filesystem::path repo_;
  std::filesystem::path home_;
};

TEST_F(Preview, PrintsIdentityBranchAndReportablePaths) {
  CliRun r = run_cli({"preview", "--path", repo_.string(), "--ignore", "*.key, secrets/"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "repo: host.example/team/app\nbranch: main\ndirty: 2\na.txt\nnew file.txt\n");
  EXPECT_EQ(r.err, "");

  // The lines each changed file would carry, when a teammate changes it too.
  r = run_cli({"preview", "--lines", "--path", repo_.string(), "--ignore", "*.key, secrets/"},
              env());
  EXPECT_EQ(r.out,
            "repo: host.example/team/app\nbranch: main\ndirty: 2\na.txt\nnew file.txt\n"
            "changed lines (of the base version):\na.txt: 1\n");
}

TEST_F(Preview, JsonHasItsKeysInOrder) {
  // Left without its closing brace so that it can begin both expected outputs. The path is made
  // canonical because the temporary folder may be reached through a symbolic link.
  const std::string start =
      "{\"repo\":\"host.example/team/app\",\"branch\":\"main\",\"top\":\"" +
      std::filesystem::canonical(repo_).string() +
      "\",\"dirty\":2,\"files\":[\"a.txt\",\"new file.txt\"],\"committed\":[],"
      "\"target\":\"\",\"unreportable\":[],\"folded\":false,\"cut\":false";
  CliRun r =
      run_cli({"preview", "--json", "--path=" + repo_.string(), "--ignore=*.key,secrets"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, start + "}\n");
  r = run_cli(
      {"preview", "--json", "--lines", "--path=" + repo_.string(), "--ignore=*.key,secrets"},
      env());
  auto now = git(repo_, {"hash-object", "a.txt"});
  ASSERT_TRUE(now);
  EXPECT_EQ(r.out, start + ",\"lines\":{\"a.txt\":{\"base\":\"" + base_of("a.txt") +
                       "\",\"ranges\":[[1,2]],\"result\":\"" + now->substr(0, 40) + "\"}}}\n");
}

// Both parts of a report, and the names no report can carry.
TEST_F(Preview, ShowsCommittedPathsAndNamesThatCannotBeReported) {
  const auto remote = tmp_ / "remote.git";
  // The bare clone is taken before the commit named later, so origin stays one commit behind, and
  // set-head creates the refs/remotes/origin/HEAD to compare with. commit -a takes in tracked
  // files: a.txt moves to the committed part, secrets/db.txt goes along but is hidden by the
  // pattern, and new file.txt stays uncommitted. The touch adds a name with the byte 0xFF, which
  // is not valid UTF-8.
  ASSERT_EQ(std::system(("cd '" + repo_.string() + "' && git clone -q --bare . '" +
                         remote.string() + "' && git remote set-url origin '" + remote.string() +
                         "' && git fetch -q origin && git remote set-head origin main && "
                         "echo more >> a.txt && git commit -q -am later && "
                         "touch \"$(printf 'bad\\377.txt')\" >/dev/null 2>&1")
                            .c_str()),
            0);
  CliRun r =
      run_cli({"preview", "--lines", "--path=" + repo_.string(), "--ignore=*.key,secrets"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "repo: " + r.out.substr(6, r.out.find('\n') - 6) +
                       "\nbranch: main\ndirty: 2\nnew file.txt\ncommitted, not pushed to "
                       "refs/remotes/origin/HEAD:\na.txt\nchanged lines (of the base version):\n"
                       "a.txt: 1\nnot reportable:\nbad\\xFF.txt\n");
}

// git's own reason, not only its exit status.
TEST_F(Preview, GitsReasonIsShown) {
  testing::FakeGit refusing(
      "echo \"fatal: detected dubious ownership in repository at '/srv/app'\" >&2; exit 128");
  auto with_path = env();
  with_path.push_back(std::string("PATH=") + std::getenv("PATH"));
  CliRun r = run_cli({"preview", "--path", repo_.string()}, with_path);
  EXPECT_EQ(r.status, 1);
  // git's leading fatal: is replaced by git:, and its status 128 becomes the program's own 1.
  EXPECT_EQ(r.err,
            "kelvane-cli preview: cannot read the working copy: git: detected dubious ownership "
            "in repository at '/srv/app'\n");
}

TEST_F(Preview, OptionsLeftOutComeFromTheSavedSettings) {
  Config c;
  c.repo_path = repo_.string();
  c.ignore = "secrets/, *.key";
  save(c);
  CliRun saved = run_cli({"preview"}, env());
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out,
            "repo: host.example/team/app\nbranch: main\ndirty: 2\na.txt\nnew file.txt\n");

  // An explicit empty pattern text replaces the saved one.
  CliRun all = run_cli({"preview", "--lines", "--ignore", ""}, env());
  // With no pattern the three private paths come back, 5 in all. Tracked changes come first and
  // untracked files after them, so id.key stands behind secrets/db.txt; the untracked ones have no
  // changed lines.
  EXPECT_EQ(all.out,
            "repo: host.example/team/app\nbranch: main\ndirty: 5\na.txt\nsecrets/db.txt\n"
            "id.key\nnew file.txt\nsecrets/more.txt\nchanged lines (of the base version):\n"
            "a.txt: 1\nsecrets/db.txt: 1\n");

  // Another folder, with the saved patterns.
  TempDir other;
  write_file(other / "x.key", "k");
  write_file(other / "y.txt", "y");
  // No remote and no commit: the name falls back to the folder's own, and the branch is known
  // before its first commit. x.key is hidden by the saved *.key, which leaves 1.
  ASSERT_EQ(sh(other.path(), "git init -q -b dev ."), 0);
  CliRun elsewhere = run_cli({"preview", "--path", other.path().string()}, env());
  EXPECT_EQ(elsewhere.out,
            "repo: " + other.path().filename().string() + "\nbranch: dev\ndirty: 1\ny.txt\n");
}

TEST_F(Preview, NeverPrintsAHiddenPath) {
  // The folder pattern also hides a folder of that name deeper down.
  std::filesystem::create_directories(repo_ / "config" / "secrets");
  std::filesystem::create_directories(repo_ / "config" / "certs");
  write_file(repo_ / "config" / "secrets" / "token.txt", "private");
  write_file(repo_ / "config" / "certs" / "id.key", "private");
  for (const auto& format : std::vector<std::vector<std::string>>{{}, {"--json"}}) {
    std::vector<std::string> args = {"preview", "--path", repo_.string(), "--ignore",
                                     "*.key, secrets/"};
    args.insert(args.end(), format.begin(), format.end());
    CliRun r = run_cli(args, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("secrets"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("id.key"), std::string::npos) << r.out;
    // Without this check an empty output would pass the two searches above.
    EXPECT_NE(r.out.find("new file.txt"), std::string::npos) << r.out;
  }
}

TEST_F(Preview, NoFolderGivenOrSavedIsAnError) {
  auto check = [](const CliRun& r, const char* what) {
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(one_line(r.err)) << what << ": " << r.err;
  };
  // Has to run first, while no settings file exists; the later steps write one.
  check(run_cli({"preview"}, env()), "no settings file");
  auto dir = home_ / "xdg" / std::string(kAppIdentifier);
  std::filesystem::create_directories(dir);
  write_file(dir / "config.json", "{\"repo_path\": 42");
  check(run_cli({"preview"}, env()), "malformed settings");
  save(Config{});
  check(run_cli({"preview", "--json"}, env()), "default settings");
  // An empty --path counts as no folder given, with the same error as leaving it out.
  check(run_cli({"preview", "--path", ""}, env()), "empty --path");
}

TEST_F(Preview, WorksWithoutAHomeFolder) {
  CliRun none = run_cli({"preview"}, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(one_line(none.err)) << none.err;
  // Both options are given, so it does not matter that there is no place to read settings from.
  CliRun given = run_cli({"preview", "--path", repo_.string(), "--ignore", "*.key"}, {});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out.rfind("repo: host.example/team/app\n", 0), 0U) << given.out;
}

TEST_F(Preview, FolderThatDoesNotExistIsAnError) {
  Config c;
  c.repo_path = (tmp_ / "gone").string();
  save(c);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"preview"},
                                             {"preview", "--path", (tmp_ / "missing").string()},
                                             {"preview", "--path", (repo_ / "a.txt").string()}}) {
    CliRun r = run_cli(args, env());
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_line(r.err)) << r.err;
  }
  CliRun odd = run_cli({"preview", "--path", (tmp_ / "two\nlines").string()}, env());
  EXPECT_EQ(odd.status, 2);
  EXPECT_TRUE(one_line(odd.err)) << odd.err;
}

// git cannot list the changes: nothing would be reported, which is not "nothing changed".
TEST_F(Preview, FolderThatGitCannotReadIsAnErrorNotAnEmptyList) {
  CliRun r = run_cli({"preview", "--path", home_.string()}, env());
  // Status 1, not 2: the folder exists, but it is no working copy and git fails in it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("cannot read the working copy"), std::string::npos) << r.err;
}

TEST(Cli, WrongInvocationsExitWithStatusTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"no-such-command"},
                                                                {"preview", "--path"},
                                                                {"preview", "--bogus"},
                                                                {"preview", "stray"}}) {
    CliRun r = run_cli(args, {});
    // back() on an empty vector is undefined, so the run without arguments gets a label of its
    // own.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args.back());
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(Cli, HelpGoesToStandardOutput) {
  CliRun top = run_cli({"--help"}, {});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("preview"), std::string::npos);
  // With the same empty environment preview alone fails with 2, so asking for help must not depend
  // on a folder or on settings.
  CliRun preview = run_cli({"preview", "--help"}, {});
  EXPECT_EQ(preview.status, 0);
  EXPECT_NE(preview.out.find("--ignore TEXT"), std::string::npos);
}

}  // namespace
}  // namespace kelvane

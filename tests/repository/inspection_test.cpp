// Identity, branch and changed files of real repositories made with the installed git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "git_env.h"
#include "repository/repository.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::sh;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

}  // namespace

void PrintTo(const RepoInfo& info, std::ostream* os) {
  *os << "{repo [" << info.repo << "] branch [" << info.branch << "] dirty " << info.dirty << "}";
}

namespace {

// A working copy in a temporary folder, with one commit holding `files`.
class Repo {
 public:
  explicit Repo(const std::string& name = "project") : dir_(tmp_.path() / name) {
    std::filesystem::create_directories(dir_);
    run("git init -q -b main .");
  }
  const std::filesystem::path& dir() const { return dir_; }
  void run(const std::string& command) { ASSERT_EQ(sh(dir_, command), 0) << command; }
  void write(const std::string& rel, const std::string& text) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, text);
  }
  void commit_files(const std::vector<std::string>& files) {
    for (const auto& f : files) write(f, "first version of " + f + "\n");
    run("git add -A && git commit -q -m init");
  }

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
};

// The list, or a test failure and an empty list when dirty_files failed.
std::vector<std::string> listed(const Result<std::vector<std::string>>& files) {
  if (files) return *files;
  ADD_FAILURE() << "dirty_files failed: " << files.error();
  return {};
}

std::string branch_of(const std::filesystem::path& folder) {
  return current_branch(folder).value_or("<failed>");
}

TEST(DirtyFiles, TrackedChangesThenUntrackedInGitsOrder) {
  Repo repo;
  repo.commit_files({"a.txt", "dir/nested/deep.txt", "with space.txt", "gone.txt", "old.txt",
                     "staged.txt", "z-last.txt", "caf\xC3\xA9.txt"});
  repo.write("z-last.txt", "changed\n");
  repo.write("a.txt", "changed\n");
  repo.write("dir/nested/deep.txt", "changed\n");
  repo.write("with space.txt", "changed\n");
  repo.write("caf\xC3\xA9.txt", "changed\n");
  repo.write("staged.txt", "changed\n");
  repo.run("git add staged.txt && git rm -q gone.txt && git mv old.txt renamed.txt");
  repo.write("untracked b.txt", "new\n");
  repo.write("dir/nested/new.txt", "new\n");
  repo.write("\xC3\xA9t\xC3\xA9.txt", "new\n");
  repo.write(".gitignore", "*.log\n");
  repo.write("debug.log", "ignored\n");
  repo.write("local.tmp", "excluded\n");
  repo.write(".git/info/exclude", "local.tmp\n");

  // Names exactly as they are, never git's quoted form; a staged rename is both names.
  EXPECT_THAT(
      listed(dirty_files(repo.dir(), "")),
      ElementsAre("a.txt", "caf\xC3\xA9.txt", "dir/nested/deep.txt", "gone.txt", "old.txt",
                  "renamed.txt", "staged.txt", "with space.txt", "z-last.txt",
                  // untracked, sorted by git on the bytes of the names
                  ".gitignore", "dir/nested/new.txt", "untracked b.txt", "\xC3\xA9t\xC3\xA9.txt"));
}

TEST(DirtyFiles, PatternsHideMatchingPathsOnly) {
  Repo repo;
  repo.commit_files({"app.py", "secrets/key.txt", "config/server.pem"});
  repo.write("app.py", "changed\n");
  repo.write("secrets/key.txt", "changed\n");
  repo.write("config/server.pem", "changed\n");
  repo.write(".env.local", "new\n");
  repo.write("secrets/new.txt", "new\n");
  repo.write("notes.txt", "new\n");
  repo.write(
      "s\xC3\xA9"
      "cret.pem",
      "new\n");

  EXPECT_THAT(listed(dirty_files(repo.dir(), ".env*, *.pem, *.key, secrets/")),
              ElementsAre("app.py", "notes.txt"));
  EXPECT_THAT(listed(dirty_files(repo.dir(), "*")), IsEmpty());
  EXPECT_EQ(repo_info(repo.dir(), ".env*, *.pem, *.key, secrets/").dirty, 2U);
  EXPECT_EQ(repo_info(repo.dir(), "").dirty, 7U);
}

TEST(DirtyFiles, NoCommitYetListsStagedThenUntracked) {
  Repo repo;
  repo.write("b.txt", "x");
  repo.write("a/c.txt", "x");
  repo.write("secrets/key.txt", "x");
  repo.write("z.txt", "x");
  repo.run("git add b.txt secrets z.txt && git rm -q --cached z.txt");
  repo.write("b.txt", "changed after staging");
  EXPECT_THAT(listed(dirty_files(repo.dir(), "")),
              ElementsAre("b.txt", "secrets/key.txt", "a/c.txt", "z.txt"));
  EXPECT_THAT(listed(dirty_files(repo.dir(), "secrets/")),
              ElementsAre("b.txt", "a/c.txt", "z.txt"));
  EXPECT_EQ(branch_of(repo.dir()), "main");
  EXPECT_EQ(repo_info(repo.dir(), "*.txt"),
            (RepoInfo{"project", "main", 0, std::filesystem::canonical(repo.dir()).string()}));
  repo.run("git checkout -q -b feature/new");
  EXPECT_EQ(branch_of(repo.dir()), "feature/new");
}

TEST(DirtyFiles, NestedPrivateFoldersStayHidden) {
  Repo repo;
  repo.commit_files({"config/secrets/key.txt", "config/app.yml", "a/b/c.pem"});
  repo.write("config/secrets/key.txt", "changed\n");
  repo.write("config/app.yml", "changed\n");
  repo.write("a/b/c.pem", "changed\n");
  repo.write("deep/down/secrets/new.txt", "new\n");
  repo.write("secretsX/y.txt", "new\n");
  EXPECT_THAT(listed(dirty_files(repo.dir(), "secrets/, *.pem")),
              ElementsAre("config/app.yml", "secretsX/y.txt"));
}

TEST(DirtyFiles, CleanWorkingCopyHasNone) {
  Repo repo;
  repo.commit_files({"a.txt"});
  EXPECT_THAT(listed(dirty_files(repo.dir(), "")), IsEmpty());
}

TEST(Inspection, FolderThatIsNotAWorkingCopy) {
  TempDir plain;
  write_file(plain / "file.txt", "x");
  EXPECT_EQ(repo_id(plain.path()), "");
  // git cannot tell: no branch and no list, which is not the same as "nothing changed".
  EXPECT_EQ(branch_of(plain.path()), "<failed>");
  EXPECT_FALSE(dirty_files(plain.path(), "").ok());
  EXPECT_EQ(repo_info(plain.path(), ""), RepoInfo{});
}

// A git run that fails or is stopped at the time limit makes the whole list unknown; what
// it printed before is never used (a path cut off mid-name would escape its pattern).
TEST(DirtyFiles, FailingOrStuckGitGivesNoList) {
  Repo repo;
  repo.commit_files({"a.txt"});
  repo.write("a.txt", "changed\n");
  repo.write("x.pem", "new\n");
  ASSERT_THAT(listed(dirty_files(repo.dir(), "*.pem")), ElementsAre("a.txt"));
  const std::string real_git = "/usr/bin/git";
  struct Case {
    const char* name;
    std::string script;
  };
  // `when CMD ACTION` runs ACTION when git is asked for CMD, whatever options come first.
  const std::string when =
      "for a; do case \"$a\" in status|rev-parse) cmd=$a; break;; esac; done; ";
  const std::vector<Case> cases = {
      {"status fails",
       when +
           "case \"$cmd\" in status) printf '1 .M N... 100644 100644 100644 0 0 a.txt\\0'; "
           "exit 128;; esac; exec " +
           real_git + " \"$@\""},
      {"status stuck after part of a name",
       when + "case \"$cmd\" in status) printf '? x.p'; sleep 30;; esac; exec " + real_git +
           " \"$@\""},
      {"rev-parse fails",
       when + "case \"$cmd\" in rev-parse) exit 128;; esac; exec " + real_git + " \"$@\""},
      {"killed by a signal",
       when + "case \"$cmd\" in status) echo a.txt; kill -KILL $$;; esac; exec " + real_git +
           " \"$@\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGit fake(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto files = dirty_files(repo.dir(), "*.pem", std::chrono::milliseconds(500));
    EXPECT_FALSE(files.ok()) << (files ? ::testing::PrintToString(*files) : "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    if (std::string(c.name).ends_with("fails")) {
      EXPECT_EQ(repo_info(repo.dir(), "*.pem").dirty, 0U);  // the page still gets an answer
    }
  }
}

TEST(Inspection, ChoosingGitsOwnFolderMeansTheWorkingCopy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ann/proj/.git", "/home/ann/proj"},
      {"/home/ann/proj/.git/", "/home/ann/proj"},
      {"/home/ann/proj", "/home/ann/proj"},
      {"/home/ann/proj/.github", "/home/ann/proj/.github"},
      {"/home/ann/proj/.git/hooks", "/home/ann/proj/.git/hooks"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [chosen, meant] : cases) {
    EXPECT_EQ(working_copy_of_choice(chosen), std::filesystem::path(meant)) << chosen;
  }
}

TEST(Inspection, MissingFolderAndEmptyPath) {
  TempDir tmp;
  for (const std::filesystem::path& p : {tmp / "missing", std::filesystem::path()}) {
    EXPECT_EQ(repo_info(p, "*.key"), RepoInfo{}) << p;
  }
}

TEST(Inspection, GitMissingFromSearchPath) {
  Repo repo;
  repo.commit_files({"a.txt"});
  repo.write("a.txt", "changed\n");
  repo.run("git remote add origin git@host.example:o/n.git");
  TempDir empty_bin;
  testing::PathOverride path(empty_bin.path().string());
  EXPECT_EQ(repo_info(repo.dir(), ""), RepoInfo{});
}

TEST(Inspection, BranchAndDetachedHead) {
  Repo repo;
  repo.commit_files({"a.txt"});
  EXPECT_EQ(branch_of(repo.dir()), "main");
  repo.run("git checkout -q -b feature/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(branch_of(repo.dir()), "feature/\xC3\xA9t\xC3\xA9");
  repo.run("git checkout -q --detach");
  EXPECT_EQ(branch_of(repo.dir()), "HEAD");
}

TEST(RepoId, TopFolderNameWithoutOrigin) {
  Repo repo("api");
  repo.commit_files({"src/main.c"});
  EXPECT_EQ(repo_id(repo.dir()), "api");
  EXPECT_EQ(repo_id(repo.dir() / "src"), "api");  // from a folder inside, too
  repo.run("git remote add upstream https://host.example/o/n.git");
  EXPECT_EQ(repo_id(repo.dir()), "api");  // only the remote named origin counts
}

TEST(RepoId, TopFolderNameKeepsSpacesAndLetters) {
  Repo repo("My Proj\xC3\xA9t");
  EXPECT_EQ(repo_id(repo.dir()), "My Proj\xC3\xA9t");
}

struct RemoteCase {
  const char* name;
  std::string address;
  std::string identity;
};

void PrintTo(const RemoteCase& c, std::ostream* os) {
  *os << c.name;
}

class RepoIdFromOrigin : public ::testing::TestWithParam<RemoteCase> {
 protected:
  static void SetUpTestSuite() { repo_ = new Repo("fallback-name"); }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static Repo* repo_;
};
Repo* RepoIdFromOrigin::repo_ = nullptr;

TEST_P(RepoIdFromOrigin, Table) {
  const auto& c = GetParam();
  // git config keeps the value byte for byte, trailing blanks and line breaks included.
  repo_->run("git config --unset-all remote.origin.url; git config remote.origin.url " +
             shell_quote(c.address) +
             " && test \"$(git config --get remote.origin.url)\" = " + shell_quote(c.address));
  EXPECT_EQ(repo_id(repo_->dir()), c.identity) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepoIdFromOrigin,
    ::testing::Values(
        RemoteCase{"scp_form", "git@HOST:OWNER/NAME.git", "HOST/OWNER/NAME"},
        RemoteCase{"https", "https://HOST/OWNER/NAME.git", "HOST/OWNER/NAME"},
        RemoteCase{"http", "http://HOST/OWNER/NAME.git", "HOST/OWNER/NAME"},
        RemoteCase{"https_without_git", "https://HOST/OWNER/NAME", "HOST/OWNER/NAME"},
        RemoteCase{"scp_without_git", "git@HOST:OWNER/NAME", "HOST/OWNER/NAME"},
        // Port, scheme and user never split a team: every form of one remote is one name.
        RemoteCase{"port", "https://HOST:8443/OWNER/NAME.git", "HOST/OWNER/NAME"},
        RemoteCase{"ssh_url", "ssh://git@HOST/OWNER/NAME.git", "HOST/OWNER/NAME"},
        RemoteCase{"ssh_url_with_port", "ssh://git@HOST:22/OWNER/NAME", "HOST/OWNER/NAME"},
        RemoteCase{"user_part_dropped", "https://someone@HOST/OWNER/NAME", "HOST/OWNER/NAME"},
        RemoteCase{"trailing_slash", "https://HOST/OWNER/NAME/", "HOST/OWNER/NAME"},
        // Credentials never leave the machine.
        RemoteCase{"token_in_url", "https://x-access-token:SECRET@HOST/OWNER/NAME.git",
                   "HOST/OWNER/NAME"},
        RemoteCase{"user_and_password", "https://tok:pw@HOST/OWNER/NAME/", "HOST/OWNER/NAME"},
        RemoteCase{"at_in_password", "https://u:p@ss@HOST/OWNER/NAME", "HOST/OWNER/NAME"},
        RemoteCase{"git_protocol", "git://HOST/OWNER/NAME.git", "HOST/OWNER/NAME"},
        RemoteCase{"ipv6_host", "ssh://git@[::1]:2222/OWNER/NAME.git", "[::1]/OWNER/NAME"},
        RemoteCase{"file_url", "file:///srv/git/p.git", "/srv/git/p"},
        RemoteCase{"scp_absolute_path", "git@HOST:/srv/NAME.git", "HOST/srv/NAME"},
        RemoteCase{"relative_local_path", "../NAME.git", "../NAME"},
        RemoteCase{"double_git_ending", "https://HOST/OWNER/NAME.git.git", "HOST/OWNER/NAME.git"},
        RemoteCase{"case_kept", "https://HOST/Owner/Name.git", "HOST/Owner/Name"},
        RemoteCase{"only_first_colon", "git@HOST:a:b.git", "HOST/a:b"},
        // Nonsense addresses still give one stable name.
        RemoteCase{"prefixes_in_order", "http://https://x", "https/x"},
        RemoteCase{"all_three_prefixes", "git@https://http://x", "https/http://x"},
        RemoteCase{"trailing_spaces", "git@HOST:OWNER/NAME.git   ", "HOST/OWNER/NAME"},
        RemoteCase{"trailing_line_break", "https://HOST/OWNER/NAME.git\n\t", "HOST/OWNER/NAME"},
        RemoteCase{"local_path", "/srv/git/name.git", "/srv/git/name"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(RepoId, IdentitiesDifferingInCaseDiffer) {
  Repo repo;
  repo.run("git remote add origin https://HOST/Owner/Name.git");
  std::string upper = repo_id(repo.dir());
  repo.run("git remote set-url origin https://HOST/owner/name.git");
  EXPECT_NE(repo_id(repo.dir()), upper);
}

}  // namespace
}  // namespace kelvane

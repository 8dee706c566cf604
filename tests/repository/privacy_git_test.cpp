// The privacy filter against git itself: each pattern is written to a real repository's
// info/exclude, each path made as a file or a folder, and `git check-ignore --no-index`
// says whether it is ignored. The filter's .gitignore rule must agree on every path; the
// filter as a whole hides the same, except where the first rule hides more on its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git_env.h"
#include "repository/privacy.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::sh;
using testing::TempDir;
using testing::write_file;

enum class Kind { kFile, kFolder };

struct Entry {
  std::string path;
  Kind kind = Kind::kFile;

  // The path as the filter takes it: a folder ends in "/".
  std::string for_filter() const { return kind == Kind::kFolder ? path + "/" : path; }
};

// A repository in which git judges one set of patterns at a time.
class GitOracle {
 public:
  GitOracle() {
    fs::create_directories(top());
    EXPECT_EQ(sh(top(), "git init -q ."), 0);
  }

  const fs::path& top() const { return tmp_.path(); }

  // How ignored() lays out the entries: kFresh makes exactly these, as files and folders;
  // kAddFolders only adds the folders among them to what is there. Git takes a path that
  // is not there for a file, and so the second saves the slow making and removing of many
  // small files; the caller must not name a folder that is there as a file.
  enum class Layout { kFresh, kAddFolders };

  // Which of the entries git ignores with `lines` as the repository's exclude file.
  std::set<std::string> ignored(const std::string& lines, const std::vector<Entry>& entries,
                                Layout layout = Layout::kFresh) {
    if (layout == Layout::kFresh) {
      for (const auto& item : fs::directory_iterator(top())) {
        if (item.path().filename() != ".git") fs::remove_all(item.path());
      }
    }
    write_file(top() / ".git/info/exclude", lines + "\n");
    std::string input;
    for (const auto& e : entries) {
      const fs::path where = top() / e.path;
      if (e.kind == Kind::kFolder) {
        fs::create_directories(where);
      } else if (layout == Layout::kFresh) {
        fs::create_directories(where.parent_path());
        write_file(where, "x");
      }
      input += e.path;
      input.push_back('\0');
    }
    write_file(top() / ".git/oracle-in", input);
    // 0: some path is ignored, 1: none is; anything else is a failure.
    const int status = sh(top(),
                          "git check-ignore --no-index --stdin -z <.git/oracle-in "
                          ">.git/oracle-out");
    EXPECT_TRUE(status == 0 || status == 1) << "git check-ignore failed with " << status;
    std::set<std::string> out;
    const std::string printed = testing::read_file(top() / ".git/oracle-out");
    for (std::size_t at = 0; at < printed.size();) {
      const std::size_t end = printed.find('\0', at);
      out.insert(printed.substr(at, end - at));
      at = end == std::string::npos ? printed.size() : end + 1;
    }
    return out;
  }

  bool ignores(const std::string& lines, const Entry& entry) {
    return ignored(lines, {entry}).count(entry.path) != 0;
  }

 private:
  TempDir tmp_;
};

// Patterns (one per line, as in the exclude file and as a privacy text), one path, and
// whether git ignores it.
struct GitRow {
  const char* patterns;
  const char* path;
  Kind kind;
  bool ignored;
};

void PrintTo(const GitRow& r, std::ostream* os) {
  *os << "patterns [" << r.patterns << "] " << (r.kind == Kind::kFolder ? "folder" : "file") << " ["
      << r.path << "]";
}

class AgreesWithGit : public ::testing::TestWithParam<GitRow> {
 protected:
  static void SetUpTestSuite() { oracle_ = new GitOracle; }
  static void TearDownTestSuite() {
    delete oracle_;
    oracle_ = nullptr;
  }
  static GitOracle* oracle_;
};
GitOracle* AgreesWithGit::oracle_ = nullptr;

TEST_P(AgreesWithGit, Table) {
  const GitRow& row = GetParam();
  const Entry entry{row.path, row.kind};
  const bool git_says = oracle_->ignores(row.patterns, entry);
  ASSERT_EQ(git_says, row.ignored) << "git itself disagrees with the table";
  const PrivacyFilter filter(row.patterns);
  EXPECT_EQ(filter.hides_like_git(entry.for_filter()), git_says);
  EXPECT_EQ(filter.hides(entry.for_filter()), git_says);
}

constexpr Kind kFile = Kind::kFile;
constexpr Kind kFolder = Kind::kFolder;

INSTANTIATE_TEST_SUITE_P(
    Anchors, AgreesWithGit,
    ::testing::Values(
        // "**/" in the middle: any number of folders, none included.
        GitRow{"config/**/keys", "config/keys", kFile, true},
        GitRow{"config/**/keys", "config/a/b/keys", kFile, true},
        GitRow{"config/**/keys", "config/a/keys/id.pem", kFile, true},
        GitRow{"config/**/keys", "other/config/keys", kFile, false},
        GitRow{"config/**/keys", "config/keysx", kFile, false},
        // "*" is one folder, never more, never none.
        GitRow{"config/*/keys", "config/prod/keys", kFile, true},
        GitRow{"config/*/keys", "config/prod/keys/main.key", kFile, true},
        GitRow{"config/*/keys", "config/keys", kFile, false},
        GitRow{"config/*/keys", "config/a/keys.txt", kFile, false},
        GitRow{"**/secrets", "secrets", kFile, true},
        GitRow{"**/secrets", "a/b/secrets/token", kFile, true},
        GitRow{"**/secrets", "a/secretsx", kFile, false},
        // A leading "/" anchors to the top.
        GitRow{"/secrets", "secrets", kFolder, true},
        GitRow{"/secrets", "secrets/token", kFile, true},
        GitRow{"/secrets", "app/secrets", kFile, false}, GitRow{"a/**/b", "a/b", kFile, true},
        GitRow{"a/**/b", "a/x/y/b", kFile, true}, GitRow{"a/**/b", "x/a/b", kFile, false},
        GitRow{"a/**/b", "a/bc", kFile, false},
        // A trailing "/**" hides what is inside, not the folder itself.
        GitRow{"**/x/**", "x/f", kFile, true}, GitRow{"**/x/**", "a/b/x/f", kFile, true},
        GitRow{"**/x/**", "x", kFolder, false}, GitRow{"**/x/**", "a/xx/f", kFile, false},
        GitRow{"foo/**", "foo/a", kFile, true}, GitRow{"foo/**", "foo/a/b", kFile, true},
        GitRow{"foo/**", "foo", kFile, false}, GitRow{"foo/**", "a/foo/b", kFile, false},
        // A "/" inside anchors too, and "*" stops at "/"; but a folder that matches hides
        // everything in it.
        GitRow{"a/*.txt", "a/x.txt", kFile, true}, GitRow{"a/*.txt", "a/n.txt/inner", kFile, true},
        GitRow{"*/secret", "x/secret", kFile, true}, GitRow{"*/secret", "secret", kFile, false},
        GitRow{"doc/**/*.pdf", "doc/a.pdf", kFile, true},
        GitRow{"doc/**/*.pdf", "doc/x/y/a.pdf", kFile, true},
        GitRow{"*/**/b", "a/x/y/b", kFile, true}, GitRow{"*/**/b", "a/b", kFile, true},
        GitRow{"**", "any/where/at/all", kFile, true},
        // Stars glued to a literal start still count as "**" once the literal is matched.
        GitRow{"a**/b", "a/b", kFile, true}, GitRow{"a**/b", "ax/y/b", kFile, true}));

INSTANTIATE_TEST_SUITE_P(
    Wildcards, AgreesWithGit,
    ::testing::Values(GitRow{"*.[pP][eE][mM]", "cert.PEM", kFile, true},
                      GitRow{"*.[pP][eE][mM]", "a/b/key.PeM", kFile, true},
                      GitRow{"*.[pP][eE][mM]", "key.pem.bak", kFile, false},
                      GitRow{"*.[pP][eE][mM]", "x.pem/inner.txt", kFile, true},
                      GitRow{"id_rsa?", "id_rsa2", kFile, true},
                      GitRow{"id_rsa?", "home/.ssh/id_rsa_", kFile, true},
                      GitRow{"id_rsa?", "id_rsa", kFile, false},
                      GitRow{"id_rsa?", "id_rsa.pub", kFile, false},
                      GitRow{"a?b", "acb", kFile, true}, GitRow{"a?b", "a/b", kFile, false},
                      GitRow{"[!a]b", "cb", kFile, true}, GitRow{"[!a]b", "ab", kFile, false},
                      GitRow{"[!a]b", "b", kFile, false}, GitRow{"[^a]b", "d/bb", kFile, true},
                      GitRow{"[]]x", "]x", kFile, true}, GitRow{"[]a]x", "ax", kFile, true},
                      GitRow{"[a-c]x", "bx", kFile, true}, GitRow{"[a-c]x", "dx", kFile, false},
                      GitRow{"[!a-c]x", "dx", kFile, true},
                      GitRow{"[[:digit:]]x", "7x", kFile, true},
                      GitRow{"[[:digit:]]x", "ax", kFile, false}));

INSTANTIATE_TEST_SUITE_P(
    Escapes, AgreesWithGit,
    ::testing::Values(GitRow{"\\#x", "#x", kFile, true}, GitRow{"\\#x", "x", kFile, false},
                      GitRow{"\\!x", "!x", kFile, true}, GitRow{"\\!x", "x", kFile, false},
                      GitRow{"\\*x", "*x", kFile, true}, GitRow{"\\*x", "ax", kFile, false},
                      GitRow{"my secrets.txt", "docs/my secrets.txt", kFile, true},
                      GitRow{"my secrets.txt", "my  secrets.txt", kFile, false},
                      // Trailing blanks go, unless escaped.
                      GitRow{"notes.txt   ", "notes.txt", kFile, true},
                      GitRow{"notes.txt ", "notes.txt ", kFile, false},
                      GitRow{"name\\ ", "name ", kFile, true},
                      GitRow{"name\\ ", "name", kFile, false}));

INSTANTIATE_TEST_SUITE_P(Folders, AgreesWithGit,
                         ::testing::Values(GitRow{"secrets/", "secrets", kFolder, true},
                                           GitRow{"secrets/", "app/secrets/token", kFile, true},
                                           GitRow{"/logs/", "logs", kFolder, true},
                                           GitRow{"/logs/", "logs", kFile, false},
                                           GitRow{"/logs/", "a/logs", kFolder, false},
                                           GitRow{"/logs/", "logs/today/x.log", kFile, true},
                                           GitRow{"*.d/", "conf.d", kFolder, true},
                                           GitRow{"build", "build/x/y.o", kFile, true},
                                           GitRow{"[Dd]ist", "Dist/app.js", kFile, true},
                                           GitRow{"*.pem", "x.pem/inner", kFile, true}));

INSTANTIATE_TEST_SUITE_P(
    Reinclude, AgreesWithGit,
    ::testing::Values(GitRow{"/out/*\n!/out/keep", "out/keep", kFile, false},
                      GitRow{"/out/*\n!/out/keep", "out/other", kFile, true},
                      // Nothing inside an excluded folder can be included again ...
                      GitRow{"/build/\n!/build/keep.txt", "build/keep.txt", kFile, true},
                      // ... but a folder can, and then what is in it is judged on its own.
                      GitRow{"/out/*\n!/out/keep/", "out/keep/x", kFile, false},
                      // The last matching line wins.
                      GitRow{"/a.txt\n!/a.txt", "a.txt", kFile, false},
                      GitRow{"!/a.txt\n/a.txt", "a.txt", kFile, true}));

// Paths that git does not ignore but the filter hides, because the first rule hides them:
// it reads a trailing "/" as naming files too, lets "*" run across folders, and is not
// undone by "!".
struct UnionRow {
  const char* patterns;
  const char* path;
};

void PrintTo(const UnionRow& r, std::ostream* os) {
  *os << "patterns [" << r.patterns << "] file [" << r.path << "]";
}

class FirstRuleAlsoHides : public ::testing::TestWithParam<UnionRow> {
 protected:
  static void SetUpTestSuite() { oracle_ = new GitOracle; }
  static void TearDownTestSuite() {
    delete oracle_;
    oracle_ = nullptr;
  }
  static GitOracle* oracle_;
};
GitOracle* FirstRuleAlsoHides::oracle_ = nullptr;

TEST_P(FirstRuleAlsoHides, Table) {
  const UnionRow& row = GetParam();
  ASSERT_FALSE(oracle_->ignores(row.patterns, {row.path, Kind::kFile}));
  const PrivacyFilter filter(row.patterns);
  EXPECT_FALSE(filter.hides_like_git(row.path));
  EXPECT_TRUE(filter.hides(row.path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstRuleAlsoHides,
    ::testing::Values(UnionRow{"secrets/", "secrets"}, UnionRow{"logs/", "app/logs"},
                      UnionRow{"*.d/", "conf.d"}, UnionRow{"a/*.txt", "a/b/c.txt"},
                      UnionRow{"config/*/keys", "config/a/b/keys"},
                      UnionRow{"*/secret", "x/y/secret"}, UnionRow{"a*c", "a/b/c"},
                      UnionRow{"*.log\n!keep.log", "keep.log"}));

// Many small random pattern sets and paths, each judged by git: the .gitignore rule must
// agree on every one, and the filter must hide exactly what either rule hides.
TEST(PrivacyFilterAgainstGit, RandomPatternsAndPaths) {
  GitOracle oracle;
  std::mt19937 random(7031);
  auto one_of = [&random](const std::vector<std::string_view>& items) {
    return std::string(
        items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)]);
  };
  auto chance = [&random](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  const std::vector<std::string_view> tokens = {"a",    "b",     "ab",   ".",   "*",    "*",
                                                "**",   "?",     "/",    "/",   "[ab]", "[!a]",
                                                "[^b]", "[a-b]", "[]a]", "\\*", "\\a",  "/**"};
  const std::vector<std::string_view> names = {"a",   "b",   "ab", "ba",   "aab",
                                               "a.b", "b.a", "*",  "[a]b", "!a"};
  std::set<std::string> folders;  // made so far
  std::size_t checked = 0;
  std::size_t hidden = 0;
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> patterns;
    for (int n = std::uniform_int_distribution<int>(1, 3)(random); n > 0; --n) {
      std::string p = chance(10) ? "!" : "";
      if (chance(15)) p += "/";
      for (int k = std::uniform_int_distribution<int>(1, 4)(random); k > 0; --k) {
        p += one_of(tokens);
      }
      if (chance(15)) p += "/";
      patterns.push_back(p);
    }
    // Paths of one to four parts, each a file or a folder. Folders stay from round to
    // round; a path that is a folder by now is not asked about as a file.
    std::vector<Entry> candidates;
    for (int k = 0; k < 40; ++k) {
      Entry e;
      for (int parts = std::uniform_int_distribution<int>(1, 4)(random); parts > 0; --parts) {
        if (!e.path.empty()) {
          folders.insert(e.path);
          e.path += "/";
        }
        e.path += one_of(names);
      }
      e.kind = chance(30) ? Kind::kFolder : Kind::kFile;
      if (e.kind == Kind::kFolder) folders.insert(e.path);
      candidates.push_back(std::move(e));
    }
    std::vector<Entry> entries;
    std::set<std::string> seen;
    for (auto& e : candidates) {
      if (e.kind == Kind::kFile && folders.count(e.path) != 0) continue;
      if (seen.insert(e.path).second) entries.push_back(std::move(e));
    }
    std::string lines;
    for (const auto& p : patterns) lines += p + "\n";
    const std::set<std::string> ignored =
        oracle.ignored(lines, entries, GitOracle::Layout::kAddFolders);
    const PrivacyFilter filter = PrivacyFilter::from_patterns(patterns);
    for (const auto& e : entries) {
      const bool git_says = ignored.count(e.path) != 0;
      bool first_rule = false;
      for (const auto& p : patterns) first_rule = first_rule || matches_pattern(e.for_filter(), p);
      ASSERT_EQ(filter.hides_like_git(e.for_filter()), git_says)
          << "patterns:\n"
          << lines << "path [" << e.for_filter() << "]";
      ASSERT_EQ(filter.hides(e.for_filter()), git_says || first_rule)
          << "patterns:\n"
          << lines << "path [" << e.for_filter() << "]";
      ++checked;
      hidden += git_says ? 1 : 0;
    }
  }
  // Enough paths, and enough of both answers, to mean something.
  EXPECT_GT(checked, 2000u);
  EXPECT_GT(hidden, checked / 10);
  EXPECT_LT(hidden, checked * 9 / 10);
}

}  // namespace
}  // namespace kelvane

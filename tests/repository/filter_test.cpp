// The privacy patterns: how the text is split and which paths a pattern hides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "repository/repository.h"

namespace kelvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseIgnoreList, SplitsTrimsAndDropsEmptyPieces) {
  EXPECT_THAT(parse_ignore_list(".env*, *.pem, *.key, secrets/"),
              ElementsAre(".env*", "*.pem", "*.key", "secrets/"));
  EXPECT_THAT(parse_ignore_list(" a ,, ,\tb\n,"), ElementsAre("a", "b"));
  EXPECT_THAT(parse_ignore_list("\xE3\x80\x80x\xC2\xA0"), ElementsAre("x"));
  // Nothing else changes: case, inner blanks, trailing slash, backslashes stay.
  EXPECT_THAT(parse_ignore_list("My Dir/, a\\*b"), ElementsAre("My Dir/", "a\\*b"));
}

TEST(ParseIgnoreList, NothingButSeparatorsGivesNoPatterns) {
  EXPECT_THAT(parse_ignore_list(""), IsEmpty());
  EXPECT_THAT(parse_ignore_list(" , ,, \t"), IsEmpty());
}

struct PatternCase {
  const char* pattern;
  const char* path;
  bool hidden;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << "pattern [" << c.pattern << "] path [" << c.path << "]";
}

class MatchesPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(MatchesPattern, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(matches_pattern(c.path, c.pattern), c.hidden)
      << "pattern \"" << c.pattern << "\" path \"" << c.path << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Literal, MatchesPattern,
    ::testing::Values(
        PatternCase{"secrets", "secrets", true}, PatternCase{"secrets", "secrets/key.txt", true},
        PatternCase{"secrets", "config/secrets", true},
        PatternCase{"secrets", "config/secrets/key.txt", true},
        PatternCase{"secrets", "a/secrets", true}, PatternCase{"secrets", "secretsX/y", false},
        PatternCase{"secrets", "a/secrets.txt/b", false},
        PatternCase{"key.txt", "key.txt/inner", true}, PatternCase{"secrets", "secretsX", false},
        PatternCase{"secrets", "my-secrets", false}, PatternCase{"secrets", "Secrets", false},
        PatternCase{"key.txt", "a/b/key.txt", true},
        PatternCase{"key.txt", "a/b/key.txt.bak", false}, PatternCase{"a/b", "a/b/c", true},
        PatternCase{"a/b", "x/a/b", false}, PatternCase{"a/b", "a/bc", false},
        PatternCase{"b/c", "a/b/c", false}, PatternCase{"?", "?", true},
        PatternCase{"?", "a", false}, PatternCase{"[ab]", "a", false},
        PatternCase{"[ab]", "d/[ab]", true}, PatternCase{"a\\b", "a\\b", true},
        PatternCase{"a\\b", "ab", false}));

INSTANTIATE_TEST_SUITE_P(
    Wildcard, MatchesPattern,
    ::testing::Values(
        PatternCase{"*.pem", "server.pem", true}, PatternCase{"*.pem", "certs/server.pem", true},
        PatternCase{"*.pem", "server.pem.bak", false}, PatternCase{"*.pem", "SERVER.PEM", false},
        PatternCase{".env*", ".env", true}, PatternCase{".env*", ".env.local", true},
        PatternCase{".env*", "config/.env", true}, PatternCase{".env*", "config/x.env", false},
        PatternCase{".env*", "a/.env.d/b", true}, PatternCase{"*.key", "id.key", true},
        PatternCase{"*.key", "a/b/c/id.key", true}, PatternCase{"*.pem", "x/y.pem", true},
        PatternCase{"*.pem", "a/b/c.pem", true}, PatternCase{"*.pem", "x.pem/y", true},
        PatternCase{"*.pem", "x.p", false}, PatternCase{"se*ts", "config/secrets/k", true},
        PatternCase{"se*ts", "config/set/k", false},
        // A star still stands for "/" when the whole path is tested.
        PatternCase{"a*c", "a/b/c", true}, PatternCase{"a*c", "x/a/b/c", false},
        // With a "/" the pattern is tested against the whole path only.
        PatternCase{"src/*.c", "src/a.c", true}, PatternCase{"src/*.c", "lib/src/a.c", false},
        PatternCase{"*", "x", true}, PatternCase{"*", "deep/er/path.txt", true},
        PatternCase{"**", "a/b", true}, PatternCase{"**/*.log", "a/b.log", true},
        // "**" is a plain star: it needs no "/" and matches across folders.
        PatternCase{"**/*.log", "b.log", false}, PatternCase{"src/**.c", "src/a/b/x.c", true},
        PatternCase{"a*b*c", "abc", true}, PatternCase{"a*b*c", "axxbyyc", true},
        PatternCase{"a*b*c", "acb", false},
        // Pieces may not overlap: "ab" then "ba" needs four letters.
        PatternCase{"ab*ba", "aba", false}, PatternCase{"ab*ba", "abba", true},
        PatternCase{"a*a", "a", false},
        // Only the leftmost occurrence of a middle piece is taken, and the
        // last piece is tested against the end of the path.
        PatternCase{"*x*y", "xyxy", true}, PatternCase{"*x*y", "yx", false},
        PatternCase{"*.?", "f.?", true}, PatternCase{"*.?", "f.c", false},
        PatternCase{"*[0-9]", "log[0-9]", true}, PatternCase{"*[0-9]", "log7", false},
        PatternCase{"*\\*", "a\\b", true}, PatternCase{"*\\*", "a*", false},
        PatternCase{"*\\", "a\\", true}));

// A pattern ending in "/" names a folder: it hides what the bare name hides.
INSTANTIATE_TEST_SUITE_P(
    FolderPattern, MatchesPattern,
    ::testing::Values(
        PatternCase{"secrets/", "secrets", true}, PatternCase{"secrets/", "secrets/key.txt", true},
        PatternCase{"secrets/", "config/secrets", true}, PatternCase{"secrets/", "secrets/", true},
        PatternCase{"secrets/", "config/secrets/key.txt", true},
        PatternCase{"secrets/", "a/secrets", true}, PatternCase{"secrets/", "secretsX/y", false},
        PatternCase{"secrets/", "my-secrets/y", false}, PatternCase{"a/b/", "x/a/b/c", false},
        PatternCase{"secrets//", "secrets/a", true}, PatternCase{"a/b/", "a/b/c", true},
        PatternCase{"build*/", "build-x/o", true}, PatternCase{"*/", "x", true},
        // Slashes only: nothing to name, so the text stays as it is.
        PatternCase{"/", "/", true}, PatternCase{"/", "a", false}, PatternCase{"/", "a/", false}));

struct HiddenCase {
  const char* path;
  std::vector<std::string> patterns;
  bool hidden;
};

void PrintTo(const HiddenCase& c, std::ostream* os) {
  *os << "path [" << c.path << "]";
}

class IsHidden : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(IsHidden, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(is_hidden(c.path, c.patterns), c.hidden) << c.path;
}

// git prints unusual paths in C quotes; a pattern must not miss them because of that.
INSTANTIATE_TEST_SUITE_P(
    Table, IsHidden,
    ::testing::Values(HiddenCase{"a.txt", {}, false}, HiddenCase{"a.txt", {"b", "a.txt"}, true},
                      HiddenCase{"\"s\\303\\251cret.pem\"", {"*.pem"}, true},
                      HiddenCase{"\"d\\303\\251j\\303\\240/key\"", {"d\xC3\xA9j\xC3\xA0"}, true},
                      HiddenCase{"\"tab\\there.key\"", {"tab\there.key"}, true},
                      HiddenCase{"\"q\\\"uote\"", {"q\"uote"}, true},
                      HiddenCase{"\"caf\\303\\251.txt\"", {"*.pem"}, false},
                      // The printed form still counts on its own.
                      HiddenCase{"\"x\\303\\251\"", {"\"*"}, true}));

TEST(UnquoteGitPath, DecodesGitsEscapes) {
  EXPECT_EQ(unquote_git_path("plain name"), "plain name");
  EXPECT_EQ(unquote_git_path("\"caf\\303\\251\""), "caf\xC3\xA9");
  EXPECT_EQ(unquote_git_path("\"a\\tb\\nc\\\\d\\\"e\""), "a\tb\nc\\d\"e");
  EXPECT_EQ(unquote_git_path("\"\\a\\b\\v\\f\\r\""), "\a\b\v\f\r");
  EXPECT_EQ(unquote_git_path("\""), "\"");
  EXPECT_EQ(unquote_git_path("\"only-open"), "\"only-open");
  EXPECT_EQ(unquote_git_path("\"trailing\\\""), "trailing\\");
  EXPECT_EQ(unquote_git_path("\"\\9\\47\""), "947");  // not an octal escape: kept as text
}

}  // namespace
}  // namespace kelvane

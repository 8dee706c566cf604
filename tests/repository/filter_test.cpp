// The privacy patterns: how the text is split and which paths a pattern hides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "repository/privacy.h"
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
  EXPECT_THAT(parse_ignore_list("\n\r\n ,\n"), IsEmpty());
}

TEST(ParseIgnoreList, LineFeedsSplitLikeCommas) {
  EXPECT_THAT(parse_ignore_list("*.pem\nsecrets/\r\n config/**/keys ,id_rsa?\n"),
              ElementsAre("*.pem", "secrets/", "config/**/keys", "id_rsa?"));
}

// As at the end of a .gitignore line, a backslash keeps the blank after it; an escaped
// backslash does not.
TEST(ParseIgnoreList, EscapedTrailingBlankStays) {
  EXPECT_THAT(parse_ignore_list("foo\\   , bar\\\\  ,baz\\\t\n\\ "),
              ElementsAre("foo\\ ", "bar\\\\", "baz\\\t", "\\ "));
  EXPECT_THAT(parse_ignore_list("a\\ b \\"), ElementsAre("a\\ b \\"));
}

// One pattern and one path: whether the filter hides the path, and whether the first rule
// alone (matches_pattern) does. They differ only where the .gitignore rule hides more.
struct PatternCase {
  const char* pattern;
  const char* path;
  bool hidden;
  bool first_rule = hidden;
};

void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << "pattern [" << c.pattern << "] path [" << c.path << "]";
}

class MatchesPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(MatchesPattern, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(matches_pattern(c.path, c.pattern), c.first_rule)
      << "pattern \"" << c.pattern << "\" path \"" << c.path << "\"";
  EXPECT_EQ(PrivacyFilter::from_patterns({c.pattern}).hides(c.path), c.hidden)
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
        // The first rule reads "?", "[...]" and "\\" literally; the .gitignore rule
        // reads them as a wildcard, a class and an escape, and so hides these too.
        PatternCase{"?", "a", true, false}, PatternCase{"[ab]", "a", true, false},
        PatternCase{"[ab]", "d/[ab]", true}, PatternCase{"a\\b", "a\\b", true},
        PatternCase{"a\\b", "ab", true, false}));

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
        // To the first rule "**" is a plain star, and the "/" after it must be there; to
        // the .gitignore rule a leading "**/" may also stand for no folder at all.
        PatternCase{"**/*.log", "b.log", true, false}, PatternCase{"src/**.c", "src/a/b/x.c", true},
        PatternCase{"a*b*c", "abc", true}, PatternCase{"a*b*c", "axxbyyc", true},
        PatternCase{"a*b*c", "acb", false},
        // Pieces may not overlap: "ab" then "ba" needs four letters.
        PatternCase{"ab*ba", "aba", false}, PatternCase{"ab*ba", "abba", true},
        PatternCase{"a*a", "a", false},
        // Only the leftmost occurrence of a middle piece is taken, and the
        // last piece is tested against the end of the path.
        PatternCase{"*x*y", "xyxy", true}, PatternCase{"*x*y", "yx", false},
        // Hidden by the .gitignore rule's "?", class and escaped "*", not by the first.
        PatternCase{"*.?", "f.?", true}, PatternCase{"*.?", "f.c", true, false},
        PatternCase{"*[0-9]", "log[0-9]", true}, PatternCase{"*[0-9]", "log7", true, false},
        PatternCase{"*\\*", "a\\b", true}, PatternCase{"*\\*", "a*", true, false},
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

TEST(PrivacyFilter, NoPatternsHideNothing) {
  for (const char* text : {"", " , ,\n\r\n"}) {
    const PrivacyFilter filter(text);
    EXPECT_TRUE(filter.empty()) << text;
    EXPECT_FALSE(filter.hides("a.pem"));
    EXPECT_FALSE(filter.hides("dir/"));
  }
  EXPECT_FALSE(PrivacyFilter("x").empty());
}

// Unlike a line of a .gitignore file, a pattern starting with "#" is no comment.
TEST(PrivacyFilter, HashStartsAPattern) {
  const PrivacyFilter filter("#notes, #*#");
  EXPECT_TRUE(filter.hides("#notes"));
  EXPECT_TRUE(filter.hides("doc/#notes/today.txt"));
  EXPECT_TRUE(filter.hides("src/#main.c#"));
  EXPECT_FALSE(filter.hides("notes"));
}

TEST(PrivacyFilter, TextSplitsOnCommasAndLines) {
  const PrivacyFilter filter("*.pem\nsecrets/, config/**/keys\r\nid_rsa?");
  EXPECT_TRUE(filter.hides("certs/a.pem"));
  EXPECT_TRUE(filter.hides("app/secrets/token"));
  EXPECT_TRUE(filter.hides("config/keys"));
  EXPECT_TRUE(filter.hides("config/prod/eu/keys/main.key"));
  EXPECT_TRUE(filter.hides("home/.ssh/id_rsa2"));
  EXPECT_FALSE(filter.hides("config/keys.md"));
  EXPECT_FALSE(filter.hides("src/main.c"));
}

// A "!" pattern re-includes only what the first rule does not hide on its own: the filter
// never shows a path that an older version hid.
TEST(PrivacyFilter, ReincludingNeverShowsWhatTheFirstRuleHides) {
  const PrivacyFilter filter("*.log, !keep.log, /out/*, !/out/keep");
  EXPECT_FALSE(filter.hides_like_git("keep.log"));
  EXPECT_TRUE(filter.hides("keep.log"));  // "*.log" alone hid it
  EXPECT_TRUE(filter.hides("out/other"));
  EXPECT_FALSE(filter.hides("out/keep"));  // "/out/*" never hid anything by the first rule
  EXPECT_TRUE(filter.hides("out/keep/inner.txt") == filter.hides_like_git("out/keep/inner.txt"));
}

// hides() takes shortcuts (quick rejection by the first and last byte, and skipping git
// patterns the first rule already covers). Over many small random patterns and paths,
// including odd ones (empty parts, leading and doubled slashes, "!" and escapes), it must
// say what the two rules say when each is asked in full.
TEST(PrivacyFilter, ShortcutsAgreeWithBothRulesInFull) {
  std::mt19937 random(20240601);
  auto pick = [&random](std::string_view alphabet, std::size_t max_size) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, max_size)(random), ' ');
    for (char& c : out) {
      c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    return out;
  };
  int hidden = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> patterns;
    for (int n = std::uniform_int_distribution<int>(1, 4)(random); n > 0; --n) {
      patterns.push_back(pick("ab.*/?[]!\\", 6));
    }
    const PrivacyFilter filter = PrivacyFilter::from_patterns(patterns);
    for (int k = 0; k < 40; ++k) {
      const std::string path = pick("ab./*", 9);
      bool expected = filter.hides_like_git(path);
      for (const auto& p : patterns) expected = expected || matches_pattern(path, p);
      hidden += expected ? 1 : 0;
      std::string shown;
      for (const auto& p : patterns) shown += "[" + p + "] ";
      ASSERT_EQ(filter.hides(path), expected) << "patterns " << shown << "path [" << path << "]";
    }
  }
  // Enough of both answers to mean something.
  EXPECT_GT(hidden, 1000);
  EXPECT_LT(hidden, 15000);
}

}  // namespace
}  // namespace kelvane

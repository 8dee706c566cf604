/*
 * Checks version parsing, version ordering and date-time parsing with tables of inputs and
 * expected answers. The two parser tests also take one accepted value apart to check its fields.
 * The ordering test parses both sides first, so its table may hold only strings that the parser
 * accepts.
 */
#include <gtest/gtest.h>

#include "updates/version.h"

namespace kelvane::updates {
namespace {

TEST(ParseVersion, AcceptsSemanticVersionsOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The two 20-digit major numbers sit on either side of the 64-bit limit: 2^64 - 1 is read and
  // 2^64 is refused, so a number that is too large must fail and not wrap to 0.
  const Case cases[] = {
      {"0.1.0", true},
      {"10.20.30", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+001", true},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", true},
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3-01", false},  // numeric pre-release with a leading zero
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"18446744073709551616.0.0", false},
      {"-1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  }
  auto v = parse_version("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  // Pre-release parts are split at the dots and kept as text, even "1"; the build part is not
  // among them.
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
}

TEST(CompareVersions, FollowsPrecedenceWithBuildMetadataTieBreak) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
  };
  // Digit-only build parts compare by value, so 2 comes before 10, and "+01" equals "+1". A result
  // of 0 therefore does not mean that the two texts are the same.
  const Case cases[] = {
      {"0.1.0", "0.1.0", 0},
      {"0.1.1", "0.1.0", 1},
      {"0.1.1-beta.1", "0.1.0", 1},
      {"0.1.0-rc.1", "0.1.0", -1},
      {"0.1.0+build.2", "0.1.0", 1},
      {"0.2.0", "0.10.0", -1},  // numeric, not textual
      {"1.0.0", "0.99.99", 1},
      // The ordering example of Semantic Versioning 2.0.0.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-Z", "1.0.0-a", -1},  // ASCII order
      // Build metadata only breaks ties.
      {"1.0.0+a", "1.0.0+b", -1},
      {"1.0.0+2", "1.0.0+10", -1},
      {"1.0.0+9", "1.0.0+a", -1},
      {"1.0.0+a", "1.0.0+a.1", -1},
      {"1.0.0+zzz", "1.0.1", -1},
      {"1.0.0-rc.1+zzz", "1.0.0", -1},
      {"1.0.0+01", "1.0.0+1", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    // Must stop the test here, because both values are dereferenced below.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare_versions(*a, *b);
    int sign = std::is_lt(order) ? -1 : (std::is_gt(order) ? 1 : 0);
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, so each pair is listed in one direction only.
    auto reverse = compare_versions(*b, *a);
    EXPECT_EQ(std::is_lt(reverse) ? -1 : (std::is_gt(reverse) ? 1 : 0), -c.expected)
        << c.b << " vs " << c.a;
  }
}

TEST(ParseRfc3339, AcceptsFullDateTimesWithZone) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Days are checked against the month and year: 29 February passes in 2024 and fails in 2025.
  // Second 60 is accepted for the leap second at the end of 2016.
  const Case cases[] = {
      {"2026-12-17T00:24:24Z", true},
      {"2026-12-17T00:24:24+02:00", true},
      {"2026-12-17T00:24:24-05:30", true},
      {"2026-12-17T00:24:24.123456789Z", true},
      {"2026-12-17t00:24:24z", true},
      {"2024-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2026-12-17", false},
      {"yesterday", false},
      {"", false},
      {"2026-12-17T00:24:24", false},  // no zone
      {"2026-12-17 00:24:24Z", false},
      {"2026-12-17T00:24Z", false},
      {"2026-12-17T00:24:24.Z", false},
      {"2026-12-17T00:24:24+0200", false},
      {"2026-13-01T00:00:00Z", false},
      {"2025-02-29T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},
      {"2026-12-17T24:00:00Z", false},
      {"2026-12-17T00:60:00Z", false},
      {"2026-12-17T00:00:00+24:00", false},
      {"2026-12-17T00:00:00Zjunk", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text).has_value(), c.ok) << c.text;
  }
  auto t = parse_rfc3339("2026-12-17T10:20:30.5+02:00");
  ASSERT_TRUE(t);
  // The offset is 2 * 60 = 120 minutes. The hour stays 10 as written and is not moved to UTC, and
  // the fraction is the text after the point.
  EXPECT_EQ(t->offset_minutes, 120);
  EXPECT_EQ(t->fraction, "5");
  EXPECT_EQ(t->hour, 10);
}

}  // namespace
}  // namespace kelvane::updates

// UTF-8 repair and trimming.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace kelvane {
namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(decode_utf8(GetParam().input), GetParam().expected);
}

// The code points, encoded again, are the repaired text: the same characters, the same
// replacements.
TEST_P(DecodeUtf8, CodePointsAgreeWithTheRepairedText) {
  std::string encoded;
  for (const char32_t cp : code_points(GetParam().input)) {
    const auto byte = [](char32_t v) { return static_cast<char>(v); };
    if (cp < 0x80) {
      encoded += byte(cp);
    } else if (cp < 0x800) {
      encoded += {byte(0xC0 | (cp >> 6)), byte(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      encoded +=
          {byte(0xE0 | (cp >> 12)), byte(0x80 | ((cp >> 6) & 0x3F)), byte(0x80 | (cp & 0x3F))};
    } else {
      encoded += {byte(0xF0 | (cp >> 18)), byte(0x80 | ((cp >> 12) & 0x3F)),
                  byte(0x80 | ((cp >> 6) & 0x3F)), byte(0x80 | (cp & 0x3F))};
    }
  }
  EXPECT_EQ(encoded, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUtf8,
    ::testing::Values(DecodeCase{"empty", "", ""},
                      DecodeCase{"ascii", "a/b c.txt\n", "a/b c.txt\n"},
                      DecodeCase{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
                      DecodeCase{"valid_multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      DecodeCase{"lone_continuation", "a\x80z", "a" + R + "z"},
                      DecodeCase{"two_continuations_two_replacements", "\x80\xBF", R + R},
                      DecodeCase{"overlong_lead_c0", "\xC0\xAF", R + R},
                      DecodeCase{"overlong_lead_c1", "\xC1\xBF", R + R},
                      DecodeCase{"lead_f5_and_above", "\xF5\x80\xFF", R + R + R},
                      DecodeCase{"truncated_two_byte_at_end", "ab\xC3", "ab" + R},
                      DecodeCase{"truncated_three_byte_is_one_subpart", "\xE2\x82z", R + "z"},
                      DecodeCase{"truncated_four_byte_is_one_subpart", "\xF0\x9F\x98z", R + "z"},
                      DecodeCase{"truncated_four_byte_at_end", "\xF0\x9F\x98", R},
                      // E0 needs A0..BF next: an overlong form breaks after the lead byte.
                      DecodeCase{"e0_overlong", "\xE0\x80\x80", R + R + R},
                      // ED A0..BF would be a surrogate.
                      DecodeCase{"surrogate", "\xED\xA0\x80", R + R + R},
                      DecodeCase{"ed_valid_top", "\xED\x9F\xBF", "\xED\x9F\xBF"},
                      DecodeCase{"f0_overlong", "\xF0\x80\x80\x80", R + R + R + R},
                      DecodeCase{"f4_above_max", "\xF4\x90\x80\x80", R + R + R + R},
                      DecodeCase{"f4_max", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      DecodeCase{"new_lead_interrupts", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
                      // The example of the Unicode standard (Table 3-8).
                      DecodeCase{"unicode_table_3_8",
                                 "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                                 "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    ::testing::Values(TrimCase{"empty", "", ""}, TrimCase{"only_space", " \t\r\n\v\f", ""},
                      TrimCase{"inner_kept", "  a b\tc  ", "a b\tc"},
                      TrimCase{"crlf", "main\r\n", "main"},
                      TrimCase{"nel_nbsp", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
                      TrimCase{"ogham_space", "\xE1\x9A\x80x", "x"},
                      TrimCase{"en_quad_to_hair_space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85",
                               "x"},
                      TrimCase{"line_paragraph_separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
                      TrimCase{"narrow_nbsp_math_space_ideographic",
                               "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
                      // Not White_Space: zero width space, BOM, next-to-space letters.
                      TrimCase{"zero_width_space_kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                      TrimCase{"bom_kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
                      TrimCase{"mongolian_vowel_separator_kept", "x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
                      TrimCase{"file_separator_kept", "\x1Cx\x1F", "\x1Cx\x1F"},
                      TrimCase{"non_ascii_letters_kept", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                      TrimCase{"invalid_bytes_kept", "\x85x\xA0", "\x85x\xA0"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(PercentEncode, KeepsOnlyUnreservedAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"Ana Mar\u00eda", "Ana%20Mar%C3%ADa"},
      {"github.com/acme/app", "github.com%2Facme%2Fapp"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"\u00e9\U0001F534", "%C3%A9%F0%9F%94%B4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
  // The update client's form: only "+" and control characters.
  auto version_form = [](unsigned char c) { return c != '+' && c >= 0x20 && c != 0x7f; };
  EXPECT_EQ(percent_encode("1.0.0-rc.1+b\x7f", version_form), "1.0.0-rc.1%2Bb%7F");
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-LENGTH: \xC3\x89"), "content-length: \xC3\x89");
  EXPECT_TRUE(starts_with_ascii_ci("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ascii_ci("http", "https://"));
}

TEST(IsUtf8, RefusesWhatDecodingWouldRepair) {
  for (const char* good : {"", "plain", "\xC3\xA9", "\xF0\x9F\x94\xB4", "\xEF\xBB\xBF"}) {
    EXPECT_TRUE(is_utf8(good)) << good;
  }
  for (const char* bad :
       {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "a\x80"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
}

TEST(UnquoteCStyle, TakesWhatGitWritesAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("caf\303\251.txt")", "caf\xC3\xA9.txt"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\a\b\t\n\v\f\r")", "\a\b\t\n\v\f\r"},
      {R"("\377\000x")", std::string("\xFF\0x", 3)},
      {R"("")", ""},
      {R"("plain")", "plain"},
      {"plain", std::nullopt},  // not quoted
      {R"(")", std::nullopt},   // one quote is no pair
      {R"("tail)", std::nullopt},
      {R"("a\")", std::nullopt},    // the backslash escapes the closing quote
      {R"("a"b")", std::nullopt},   // a bare quote inside
      {R"("\q")", std::nullopt},    // not an escape git writes
      {R"("\400")", std::nullopt},  // past one byte
      {R"("\30")", std::nullopt},   // two digits
      {R"("\309")", std::nullopt},  // not octal
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unquote_c_style(in), out) << in;
}

TEST(GroupThousands, CommasBetweenGroupsOfThree) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},          {999, "999"},        {1000, "1,000"},
      {20000, "20,000"}, {104318, "104,318"}, {1234567, "1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(group_thousands(n), text);
}

TEST(DisplayText, OneSafeLineFromAnyText) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max_chars;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "Marno", 48, "Marno"},
      {"C0, DEL and C1 controls become spaces",
       "a\tb\x7F\nc\xC2\x85\xC2\x9F"
       "d",
       48, "a b  c  d"},
      {"right-to-left override left out", "invoice\u202Efdp.exe", 48, "invoicefdp.exe"},
      {"every bidirectional formatting character left out",
       "a\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069b", 48, "ab"},
      {"neighbours of the bidirectional characters stay", "\u200D\u2029\u2065\u206A\u202F", 48,
       "\u200D\u2029\u2065\u206A\u202F"},
      {"right-to-left letters stay", "\u05E9\u05DC\u05D5\u05DD", 48, "\u05E9\u05DC\u05D5\u05DD"},
      {"left-out characters do not count toward the length", "\u202Eabc\u202E", 3, "abc"},
      {"cut with an ellipsis", "longer", 5, "long\u2026"},
      {"cut on a character boundary", "Zo\u00EB\u00EB\u00EB", 4, "Zo\u00EB\u2026"},
      {"invalid UTF-8 repaired",
       "a\xFF\xE2\x80"
       "b",
       48, "a\uFFFD\uFFFDb"},
      {"empty", "", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text(c.in, c.max_chars), c.out) << c.name;
}

}  // namespace
}  // namespace kelvane

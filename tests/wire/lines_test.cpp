// The changed-lines entry as it travels: what is written, what is read back, and the rule
// by which two entries of one file meet.
#include "wire/lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wire/report.h"

namespace kelvane {
namespace {

using nlohmann::json;

const std::string kA(40, 'a');
const std::string kB(40, 'b');
// Half zeros, to show that only an id of zeros throughout is refused.
const std::string kLong = std::string(32, '0') + std::string(32, 'f');

TEST(ObjectIds, FortyOrSixtyFourLowerCaseHexDigitsNotAllZero) {
  // The entry ending in "g" has the right length of 40, so only the check of its digits can refuse
  // it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {kA, true},
      {kLong, true},
      {std::string(40, '0'), false},
      {std::string(64, '0'), false},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(40, 'A'), false},
      {std::string(39, 'a') + "g", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_object_id(text), ok) << text;
}

TEST(LineEntries, WrittenCompactAndReadBackAsTheyWere) {
  // The ranges overlap and are out of order on purpose: they are written and read back as given,
  // neither sorted nor merged. The last one spans both limits, 0 and 2147483647.
  const FileLines plain{kA, {{1, 2}, {7, 7}, {0, kMaxLineNumber}}};
  // Without a result the key is left out altogether, not written as null or as an empty string.
  EXPECT_EQ(line_entry_json(plain),
            R"({"base":")" + kA + R"(","ranges":[[1,2],[7,7],[0,2147483647]]})");
  FileLines full = plain;
  full.result = kLong;
  const std::string text = line_entry_json(full);
  EXPECT_EQ(text, R"({"base":")" + kA + R"(","ranges":[[1,2],[7,7],[0,2147483647]],"result":")" +
                      kLong + R"("})");
  EXPECT_EQ(read_line_entry(json::parse(text)), full);
  EXPECT_EQ(read_line_entry(json::parse(line_entry_json(plain))), plain);
  // The longest entry fits its bound.
  FileLines longest{
      kLong, std::vector<LineRange>(kMaxRangesPerFile, {kMaxLineNumber, kMaxLineNumber}), kLong};
  // This entry is the widest there can be: two ids of 64 digits, the full count of ranges, and ten
  // digits in every bound.
  EXPECT_LE(line_entry_json(longest).size(), kMaxLineEntryBytes);
  // The report body carries the entry under its path, in the same form.
  const ChangedLines lines = {{"a.c", full}};
  const json body = json::parse(report_body("main", {"a.c"}, "r", "u", {}, &lines));
  EXPECT_EQ(body["lines"]["a.c"], json::parse(text));
}

TEST(LineEntries, AnEntryThatBreaksARuleIsNotRead) {
  // In these initializers a list of pairs that each start with a string becomes a JSON object, and
  // other lists become arrays, so {{1, 2}} is [[1, 2]].
  const std::vector<std::pair<const char*, json>> broken = {
      {"no base", {{"ranges", {{1, 2}}}}},
      {"a base that is no id", {{"base", "abc"}, {"ranges", {{1, 2}}}}},
      {"a result that is no id", {{"base", kA}, {"ranges", {{1, 2}}}, {"result", 7}}},
      {"no ranges", {{"base", kA}, {"ranges", json::array()}}},
      {"start after end", {{"base", kA}, {"ranges", {{3, 2}}}}},
      {"negative", {{"base", kA}, {"ranges", {{-1, 2}}}}},
      {"past 31 bits", {{"base", kA}, {"ranges", {{1, 2147483648LL}}}}},
      {"a fraction", {{"base", kA}, {"ranges", {{1.5, 2}}}}},
      {"not a pair", {{"base", kA}, {"ranges", {{1, 2, 3}}}}},
      {"not an object", json::array({kA})},
  };
  for (const auto& [what, entry] : broken) EXPECT_FALSE(read_line_entry(entry)) << what;
  json many = {{"base", kA}, {"ranges", json::array()}};
  // The `<=` makes one range more than the limit. Each range is valid by itself, so only the count
  // can be at fault.
  for (std::uint32_t i = 0; i <= kMaxRangesPerFile; ++i) many["ranges"].push_back({i, i});
  EXPECT_FALSE(read_line_entry(many)) << "more ranges than an entry may carry";
}

TEST(LineMatches, RangesThatOverlapOrTouchMeetTheSameResultIsNoConflict) {
  const FileLines mine{kA, {{40, 60}, {100, 100}}, kB};
  struct Case {
    const char* what;
    FileLines theirs;
    LineMatch want;
    LineRange span = {};
  };
  // Both bounds belong to a range, so 60 meets {60, 61} while {61, 99} fits between 60 and 100
  // untouched. The span of a clash is the whole range of theirs, {50, 70}, not the shared part
  // from 50 to 60. Another base gives unknown even where the numbers overlap, since the line
  // numbers then count in different texts.
  const std::vector<Case> cases = {
      {"overlapping", {kA, {{50, 70}}}, LineMatch::clash, {50, 70}},
      {"touching at the end", {kA, {{60, 61}}}, LineMatch::clash, {60, 61}},
      {"touching at the start", {kA, {{39, 40}}}, LineMatch::clash, {39, 40}},
      {"an insertion at an edge", {kA, {{100, 100}}}, LineMatch::clash, {100, 100}},
      {"elsewhere", {kA, {{1, 39}, {61, 99}}}, LineMatch::apart},
      {"the same result", {kA, {{40, 60}, {100, 100}}, kB}, LineMatch::same},
      {"another result on other lines", {kA, {{1, 2}}, kLong}, LineMatch::apart},
      {"another base", {kLong, {{50, 70}}}, LineMatch::unknown},
      {"no ranges", {kA, {}}, LineMatch::unknown},
  };
  for (const auto& c : cases) {
    LineRange span{};
    EXPECT_EQ(match_lines(mine, c.theirs, &span), c.want) << c.what;
    // A span is expected only with a clash; for the other answers it is not looked at.
    if (c.want == LineMatch::clash) {
      EXPECT_EQ(span, c.span) << c.what;
    }
  }
  // Without a result of the user's, equal results cannot be told.
  EXPECT_EQ(match_lines(FileLines{kA, {{40, 60}}}, FileLines{kA, {{40, 60}}}), LineMatch::clash);
}

}  // namespace
}  // namespace kelvane

// The strict JSON reader and the field reader.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/strict_json.h"

namespace kelvane {
namespace {

using nlohmann::json;

TEST(StrictJson, OneValueWithoutDuplicateKeys) {
  struct Case {
    std::string text;
    bool ok;
    bool duplicate_key;
  };
  const Case cases[] = {
      {R"({"a":1})", true, false},
      {" [1, {\"a\": null}]\n", true, false},
      {R"({"a":1,"a":2})", false, true},
      {R"([{"a":{"b":1,"b":1}}])", false, true},
      {R"({"a":{"x":1},"b":{"x":1}})", true, false},  // the same key in two objects
      {R"({"a":1} {"b":2})", false, false},
      {R"({"a":1} // note)", false, false},
      {"{\"a\":\"\xFF\"}", false, false},
      {"", false, false},
      // A NUL byte anywhere: nlohmann alone would stop reading at it.
      {std::string("{\"a\":1}\0garbage", 15), false, false},
      {std::string("{\"a\":1}\0", 8), false, false},
      {std::string("{\"a\":\"x\0y\"}", 11), false, false},
      {std::string("{\"a\":\0 1}", 9), false, false},
      {std::string("\0{\"a\":1}", 8), false, false},
      {"{\"a\":\"x\\u0000y\"}", true, false},  // an escaped NUL is a character like any
      {"{\"a\":1} \t\r\n", true, false},       // trailing white space is fine
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().duplicate_key, c.duplicate_key) << c.text;
    }
  }
}

// `depth` arrays (or objects, each holding the next under "k") around `inner`.
std::string nested(std::size_t depth, bool objects = false, const std::string& inner = "1") {
  std::string text;
  text.reserve(depth * 6 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? '}' : ']';
  return text;
}

TEST(JsonDepth, BothReadersRefuseNestingPastTheBound) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxJsonDepth), true},
      {"objects at the bound", nested(kMaxJsonDepth, true), true},
      {"arrays one past", nested(kMaxJsonDepth + 1), false},
      {"objects one past", nested(kMaxJsonDepth + 1, true), false},
      {"objects and arrays mixed", nested(33, true, nested(32)), false},
      {"siblings do not add up", "[" + nested(63) + "," + nested(63) + "]", true},
      {"brackets in a text do not count", nested(60, false, "\"" + std::string(100, '[') + "\""),
       true},
      {"an escaped quote does not end the text",
       nested(60, false, "\"\\\"" + std::string(100, '{') + "\""), true},
      {"a hundred thousand deep", nested(100'000, true), false},
      {"unterminated", std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    auto strict = parse_json_strict(c.text);
    auto lenient = parse_json(c.text);
    EXPECT_EQ(strict.ok(), c.ok) << c.name;
    EXPECT_EQ(lenient.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(strict.error().too_deep) << c.name;
      EXPECT_TRUE(lenient.error().too_deep) << c.name;
      EXPECT_EQ(lenient.error().text, "nested deeper than 64") << c.name;
    }
  }
  // What the bound lets through can be copied and written out again.
  auto deepest = parse_json<nlohmann::ordered_json>(nested(kMaxJsonDepth, true));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(nlohmann::ordered_json(*deepest).dump(), nested(kMaxJsonDepth, true));
}

TEST(JsonDepth, LenientReaderKeepsTheLastOfTwoKeysAndRefusesWhatIsNoJson) {
  auto twice = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)["a"], 2);
  for (const char* bad : {"", "{", "[1,]", "<html>", "{\"a\":1} x"}) {
    auto parsed = parse_json(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_FALSE(parsed.error().too_deep) << bad;
  }
}

TEST(JsonField, SaysWhyAFieldIsUnusable) {
  json obj = json::parse(R"({"s":"text","n":1.5,"b":true,"l":["x","y"],"z":null,"mixed":["x",1]})");
  obj["big"] = std::numeric_limits<double>::infinity();

  EXPECT_EQ(json_field<std::string>(obj, "s", Need::required)->value(), "text");
  EXPECT_EQ(json_field<double>(obj, "n", Need::required)->value(), 1.5);
  EXPECT_EQ(json_field<bool>(obj, "b", Need::optional)->value(), true);
  EXPECT_EQ(json_field<std::vector<std::string>>(obj, "l", Need::optional)->value(),
            (std::vector<std::string>{"x", "y"}));

  EXPECT_FALSE(json_field<std::string>(obj, "absent", Need::optional)->has_value());
  EXPECT_FALSE(json_field<std::string>(obj, "z", Need::optional_or_null)->has_value());

  EXPECT_EQ(json_field<std::string>(obj, "absent", Need::required).error(), FieldProblem::missing);
  EXPECT_EQ(json_field<std::string>(obj, "z", Need::optional).error(), FieldProblem::wrong_type);
  EXPECT_EQ(json_field<std::string>(obj, "n", Need::optional).error(), FieldProblem::wrong_type);
  EXPECT_EQ(json_field<bool>(obj, "s", Need::optional).error(), FieldProblem::wrong_type);
  EXPECT_EQ(json_field<double>(obj, "b", Need::optional).error(), FieldProblem::wrong_type);
  EXPECT_EQ(json_field<double>(obj, "big", Need::optional).error(), FieldProblem::out_of_range);
  EXPECT_EQ(json_field<std::vector<std::string>>(obj, "mixed", Need::optional).error(),
            FieldProblem::wrong_type);
}

}  // namespace
}  // namespace kelvane

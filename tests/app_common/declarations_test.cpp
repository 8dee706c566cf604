// The declarations file, as both desktop processes read it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_common/declarations.h"
#include "settings.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using nlohmann::json;

using testing::read_file;

TEST(Declarations, TheShippedFileDeclaresBothWindows) {
  auto result = parse_declarations(read_file(KELVANE_DECLARATIONS_FILE));
  ASSERT_TRUE(result) << result.error();
  const auto& d = *result;
  EXPECT_EQ(d.identifier, kAppIdentifier);
  EXPECT_EQ(d.product_name, "kelvane");
  EXPECT_EQ(d.version, "0.1.0");
  // No board server is built in: a fresh install has none until the user chooses one.
  EXPECT_FALSE(json::parse(read_file(KELVANE_DECLARATIONS_FILE)).contains("default_url"));

  const WindowDecl* main = d.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "kelvane");
  EXPECT_EQ(std::make_pair(main->width, main->height), std::make_pair(480, 600));
  EXPECT_TRUE(main->decorations);

  const WindowDecl* fl = d.window("float");
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->page, "");  // drawn natively
  EXPECT_EQ(std::make_pair(fl->width, fl->height), std::make_pair(78, 188));
  EXPECT_EQ(std::make_pair(fl->min_width, fl->min_height), std::make_pair(56, 130));
  EXPECT_EQ(std::make_pair(fl->max_width, fl->max_height), std::make_pair(220, 520));
  EXPECT_FALSE(fl->decorations);
  EXPECT_TRUE(fl->transparent);
  EXPECT_TRUE(fl->always_on_top);
  EXPECT_TRUE(fl->skip_taskbar);

  EXPECT_EQ(d.label_for_page("/index.html"), "main");
  EXPECT_EQ(d.label_for_page("/float.html"), "");
  EXPECT_EQ(d.label_for_page("/"), "");
  EXPECT_EQ(d.label_for_page("/main.js"), "");
}

TEST(Declarations, UnusableFilesAreRefusedWithACause) {
  auto base = json::parse(read_file(KELVANE_DECLARATIONS_FILE));
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"no identifier", [](json& j) { j.erase("identifier"); }, "identifier"},
      {"page as a number", [](json& j) { j["windows"][0]["page"] = 3; }, "page"},
      {"label twice", [](json& j) { j["windows"][1]["label"] = "main"; }, "twice"},
      {"size as text", [](json& j) { j["windows"][1]["width"] = "78"; }, "width"},
      {"max below min", [](json& j) { j["windows"][1]["max_width"] = 10; }, "maximum"},
      {"no windows", [](json& j) { j.erase("windows"); }, "windows"},
      {"a window as text", [](json& j) { j["windows"][0] = "main"; }, "object"},
      {"flag as text", [](json& j) { j["windows"][1]["focus"] = "yes"; }, "focus"},
      {"size as a fraction", [](json& j) { j["windows"][0]["height"] = 600.5; }, "height"},
      {"negative size", [](json& j) { j["windows"][1]["min_width"] = -1; }, "min_width"},
  };
  for (const auto& c : cases) {
    json j = base;
    c.edit(j);
    auto r = parse_declarations(j.dump());
    EXPECT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_FALSE(parse_declarations("{"));
  EXPECT_FALSE(parse_declarations("[]"));
}

TEST(Declarations, OptionalEntriesTakeTheirDefaults) {
  auto r = parse_declarations(
      R"({"identifier": "a", "product_name": "b", "version": "1.0.0", "description": "",)"
      R"( "windows": [{"label": "w", "width": 10, "height": 20}]})");
  ASSERT_TRUE(r) << r.error();
  const WindowDecl* w = r->window("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->page, "");
  EXPECT_EQ(w->title, "");
  EXPECT_EQ(std::make_pair(w->min_width, w->max_width), std::make_pair(0, 0));
  EXPECT_TRUE(w->resizable);
  EXPECT_TRUE(w->closable);
  EXPECT_TRUE(w->decorations);
  EXPECT_FALSE(w->transparent);
  EXPECT_FALSE(w->always_on_top);
  EXPECT_FALSE(w->skip_taskbar);
  EXPECT_TRUE(w->focus);
  EXPECT_EQ(r->window("other"), nullptr);
}

}  // namespace
}  // namespace kelvane

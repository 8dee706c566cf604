// The declarations file, as both desktop processes read it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_common/declarations.h"
#include "settings.h"

namespace kelvane {
namespace {

using nlohmann::json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Declarations, TheShippedFileDeclaresBothWindowsAndTheGrant) {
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
  EXPECT_FALSE(main->visible);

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
  EXPECT_FALSE(fl->visible);

  EXPECT_EQ(d.label_for_page("/index.html"), "main");
  EXPECT_EQ(d.label_for_page("/float.html"), "");
  EXPECT_EQ(d.label_for_page("/"), "");
  EXPECT_EQ(d.label_for_page("/main.js"), "");

  for (auto r : {PageRequest::listen, PageRequest::start_move, PageRequest::start_resize,
                 PageRequest::toggle_maximize}) {
    EXPECT_TRUE(is_allowed(d, "main", r));
    EXPECT_FALSE(is_allowed(d, "float", r));  // no page, so nothing to grant
  }
  EXPECT_FALSE(is_allowed(d, "other", PageRequest::listen));
  EXPECT_FALSE(page_request_from_name("set_size"));
  EXPECT_FALSE(page_request_from_name("invoke"));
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
      {"grant without windows", [](json& j) { j["permissions"][0].erase("windows"); }, "windows"},
  };
  for (const auto& c : cases) {
    json j = base;
    c.edit(j);
    auto r = parse_declarations(j.dump());
    EXPECT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_FALSE(parse_declarations("{"));
  // A grant that leaves out the drag permissions refuses them.
  json j = base;
  j["permissions"][0]["allow"] = json::array({"core:default"});
  auto r = parse_declarations(j.dump());
  ASSERT_TRUE(r);
  EXPECT_TRUE(is_allowed(*r, "main", PageRequest::listen));
  EXPECT_FALSE(is_allowed(*r, "main", PageRequest::start_move));
  EXPECT_FALSE(is_allowed(*r, "main", PageRequest::start_resize));
}

}  // namespace
}  // namespace kelvane

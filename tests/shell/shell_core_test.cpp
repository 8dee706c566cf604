// The page commands, without the GUI.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "settings.h"
#include "shell/commands.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace kelvane {
namespace {

using nlohmann::json;

using testing::read_file;

TEST(WebUrl, OnlyHttpAndHttpsAreOpened) {
  struct Case {
    const char* url;
    bool web;
  };
  for (auto c : std::initializer_list<Case>{{"https://board.example/", true},
                                            {"HTTP://board.example", true},
                                            {"http://127.0.0.1:8080/?join=x", true},
                                            {"", false},
                                            {"https://", false},
                                            {"file:///etc/passwd", false},
                                            {"javascript:alert(1)", false},
                                            {"mailto:a@b", false},
                                            {"https://a b", false},
                                            {"ftp://x", false},
                                            {" https://x", false}})
    EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
}

// Each test gets a fresh folder and an AppState whose settings file lies in it, so a test can
// compare the record in memory, through now(), with the file on disk, through load_config() or
// read_file().
class CommandsTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: `state` needs the path of `dir`, and `ctx`
  // needs `state`. Keep this order when adding fields.
  kelvane::testing::TempDir dir;
  AppState state{dir.path() / "config.json"};
  std::vector<std::string> opened;
  std::filesystem::path file() { return dir.path() / "config.json"; }
  // The opener only records the address in `opened`, so no browser starts during the tests.
  CommandContext ctx{state, [this](const std::string& u) { opened.push_back(u); }, {}, {}};

  // The settings a test starts from (saved, as the running application's are).
  void given(const std::function<void(Config&)>& change) {
    // A failed ASSERT returns from this helper only, so the test itself would still run on.
    ASSERT_TRUE(state.settings.update(change));
  }
  // This is a snapshot: a command run later does not change a Config taken earlier, so call now()
  // again after each command.
  Config now() const { return state.settings.copy(); }

  // Takes the path that answers at once. open_board needs an outcome that comes later, so its test
  // goes through start_command instead.
  CommandResult run(std::string_view command, const json& args) {
    return run_command(ctx, command, args);
  }
};

// The dumped text is compared rather than the json values, because comparing values would not
// notice a changed key order. It also fixes the number format: a width of 90 is written as 90.0.
// The position fields float_x and float_y are not handed to the page.
TEST_F(CommandsTest, GetConfigHasTheKeysInOrder) {
  given([](Config& c) {
    c.user = "ann";
    c.float_w = 90;
  });
  auto out = run("get_config", json::object());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(
      out.value().dump(),
      R"({"url":"","token":"","user":"ann","repo_path":"","ignore":"","float_on":false,)"
      R"("float_w":90.0,"float_h":0.0,"notify":true,"share_lines":true,"red_for_lines_only":false})");
  EXPECT_EQ(run("current_status", json::object()).value().dump(), R"({"count":0,"light":"green"})");
}

// The key `reason` is left out altogether for a red light, not sent as an empty text.
TEST_F(CommandsTest, CurrentStatusCarriesTheReasonOfAGreyLightOnly) {
  state.set_status({Light::offline, 0}, "can't reach the server");
  EXPECT_EQ(run("current_status", json::object()).value().dump(),
            R"({"count":0,"light":"offline","reason":"can't reach the server"})");
  // A light that is not grey drops a reason handed with it.
  state.set_status({Light::red, 2}, "stale");
  EXPECT_EQ(run("current_status", json::object()).value().dump(), R"({"count":2,"light":"red"})");
}

// Reading the screen also clears it, so the second call gets null, the same answer as when no
// screen was asked for.
TEST_F(CommandsTest, TakeScreenAnswersTheAskedScreenOnce) {
  EXPECT_TRUE(run("take_screen", json::object()).value().is_null());
  ctx.settings_screen = "share";
  EXPECT_EQ(run("take_screen", json::object()).value(), "share");
  EXPECT_TRUE(run("take_screen", json::object()).value().is_null());
}

TEST_F(CommandsTest, SaveConfigKeepsTheFloatingSignFieldsThePageLeavesOut) {
  // The switches are set to the opposite of their defaults, so a save that fell back to defaults
  // for absent keys would be noticed.
  given([](Config& c) {
    c.notify = false;
    c.float_on = true;
    c.float_w = 90;
    c.float_h = 200;
    c.share_lines = false;
    c.red_for_lines_only = true;
    c.float_x = -300;
    c.float_y = 40;
  });
  // `theme` is no setting; it stands for an unknown key, which is accepted but must not reach the
  // file.
  json page = {{"url", "https://b"}, {"token", "t"},      {"user", "bo"},
               {"repo_path", "/r"},  {"ignore", "*.env"}, {"theme", "dark"}};
  auto out = run("save_config", {{"config", page}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out.value().is_null());
  Config stored = load_config(file());
  // The file and the record in memory have to agree after a save.
  EXPECT_EQ(stored, now());
  EXPECT_EQ(stored.user, "bo");
  EXPECT_TRUE(stored.float_on);
  EXPECT_EQ(stored.float_w, 90);
  EXPECT_EQ(stored.float_h, 200);
  EXPECT_EQ(stored.float_x, -300);
  EXPECT_EQ(stored.float_y, 40);
  EXPECT_FALSE(stored.notify);
  EXPECT_FALSE(stored.share_lines) << "a page that does not show the choice keeps it";
  EXPECT_TRUE(stored.red_for_lines_only);
  EXPECT_EQ(read_file(file()).find("theme"), std::string::npos);

  // Given explicitly, they are taken as sent.
  page["float_on"] = false;
  // Zero and false are real values here. Only an absent key keeps the stored value, as float_h
  // shows by staying at 200.
  page["float_w"] = 0;
  page["notify"] = true;
  page["share_lines"] = true;
  ASSERT_TRUE(run("save_config", {{"config", page}}).ok());
  EXPECT_TRUE(now().share_lines);
  EXPECT_FALSE(now().float_on);
  EXPECT_TRUE(now().notify);
  EXPECT_EQ(now().float_w, 0);
  EXPECT_EQ(now().float_h, 200);
}

TEST_F(CommandsTest, InvalidArgumentsNameTheArgumentAndTheCommandAndChangeNothing) {
  given([](Config& c) { c.user = "ann"; });
  const std::string saved = read_file(file());
  struct Case {
    const char* command;
    json args;
    const char* arg;
    const char* detail;
  };
  // A null `config` counts as missing. A field missing inside it is reported under the argument
  // `config`, with the field's name in the detail, and the number 1 is not taken for a boolean.
  std::vector<Case> cases = {
      {"save_config", json::object(), "config", "missing"},
      {"save_config", {{"config", nullptr}}, "config", "missing"},
      {"save_config", {{"config", "x"}}, "config", "object"},
      {"save_config",
       {{"config", {{"url", ""}, {"token", ""}, {"repo_path", ""}}}},
       "config",
       "user"},
      {"save_config",
       {{"config", {{"url", ""}, {"token", ""}, {"user", ""}, {"repo_path", ""}, {"float_on", 1}}}},
       "config",
       "float_on"},
      {"repo_info", json::object(), "path", "missing"},
      {"repo_info", {{"path", 3}}, "path", "string"},
      {"repo_info", {{"path", "/x"}, {"ignore", false}}, "ignore", "string"},
      {"open_external", json::object(), "url", "missing"},
      {"set_float_size", {{"w", "30"}, {"h", 200}}, "w", "number"},
      {"set_float_size", {{"w", 30}}, "h", "missing"},
      {"set_float_size",
       {{"w", 30}, {"h", std::numeric_limits<double>::infinity()}},
       "h",
       "finite"},
      {"open_external", {{"url", json::array()}}, "url", "string"},
  };
  for (const auto& c : cases) {
    auto out = run(c.command, c.args);
    EXPECT_FALSE(out.ok()) << c.command << " " << c.args.dump();
    std::string expected_head =
        std::string("invalid args `") + c.arg + "` for command `" + c.command + "`: ";
    // rfind with position 0 can match only at the start, so this checks a prefix, for example
    // "invalid args `path` for command `repo_info`: ".
    EXPECT_EQ(out.error().rfind(expected_head, 0), 0u) << out.error();
    EXPECT_NE(out.error().find(c.detail), std::string::npos) << out.error();
  }
  EXPECT_EQ(now().user, "ann");
  // Two of the cases send a valid w of 30 with a bad h. The width staying 0 shows that both are
  // checked before either is stored.
  EXPECT_EQ(now().float_w, 0);
  EXPECT_EQ(read_file(file()), saved);

  auto unknown = run("delete_everything", json::object());
  EXPECT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("delete_everything"), std::string::npos);
  // pick_folder gets no answer from run_command, even with well-formed arguments.
  EXPECT_FALSE(run("pick_folder", json::object()).ok());
  EXPECT_FALSE(run("get_config", json::array()).ok());
}

// Sizes are neither rounded nor limited. 90.25 has an exact binary form, so comparing for equality
// is sound.
TEST_F(CommandsTest, SetFloatSizeStoresTheNumbersUnchanged) {
  ASSERT_TRUE(run("set_float_size", {{"w", 30}, {"h", 200}}).ok());
  EXPECT_EQ(now().float_w, 30.0);
  EXPECT_EQ(now().float_h, 200.0);
  ASSERT_TRUE(run("set_float_size", {{"w", 90.25}, {"h", 1e9}}).ok());
  Config stored = load_config(file());
  EXPECT_EQ(stored.float_w, 90.25);
  EXPECT_EQ(stored.float_h, 1e9);

  // A size that cannot be written is refused and forgotten, in the record as in the file.
  const std::string saved = read_file(file());
  // JSON has no notation for infinity, so such a value could not be read back as a number.
  auto refused = run("set_float_size", {{"w", std::numeric_limits<double>::infinity()}, {"h", 1}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "invalid args `w` for command `set_float_size`: out of range: expected a finite "
            "number");
  EXPECT_EQ(now().float_w, 90.25);
  EXPECT_EQ(read_file(file()), saved);
}

TEST_F(CommandsTest, OpenExternalPassesOnlyWebAddresses) {
  // A refused address still answers null, so the page cannot tell it from an opened one; only
  // `opened` shows the difference.
  for (const char* url : {"", "file:///etc/passwd", "https://board.example/?join=abc"})
    EXPECT_TRUE(run("open_external", {{"url", url}}).value().is_null());
  EXPECT_EQ(opened, std::vector<std::string>{"https://board.example/?join=abc"});
}

// open_board answers when the application has the outcome, not before; its failure is the
// page's error text.
TEST_F(CommandsTest, OpenBoardAnswersOnceTheApplicationHasTheOutcome) {
  // Holding the callbacks here lets the test choose when, and in which order, each request
  // finishes.
  std::vector<std::function<void(Result<void>)>> pending;
  ctx.open_board = [&](std::function<void(Result<void>)> done) {
    pending.push_back(std::move(done));
  };
  std::vector<std::string> answers;
  auto record = [&](CommandResult r) {
    answers.push_back(r ? r.value().dump() : "error: " + r.error());
  };
  start_command(ctx, "open_board", json::object(), record);
  // Null arguments are accepted like an empty object.
  start_command(ctx, "open_board", nullptr, record);
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(pending.size(), 2u);
  // The second request is finished first, so the error comes before the null in `answers`. Each
  // outcome reaches the request it belongs to, whatever the order.
  pending[1](Fail("Session expired"));
  pending[0](Ok());
  EXPECT_EQ(answers, (std::vector<std::string>{"error: Session expired", "null"}));

  // Arguments that are no object are refused without asking; other commands answer at once.
  start_command(ctx, "open_board", json::array(), record);
  EXPECT_EQ(answers.back(),
            "error: invalid args for command `open_board`: the arguments must be an object");
  start_command(ctx, "take_screen", json::object(), record);
  EXPECT_EQ(answers.back(), "null");
  EXPECT_EQ(pending.size(), 2u);
  // run_command has to return a result at once and cannot wait for an outcome, so it refuses this
  // command.
  EXPECT_FALSE(run("open_board", json::object()).ok());

  // Without the application's part nothing can open the board.
  ctx.open_board = nullptr;
  start_command(ctx, "open_board", json::object(), record);
  EXPECT_EQ(answers.back(), "error: command open_board not found");
}

TEST_F(CommandsTest, SaveConfigIntoAReadOnlyFolderReportsTheSystemError) {
  given([](Config& c) { c.user = "ann"; });
  const std::string saved = read_file(file());
  // This is mode 0755: others may enter the folder and read it but not create files there. The
  // superuser is not held back by these bits, so the save has to run unprivileged.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  std::string result = kelvane::testing::run_unprivileged([&] {
    json page = {{"url", ""}, {"token", ""}, {"user", "bo"}, {"repo_path", ""}};
    auto out = run("save_config", {{"config", page}});
    // The user is read right after the failed save, inside the same call, so "ann" shows that the
    // record did not keep "bo" when the write failed.
    return std::string(out.ok() ? "ok" : out.error()) + "|" + now().user;
  });
  EXPECT_EQ(result, "Permission denied|ann");
  EXPECT_EQ(read_file(file()), saved);
}

}  // namespace
}  // namespace kelvane

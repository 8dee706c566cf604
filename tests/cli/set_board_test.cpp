// kelvane-cli set-board, run as a program against real settings files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.h"
#include "settings.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using testing::CliRun;
using testing::one_line;
using testing::read_file;
using testing::run_cli;
using testing::TempDir;

// Runs set-board as a child process and checks its output, its exit status and the settings it
// leaves behind. env() points the program's home and config folders into the test's own temporary
// folder, and file() names the settings file that results, so the tests read what the program
// wrote. set_board() puts the command name before the arguments and runs with that environment.
// The fixture creates neither folder, so a test starts without settings until the program or
// save_config makes them.
class SetBoard : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"HOME=" + (tmp_ / "home").string(), "XDG_CONFIG_HOME=" + (tmp_ / "xdg").string()};
  }
  std::filesystem::path file() const {
    return tmp_ / "xdg" / std::string(kAppIdentifier) / "config.json";
  }
  CliRun set_board(std::vector<std::string> args) const {
    args.insert(args.begin(), "set-board");
    return run_cli(args, env());
  }
  // Keeps the permission bits and drops the file type from st_mode. A failed stat gives 0, which
  // equals neither of the modes the test expects.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempDir tmp_;
};

TEST_F(SetBoard, WithoutSettingsMakesDefaultSettingsForTheServer) {
  CliRun r = set_board({"http://127.0.0.1:8787/", "--float-on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "board server set to http://127.0.0.1:8787 in " + file().string() +
                       " (new settings file)\nfloating sign on\n");
  // Apart from url and float_on this is a default Config. The slash typed at the end is gone from
  // the saved address.
  Config expected;
  expected.url = "http://127.0.0.1:8787";
  expected.float_on = true;
  auto saved = read_config(file());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, expected);
  // The file is the one the application writes, for its owner only.
  EXPECT_EQ(read_file(file()), *config_to_text(expected));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);

  // Without the flag the sign is left as it is.
  r = set_board({"https://board.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(load_config(file()).float_on);
}

TEST_F(SetBoard, ExistingSettingsKeepEveryOtherField) {
  Config mine;
  mine.url = "https://board.example/team/";
  mine.token = "kvm_secret";
  mine.user = "Zo\u00eb";
  mine.repo_path = "/w/acme";
  mine.ignore = ".env*, secrets/";
  mine.float_w = 90;
  mine.float_h = 200;
  mine.float_x = -300;
  mine.notify = false;
  mine.share_lines = false;
  mine.red_for_lines_only = true;
  ASSERT_TRUE(save_config(file(), mine));

  // The same server, written another way: the project's token stays.
  CliRun r = set_board({"HTTPS://Board.Example:443/team"});
  // Scheme and host compare without regard to case, 443 is the default port of https and the last
  // slash does not count, so the typed and the saved address are the same server.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "board server set to https://board.example/team in " + file().string() + "\n");
  EXPECT_EQ(r.out.find("kvm_secret"), std::string::npos);
  Config expected = mine;
  // The address is still rewritten to its plain form. Comparing whole Config values covers the
  // fields that must not change.
  expected.url = "https://board.example/team";
  EXPECT_EQ(load_config(file()), expected);

  // Another server never gets the token of this one: it goes, everything else stays.
  r = set_board({"https://other.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "board server set to https://other.example in " + file().string() +
                       "\nthe project's token was for another board server and is dropped: "
                       "share or join again in Settings\n");
  // expected carries on from the step before, so nothing but the address and the token may differ
  // now.
  expected.url = "https://other.example";
  expected.token = "";
  EXPECT_EQ(load_config(file()), expected);
}

TEST_F(SetBoard, AddressesAreSavedAsTheSettingsWindowSavesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://board.example/  ", "https://board.example"},
      {"HTTP://Board.Example:80/a/b//", "http://board.example/a/b"},
      {"http://board.example:8080", "http://board.example:8080"},
      {"https://board.example/a/../b/./c", "https://board.example/b/c"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"http://localhost:8787/k\u00e4lvane", "http://localhost:8787/k%C3%A4lvane"},
  };
  for (const auto& [typed, saved] : cases) {
    CliRun r = set_board({typed});
    ASSERT_EQ(r.status, 0) << typed << ": " << r.err;
    // The file is reused from case to case; the expected addresses all differ, so a run that saved
    // nothing would be noticed.
    EXPECT_EQ(load_config(file()).url, saved) << typed;
  }
}

TEST_F(SetBoard, AnUnusableAddressIsRefusedAndChangesNothing) {
  struct Case {
    std::string typed;
    std::string error;
  };
  // The 22 characters before the 2048 letters make the last address 2070 bytes long, over the
  // limit. The byte 0xFF never occurs in UTF-8, and U+00A0 is a no-break space, refused like a
  // plain one.
  const std::vector<Case> cases = {
      {"", "Enter the board server address."},
      {"   ", "Enter the board server address."},
      {"board.example",
       "\"board.example\" is not a board server address; it starts with "
       "https:// or http://."},
      {"ftp://board.example",
       "Only http:// and https:// board servers are used, not "
       "\"ftp://board.example\"."},
      {"file:///etc/passwd", "Only http:// and https:// board servers are used"},
      {"https://ana:pw@board.example", "A board server address carries no user name or password."},
      {"https://board.example/?join=abc",
       "\"https://board.example/?join=abc\" is not a board "
       "server address: it has a \"?\" or \"#\" part."},
      {"https://board.example/#x", "it has a \"?\" or \"#\" part."},
      {"https://board.exa mple", "holds no spaces, line breaks, control characters or backslashes"},
      {"https://board.example\\@evil.example", "or backslashes"},
      {"https://board.example/\x01", "control characters"},
      {"https://board.example/a\u00a0b", "holds no spaces"},
      {"https://\xff.example", "UTF-8"},
      {"https://board.example/" + std::string(2048, 'a'), "at most 2048 bytes long"},
  };
  // The pass without a file must come first, as the second one creates it.
  for (bool with_file : {false, true}) {
    if (with_file) {
      ASSERT_TRUE(save_config(file(), Config{.url = "https://mine.example"}));
    }
    const std::string before = with_file ? read_file(file()) : "";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.typed);
      CliRun r = set_board({c.typed});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(one_line(r.err)) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      if (with_file) {
        EXPECT_EQ(read_file(file()), before);
      } else {
        // Not even the folder may be made for an address that is refused.
        EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
      }
    }
  }
}

TEST_F(SetBoard, WrongInvocationsAndUnusableSettingsFilesChangeNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus", "https://b.example"}, {"https://a.example", "https://b.example"}}) {
    CliRun r = set_board(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(one_line(r.err)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A settings file that does not read is left alone rather than replaced by defaults.
  std::filesystem::create_directories(file().parent_path());
  // The closing brace is missing, so the text does not parse.
  testing::write_file(file(), "{\"url\": \"https://mine.example\", \"token\": \"kvm_x\"");
  CliRun r = set_board({"https://board.example"});
  // Status 1 marks a usable address that could not be saved, while 2 is for wrong arguments.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("the settings file is not valid"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(file()), "{\"url\": \"https://mine.example\", \"token\": \"kvm_x\"");

  // No home folder: no place for the settings.
  r = run_cli({"set-board", "https://board.example"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvane-cli set-board: no app config dir\n");
}

TEST_F(SetBoard, HelpNamesTheCommandAndItsFlag) {
  CliRun top = run_cli({"--help"}, {});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("set-board URL [--float-on]"), std::string::npos) << top.out;
  CliRun help = set_board({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--float-on"), std::string::npos) << help.out;
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace kelvane

// The autostart entry: where it goes, what it runs, and that a real desktop-entry launcher
// (GLib's) starts exactly that executable with --background, whatever its path holds.
#include "autostart.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kelvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets or removes an environment variable for the life of the object.
class EnvVar {
 public:
  // A null value removes the variable. The old value is copied, since the text getenv points to
  // may not outlive the change. The name is kept as a bare pointer and must outlive the object, as
  // the string literals here do.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Objects for the same variable must end in reverse order of their making, which nested scopes
  // ensure; each then puts back what it found.
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps after someone else had set it.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  // Empty optional: the variable was not set at all, which is kept apart from set to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST(Autostart, FileFollowsXdgConfigHomeWhenAbsoluteElseHome) {
  EnvVar home("HOME", "/h");
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(autostart_file(),
              std::filesystem::path("/x/cfg/autostart/com.tallowmere.kelvane.desktop"));
  }
  {
    // A relative path is ignored as if the variable were not set, and the folder under HOME is
    // used.
    EnvVar xdg("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(autostart_file(),
              std::filesystem::path("/h/.config/autostart/com.tallowmere.kelvane.desktop"));
  }
  EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  // Hides the "/h" set above. With neither variable there is no place for the entry, so switching
  // it on has to fail.
  EnvVar no_home("HOME", nullptr);
  EXPECT_EQ(autostart_file(), std::nullopt);
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(set_autostart(true, "/usr/bin/kelvane"));
}

TEST(Autostart, ExecArgumentQuoting) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/kelvane/bin/kelvane", "/opt/kelvane/bin/kelvane"},
           {"/home/zoë/bin/kelvane", "/home/zoë/bin/kelvane"},
           {"/my apps/kelvane", R"("/my apps/kelvane")"},
           {"/a/100%/k", "/a/100%%/k"},
           {"/a/$HOME/k", R"("/a/\\$HOME/k")"},
           {R"(/a/"q"/k)", R"("/a/\\"q\\"/k")"},
           {"/a/`x`/k", R"("/a/\\`x\\`/k")"},
           {R"(/a/back\slash)", R"("/a/back\\\\slash")"},
           {"/a/it's", R"("/a/it's")"},
           {"", R"("")"},
       }) {
    auto got = exec_argument(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Control characters and bytes that are not UTF-8 are refused, not escaped.
  EXPECT_FALSE(exec_argument("/a/new\nline"));
  EXPECT_FALSE(exec_argument("/a/tab\there"));
  EXPECT_FALSE(exec_argument("/a/latin1-\xE9"));
}

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt) {
  TempDir dir;
  EnvVar xdg("XDG_CONFIG_HOME", dir.path().c_str());
  const auto file = dir / "autostart/com.tallowmere.kelvane.desktop";
  EXPECT_FALSE(autostart_enabled());

  ASSERT_TRUE(set_autostart(true, "/opt/kelvane/bin/kelvane"));  // the folder is made too
  EXPECT_TRUE(autostart_enabled());
  const std::string text = read_file(file);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  // The line breaks on both sides make the search match a whole line, not part of a longer one.
  EXPECT_NE(text.find("\nExec=/opt/kelvane/bin/kelvane --background\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.tallowmere.kelvane\n"), std::string::npos) << text;

  // Enabling again replaces the entry (a moved installation takes the new path).
  ASSERT_TRUE(set_autostart(true, "/usr/local/bin/kelvane"));
  EXPECT_NE(read_file(file).find("\nExec=/usr/local/bin/kelvane --background\n"),
            std::string::npos);

  ASSERT_TRUE(set_autostart(false, {}));
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(set_autostart(false, {}));  // nothing to remove: fine

  // A relative path would depend on the folder the session starts in; it is refused and no entry
  // is written.
  EXPECT_FALSE(set_autostart(true, "relative/kelvane"));
  EXPECT_FALSE(autostart_enabled());
}

TEST(Autostart, HomeIsUsedWithoutXdgConfigHome) {
  TempDir dir;
  EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  EnvVar home("HOME", dir.path().c_str());
  ASSERT_TRUE(set_autostart(true, "/opt/kelvane/bin/kelvane"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".config/autostart/com.tallowmere.kelvane.desktop"));
  EXPECT_TRUE(autostart_enabled());
}

TEST(Autostart, FailuresAreReportedAndLeaveNoEntry) {
  TempDir dir;
  EnvVar xdg("XDG_CONFIG_HOME", dir.path().c_str());
  // A regular file under that name keeps the folder from being created, so enabling has to fail.
  write_file(dir / "autostart", "a file where the folder should be");
  const auto enabled = set_autostart(true, "/opt/kelvane/bin/kelvane");
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("autostart"), std::string::npos) << enabled.error();
  EXPECT_FALSE(autostart_enabled());
}

TEST(Autostart, RunningExecutableIsThisTestProgram) {
  auto self = running_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(self->is_absolute());
  // The name of the built test program: renaming the program means changing it here too.
  EXPECT_EQ(self->filename(), "autostart_tests");
}

// GLib's launcher reads the entry as a session's autostart would and starts the program;
// the program records its arguments. Every path holds characters that the Exec key must
// quote or escape; "%" (a field code's start, and a character GLib's program lookup stumbles
// on) in several forms.
TEST(Autostart, ADesktopEntryLauncherRunsThatExecutableWithBackground) {
  TempDir dir;
  EnvVar xdg("XDG_CONFIG_HOME", (dir / "config").c_str());
  const char* const folders[] = {
      R"(my apps $HOME "q" `x` back\slash it's (1) a;b|c)",
      "100%",
      "%u %f %% %",
      "50% off=$(id); \"%U\" `%k` \\%c",
      "\u00E9t\u00E9 % ~user #* ? <in> & out",
  };
  for (const char* folder : folders) {
    const auto odd = dir / folder;
    std::filesystem::create_directories(odd);
    const auto program = odd / "kelvane";
    const auto out = dir / "argv.txt";
    // The result of the round before must go, or the wait below would end at once with old text.
    std::filesystem::remove(out);
    // The script writes its own path and its arguments, one per line, to a temporary name and
    // renames it. The result therefore appears complete, and the waiting test cannot read half of
    // it.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() +
                            ".tmp'\n"
                            "mv '" +
                            out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(set_autostart(true, program)) << folder;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(autostart_file()->c_str());
    ASSERT_NE(info, nullptr) << folder << "\n" << read_file(*autostart_file());
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << folder << ": " << (error ? error->message : "");

    // The launch returns without waiting for the program, so the test looks every 20 ms for up to
    // 20 seconds. After that the comparison below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_file(out), program.string() + "\n--background\n") << folder;
  }
}

}  // namespace
}  // namespace kelvane

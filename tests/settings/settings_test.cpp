/*
 * Checks how the settings record travels between memory and its JSON file: which texts load, what
 * is written, and what is left when a write fails. Small builders make the expected records, and a
 * table of file texts is read both by load_config, which answers a bad file with the default
 * record, and by read_config, which reports the error. Saving turns the record into text first and
 * then replaces the file, so a record that cannot be written never reaches it. The later tests
 * drive the Settings object, which keeps a record together with its file, and save_float_geometry
 * on top of it.
 */
#include "settings.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "unprivileged.h"

namespace kelvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The exact text of the default record: eleven keys in a fixed order and no line break at the end.
// The position keys are missing because a default record has no position.
constexpr const char* kDefaultText =
    "{\n"
    "  \"url\": \"\",\n"
    "  \"token\": \"\",\n"
    "  \"user\": \"\",\n"
    "  \"repo_path\": \"\",\n"
    "  \"ignore\": \"\",\n"
    "  \"float_on\": false,\n"
    "  \"float_w\": 0.0,\n"
    "  \"float_h\": 0.0,\n"
    "  \"notify\": true,\n"
    "  \"share_lines\": true,\n"
    "  \"red_for_lines_only\": false\n"
    "}";

// A record whose sizes, switch and texts differ from the defaults, so that a fallback to the
// default record cannot pass for it. The user name has a letter outside ASCII.
Config sample() {
  Config c;
  c.url = "https://board.example";
  c.token = "tok";
  c.user = "Zoë";
  c.repo_path = "/home/z/work";
  c.ignore = "secrets/, *.env";
  c.float_on = true;
  c.float_w = 100;
  c.float_h = 200;
  return c;
}

// One file text and what should come of it. `expected` is compared only when `loads` is true;
// otherwise the test compares with Config{}.
struct ReadCase {
  const char* name;
  std::string text;
  bool loads;            // false: the default record
  Config expected = {};  // when loads
};

// What a file holding only the keys of kRequired loads as. The other fields keep the defaults of
// Config, except share_lines, which is true in a new record.
Config with_required() {
  Config c;
  c.url = "u";
  c.token = "t";
  c.user = "me";
  c.repo_path = "/r";
  c.share_lines = false;  // a file without the key was written before there was a choice
  return c;
}

Config sharing_lines(bool red_for_lines_only) {
  Config c = with_required();
  c.share_lines = true;
  c.red_for_lines_only = red_for_lines_only;
  return c;
}

Config muted() {
  Config c = with_required();
  c.notify = false;
  return c;
}

Config with_width(double w) {
  Config c = with_required();
  c.float_w = w;
  return c;
}

// An empty optional stands for a key that is absent from the file; each coordinate can be there
// without the other.
Config placed_at(std::optional<double> x, std::optional<double> y) {
  Config c = with_required();
  c.float_x = x;
  c.float_y = y;
  return c;
}

// The four keys a file must have, without the braces, so that a case can add keys after them, wrap
// them in other brackets or leave the object open.
const std::string kRequired = R"("url":"u","token":"t","user":"me","repo_path":"/r")";

// GoogleTest finds this function by the argument's type and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadRules : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, LoadsFileAsExpected) {
  TempDir dir;
  const auto& tc = GetParam();
  write_file(dir / "config.json", tc.text);
  Config got = load_config(dir / "config.json");
  EXPECT_EQ(got, tc.loads ? tc.expected : Config{}) << tc.name;
  // Read on its own, a file that does not load is an error rather than the default record.
  auto read = read_config(dir / "config.json");
  ASSERT_EQ(read.ok(), tc.loads) << tc.name;
  if (read) {
    EXPECT_EQ(*read, tc.expected);
  } else {
    // rfind with position 0 asks whether the text starts with the prefix. The detail in the
    // brackets is left open.
    EXPECT_EQ(read.error().rfind("the settings file is not valid (", 0), 0u) << read.error();
  }
}

// Unknown keys are skipped, but any key given twice is refused, even an unknown or nested one. A
// known key of the wrong type fails the whole file; null does not count as absent.
// 18446744073709551615 is the largest unsigned 64-bit number and must arrive as a double, while
// 1e999 is too large for one. The NUL cases give their length (9 is "}", NUL and "garbage")
// because a plain literal would end at the NUL. The names become parts of test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReadRules,
    ::testing::Values(
        ReadCase{"only_required", "{" + kRequired + "}", true, with_required()},
        ReadCase{"integer_size", "{" + kRequired + R"(,"float_w":120})", true, with_width(120)},
        ReadCase{"huge_integer_size", "{" + kRequired + R"(,"float_w":18446744073709551615})", true,
                 with_width(18446744073709551615.0)},
        ReadCase{"negative_integer_size", "{" + kRequired + R"(,"float_w":-3})", true,
                 with_width(-3)},
        ReadCase{"extra_key_skipped", "{" + kRequired + R"(,"theme":{"a":[1,2]}})", true,
                 with_required()},
        ReadCase{"white_space_around", " \n\t{" + kRequired + "}\r\n ", true, with_required()},
        ReadCase{"missing_repo_path", R"({"url":"u","token":"t","user":"me","ignore":"x"})", false},
        ReadCase{"user_not_string", R"({"url":"u","token":"t","user":1,"repo_path":"/r"})", false},
        ReadCase{"ignore_not_string", "{" + kRequired + R"(,"ignore":["a"]})", false},
        ReadCase{"float_on_number", "{" + kRequired + R"(,"float_on":1})", false},
        ReadCase{"float_w_string", "{" + kRequired + R"(,"float_w":"100"})", false},
        ReadCase{"float_h_null", "{" + kRequired + R"(,"float_h":null})", false},
        ReadCase{"position", "{" + kRequired + R"(,"float_x":-1500,"float_y":40.5})", true,
                 placed_at(-1500, 40.5)},
        ReadCase{"position_x_only", "{" + kRequired + R"(,"float_x":12})", true,
                 placed_at(12, std::nullopt)},
        ReadCase{"position_string", "{" + kRequired + R"(,"float_y":"40"})", false},
        ReadCase{"position_null", "{" + kRequired + R"(,"float_x":null})", false},
        ReadCase{"notify_false", "{" + kRequired + R"(,"notify":false})", true, muted()},
        ReadCase{"notify_true", "{" + kRequired + R"(,"notify":true})", true, with_required()},
        ReadCase{"notify_number", "{" + kRequired + R"(,"notify":0})", false},
        ReadCase{"notify_string", "{" + kRequired + R"(,"notify":"false"})", false},
        ReadCase{"notify_null", "{" + kRequired + R"(,"notify":null})", false},
        ReadCase{"notify_twice", "{" + kRequired + R"(,"notify":true,"notify":false})", false},
        ReadCase{"share_lines_on", "{" + kRequired + R"(,"share_lines":true})", true,
                 sharing_lines(false)},
        ReadCase{"red_for_lines_only",
                 "{" + kRequired + R"(,"share_lines":true,"red_for_lines_only":true})", true,
                 sharing_lines(true)},
        ReadCase{"share_lines_string", "{" + kRequired + R"(,"share_lines":"yes"})", false},
        ReadCase{"size_overflows", "{" + kRequired + R"(,"float_h":1e999})", false},
        ReadCase{"duplicate_key", "{" + kRequired + R"(,"user":"other"})", false},
        ReadCase{"duplicate_unknown_key", "{" + kRequired + R"(,"x":1,"x":2})", false},
        ReadCase{"duplicate_key_in_nested_object", "{" + kRequired + R"(,"x":{"a":1,"a":2}})",
                 false},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{" + kRequired + "}", false},
        ReadCase{"line_comment", "// saved\n{" + kRequired + "}", false},
        ReadCase{"block_comment", "{" + kRequired + "/* x */}", false},
        ReadCase{"second_value", "{" + kRequired + "} {}", false},
        ReadCase{"trailing_garbage", "{" + kRequired + "}x", false},
        ReadCase{"nul_then_garbage", "{" + kRequired + std::string("}\0garbage", 9), false},
        ReadCase{"nul_after_value", "{" + kRequired + std::string("}\0", 2), false},
        ReadCase{"trailing_white_space", "{" + kRequired + "}\n\n ", true, with_required()},
        ReadCase{"not_utf8_in_string",
                 R"({"url":"u","token":"t","user":"m)"
                 "\xFF"
                 R"(","repo_path":"/r"})",
                 false},
        ReadCase{"latin1_byte_outside", "{" + kRequired + "}\xE9", false},
        ReadCase{"array_not_object", "[" + kRequired + "]", false},
        ReadCase{"empty_file", "", false}, ReadCase{"truncated", "{" + kRequired, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Settings, MissingFileGivesDefault) {
  TempDir dir;
  // A missing file is the normal first start, not an error.
  EXPECT_EQ(load_config(dir / "nope.json"), Config{});
}

TEST(Settings, DefaultRecordWritesElevenLines) {
  auto text = config_to_text(Config{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultText);
}

TEST(Settings, WrittenFileReadsBackAndDropsUnknownKeys) {
  TempDir dir;
  auto path = dir / "config.json";
  write_file(path, R"({"url":"u","token":"t","user":"me","repo_path":"/r","extra":true})");
  Config c = load_config(path);
  // Quotes, a backslash and a line break have to be escaped in JSON, so the round trip covers that
  // too.
  c.user = "Zoë \"quoted\" \\ \n";
  ASSERT_TRUE(save_config(path, c));
  std::string text = read_file(path);
  // The unknown key was accepted on reading, but the record has no place for it, so the next save
  // drops it.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(load_config(path), c);
  // Keys in the record's order.
  EXPECT_LT(text.find("\"url\""), text.find("\"token\""));
  // Checks that keys are written in the record's own order and not sorted by name: "ignore" comes
  // before "float_on".
  EXPECT_LT(text.find("\"ignore\""), text.find("\"float_on\""));
  EXPECT_LT(text.find("\"float_w\""), text.find("\"float_h\""));
  EXPECT_LT(text.find("\"float_h\""), text.find("\"notify\""));
}

TEST(Settings, FileWithoutNotifyReadsTrueAndMutedRoundTrips) {
  TempDir dir;
  auto path = dir / "config.json";
  // A file from a version without the key.
  write_file(path, "{" + kRequired + R"(,"ignore":"","float_on":true,"float_w":90,"float_h":200})");
  Config c = load_config(path);
  EXPECT_EQ(c.user, "me");
  EXPECT_TRUE(c.float_on);
  // The two missing switches read differently: an absent notify means true, an absent share_lines
  // means false.
  EXPECT_TRUE(c.notify);
  c.notify = false;
  ASSERT_TRUE(save_config(path, c));
  EXPECT_NE(read_file(path).find("\n  \"notify\": false,\n"), std::string::npos);
  EXPECT_FALSE(c.share_lines) << "its user was promised paths only";
  // The save writes share_lines as an explicit false, so the answer no longer hangs on the key
  // being absent.
  EXPECT_EQ(load_config(path), c);
}

// The floating sign's position is kept only once there is one: a file from a version without
// it loads with none (the window system places the sign) and is written back without it.
TEST(Settings, PositionRoundTripsAndAFileWithoutItStaysWithout) {
  TempDir dir;
  auto path = dir / "config.json";
  const std::string old_file =
      "{" + kRequired + R"(,"ignore":"","float_on":true,"float_w":90,"float_h":200,"notify":true})";
  write_file(path, old_file);
  Config c = load_config(path);
  EXPECT_EQ(c.float_x, std::nullopt);
  EXPECT_EQ(c.float_y, std::nullopt);
  EXPECT_TRUE(c.float_on);
  ASSERT_TRUE(save_config(path, c));
  EXPECT_EQ(read_file(path).find("float_x"), std::string::npos);
  EXPECT_EQ(load_config(path), c);

  // Negative coordinates are valid.
  c.float_x = -1920;
  c.float_y = 37;
  ASSERT_TRUE(save_config(path, c));
  const std::string text = read_file(path);
  // The position goes between the size and notify, and whole numbers keep their ".0".
  EXPECT_NE(text.find("  \"float_h\": 200.0,\n  \"float_x\": -1920.0,\n  \"float_y\": 37.0,\n"
                      "  \"notify\": true,\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(load_config(path), c);

  // A position that is not a finite number is never written; the file keeps the last one.
  c.float_x = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(config_to_text(c));
  EXPECT_FALSE(save_config(path, c));
  EXPECT_EQ(read_file(path), text);
}

TEST(Settings, AwkwardSizesRoundTripBitForBit) {
  TempDir dir;
  auto path = dir / "config.json";
  // Values that are hard to print: 0.1 and 1/3 have no exact binary form, 1.797...e308 is the
  // largest double, 4.9e-324 the smallest above zero, and the last is beyond the range where each
  // whole number has its own double.
  for (double v : {0.1, 78.5, 1e-300, 1.7976931348623157e308, 4.9e-324, -0.0, 1.0 / 3.0,
                   123456789012345678.0}) {
    Config c = sample();
    c.float_w = v;
    c.float_h = -v;
    ASSERT_TRUE(save_config(path, c));
    Config back = load_config(path);
    // Compared as bits, because -0.0 == 0.0 holds and a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.float_w), std::bit_cast<std::uint64_t>(v)) << v;
    EXPECT_EQ(back.float_h, -v) << v;
  }
}

TEST(Settings, FileIsOwnerOnlyFromTheStartAndAfterReplace) {
  TempDir dir;
  auto path = dir / "config.json";
  mode_t old = ::umask(0);  // a permissive umask must not widen the file
  ASSERT_TRUE(save_config(path, sample()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits as well, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::chmod(path.c_str(), 0644);
  // The file was just opened to everyone with chmod. Saving puts a new file in its place instead
  // of writing into the old one, which brings back owner-only access.
  ASSERT_TRUE(save_config(path, Config{}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A settings file holding sample() in a folder owned by root that nobody may write to, for
// writes run as an unprivileged user.
struct ReadOnlyConfig {
  // Must stay above `path`: members are initialised in the order they are declared, and the path
  // is built from this folder.
  TempDir dir;
  std::filesystem::path path = dir / "cfg" / "config.json";
  // The order matters: the file is saved while the folder can still be written to. Then the outer
  // folder is opened, so that another user can reach the inner one, which goes to root without
  // write permission. EXPECT is used because a fatal assertion cannot stand in a constructor.
  ReadOnlyConfig() {
    std::filesystem::create_directory(path.parent_path());
    EXPECT_TRUE(save_config(path, sample()));
    ::chmod(dir.path().c_str(), 0755);
    ::chown(path.parent_path().c_str(), 0, 0);
    ::chmod(path.parent_path().c_str(), 0555);
  }
};

TEST(Settings, WriteIntoReadOnlyFolderFailsAndKeepsOldFile) {
  ReadOnlyConfig ro;
  const auto& path = ro.path;
  const std::string before = read_file(path);
  // Root is not held back by permission bits, so the write has to run as an ordinary user to be
  // refused. The text is made before the write and the result comes back as a string, "ok" or the
  // error.
  std::string error = testing::run_unprivileged([&] {
    auto written = write_config_text(path, *config_to_text(Config{}));
    return written ? std::string("ok") : written.error();
  });
  EXPECT_EQ(error, "Permission denied");
  EXPECT_EQ(read_file(path), before);
}

TEST(Settings, WriteThatFailsHalfWayKeepsOldFile) {
  TempDir dir;
  auto path = dir / "config.json";
  ASSERT_TRUE(save_config(path, sample()));
  const std::string before = read_file(path);
  // A file size limit makes the write stop after a few bytes, as a full disk would.
  std::string error = testing::run_unprivileged(
      [&] {
        // Going over the limit sends SIGXFSZ, which ends the process by default. Ignored, it lets
        // the write fail with EFBIG, so the code under test gets to clean up.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
          16, 16
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // 4,096 bytes against a limit of 16: the failure comes after part of the text is already
        // on disk.
        auto written = write_config_text(path, std::string(4096, 'x'));
        return written ? std::string("ok") : written.error();
      },
      /*drop_root=*/false);
  EXPECT_EQ(error, std::strerror(EFBIG));
  EXPECT_EQ(read_file(path), before);
  // One entry left means that the half-written temporary file was removed as well.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A write that was killed half-way leaves its temporary file (holding the token); the next
// start or write removes it, but nothing else in the folder.
TEST(Settings, LeftoverTemporaryFilesAreRemovedAtLoadAndWrite) {
  // Runs the same scene twice, because loading and writing each have to clean up without the
  // other.
  for (bool by_write : {false, true}) {
    TempDir dir;
    auto path = dir / "config.json";
    ASSERT_TRUE(save_config(path, sample()));
    // Two forms count as leftovers: the file's name with a leading dot, followed by ".tmp-" and
    // six characters or by the six characters alone.
    const std::vector<std::string> leftovers = {".config.json.tmp-a1B2c3", ".config.json.Xy9zQ0"};
    // Near misses that must survive: seven characters after "tmp-", a backup without the leading
    // dot, the temporary file of another settings file, and no characters at all after "tmp-".
    const std::vector<std::string> kept = {".config.json.tmp-toolong", "config.json.bak",
                                           ".other.json.tmp-a1B2c3", ".config.json.tmp-"};
    for (const auto& name : leftovers) write_file(dir / name, "{\"token\":\"tok\"}");
    for (const auto& name : kept) write_file(dir / name, "mine");
    if (by_write) {
      ASSERT_TRUE(write_config_text(path, *config_to_text(sample())));
    } else {
      EXPECT_EQ(load_config(path), sample());
    }
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "mine") << name;
    EXPECT_EQ(load_config(path), sample());
  }
}

TEST(Settings, TextThatIsNotUtf8CannotBeWritten) {
  Config c = sample();
  // The byte 0xFF occurs nowhere in UTF-8, and JSON text has to be UTF-8, so making the text fails
  // before any file is involved.
  c.user = "bad\xFF";
  EXPECT_FALSE(config_to_text(c));
}

TEST(Settings, ConfigDirFollowsXdgThenHome) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied into strings, since the text getenv points to may change once the variables are set
  // below.
  std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(config_dir(), std::filesystem::path("/x/cfg/com.tallowmere.kelvane"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(config_dir(), std::filesystem::path("/h/.config/com.tallowmere.kelvane"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(config_dir(), std::nullopt);
  // Only what was set before is put back; a variable that was absent at the start is already unset
  // at this point.
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied because the text behind getenv may
  // be gone after the change; the name is not, so it must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // With two copies the old value would be put back twice, the second time perhaps over a newer
  // one.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Stays empty when the variable was not set, so the destructor removes it again instead of
  // leaving an empty value.
  std::optional<std::string> old_;
};

TEST(Settings, NoHomeFolderIsAnError) {
  // Both have to go, since either one alone is enough to find a folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto path = config_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "no app config dir");
}

TEST(Settings, ConfigPathCreatesNothingAndTheFirstSaveMakesAnOwnerOnlyFolder) {
  TempDir dir;
  // The pointer is to a temporary path, which is fine because setenv copies the text.
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "a/b").c_str());
  auto path = config_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "a/b/com.tallowmere.kelvane/config.json");
  // Not even the first missing parent exists: asking for the path leaves the disk as it was, and
  // the save below makes all the folders.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  ASSERT_TRUE(save_config(*path, sample()));
  EXPECT_EQ(load_config(*path), sample());
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  // Access for the owner alone, as the file inside holds the token.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Settings, ReadConfigTellsAMissingFileFromOneThatCannotBeRead) {
  TempDir dir;
  auto missing = read_config(dir / "nope.json");
  // A missing file is a success holding the default record; only something that is there and
  // cannot be read gives an error.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, Config{});
  // A folder where the file should be.
  std::filesystem::create_directory(dir / "config.json");
  auto folder = read_config(dir / "config.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("cannot read the settings file (", 0), 0u) << folder.error();
  // load_config hides the difference: it answers both cases with the default record.
  EXPECT_EQ(load_config(dir / "config.json"), Config{});
}

TEST(SettingsObject, UpdateSavesTheChangeAndLoadReadsItBack) {
  TempDir dir;
  const auto path = dir / "cfg" / "config.json";
  // The file's folder does not exist yet; the first update makes it.
  Settings settings(path, sample());
  EXPECT_EQ(settings.file(), path);
  EXPECT_EQ(settings.copy(), sample());
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written until a change";
  ASSERT_TRUE(settings.update([](Config& c) { c.user = "Ana"; }));
  Config expected = sample();
  expected.user = "Ana";
  EXPECT_EQ(settings.copy(), expected);
  EXPECT_EQ(load_config(path), expected);

  // Another writer changes the file: load() takes the file's record.
  Config other = expected;
  other.ignore = "*.key";
  ASSERT_TRUE(save_config(path, other));
  // load() returns the file's record and also stores it, so a change saved behind the object's
  // back replaces the record in memory.
  EXPECT_EQ(settings.load(), other);
  EXPECT_EQ(settings.copy(), other);
}

// A write that fails is reported; the file stays as it was, and the record keeps the change
// for the run or not, as the caller asks.
TEST(SettingsObject, AWriteThatFailsIsReportedAndTheFileIsKept) {
  ReadOnlyConfig ro;
  const auto& path = ro.path;
  const std::string before = read_file(path);
  // Both answers to a failed write are tried on each way of failing: a folder that cannot be
  // written to, a value that cannot be written, and no file at all.
  for (auto unsaved : {Settings::Unsaved::kept, Settings::Unsaved::dropped}) {
    const bool kept = unsaved == Settings::Unsaved::kept;
    SCOPED_TRACE(kept ? "kept" : "dropped");
    std::string result = testing::run_unprivileged([&] {
      // The object lives inside the callback, and everything to check goes out in the one returned
      // string: the result, a bar, then the token in memory. Kept gives "Permission
      // denied|new-token", dropped gives "Permission denied|tok".
      Settings settings(path, sample());
      auto saved = settings.update([](Config& c) { c.token = "new-token"; }, unsaved);
      return (saved ? std::string("ok") : saved.error()) + "|" + settings.copy().token;
    });
    EXPECT_EQ(result, std::string("Permission denied|") + (kept ? "new-token" : "tok"));
    EXPECT_EQ(read_file(path), before);

    // A record that cannot be written at all never reaches the file.
    Settings settings(path, sample());
    // Run outside run_unprivileged, and the error names the number, not the folder: the value is
    // refused before any file is tried.
    auto saved = settings.update(
        [](Config& c) { c.float_w = std::numeric_limits<double>::infinity(); }, unsaved);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "a floating sign size is not a finite number");
    // With kept, even a value that can never be saved stays in memory, so the record differs from
    // sample(); with dropped it is the old record again.
    EXPECT_EQ(settings.copy() == sample(), !kept);
    EXPECT_EQ(read_file(path), before);

    // No file named: nothing is written anywhere.
    Settings nowhere({}, sample());
    EXPECT_FALSE(nowhere.update([](Config& c) { c.user = "x"; }, unsaved));
    EXPECT_EQ(nowhere.copy().user, kept ? "x" : sample().user);
  }
}

// Changes from several threads each see the one before: none is lost on its way to the
// record or the file.
TEST(SettingsObject, ConcurrentUpdatesAreAllKept) {
  TempDir dir;
  Settings settings(dir / "config.json");
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  {
    // std::jthread joins in its destructor, so the end of this block waits for all updates before
    // the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(settings.update([](Config& c) { c.float_w += 1; }));
      });
    }
  }
  // 4 threads with 25 updates of += 1 make 100. If two updates read the same old value, one step
  // would be lost and the total would fall short.
  EXPECT_EQ(settings.copy().float_w, kThreads * kEach);
  EXPECT_EQ(load_config(dir / "config.json").float_w, kThreads * kEach);
}

// The floating sign's place: a position and a size each change only their own keys, and
// numbers that cannot be written change nothing at all, not even for the run.
TEST(FloatGeometry, SavesOnlyWhatIsGivenAndRefusesNumbersThatAreNotFinite) {
  TempDir dir;
  const auto path = dir / "config.json";
  Config start = sample();
  start.float_w = 90;
  start.float_h = 200;
  Settings settings(path, start);
  using Position = FloatGeometry::Position;
  using Size = FloatGeometry::Size;

  // Only the position is given, so the size must stay 90 by 200 in memory and in the file.
  ASSERT_TRUE(save_float_geometry(settings, {.position = Position{-1920, 37.5}}));
  Config expected = start;
  expected.float_x = -1920;
  expected.float_y = 37.5;
  EXPECT_EQ(settings.copy(), expected);
  EXPECT_EQ(load_config(path), expected);

  // A height of 1e9 is stored as it is: the numbers only have to be finite and are not cut to a
  // screen.
  ASSERT_TRUE(save_float_geometry(settings, {.size = Size{30, 1e9}}));
  expected.float_w = 30;
  expected.float_h = 1e9;
  EXPECT_EQ(settings.copy(), expected);
  EXPECT_EQ(load_config(path), expected);

  ASSERT_TRUE(save_float_geometry(settings, {.position = Position{5, 6}, .size = Size{70, 150}}));
  expected.float_x = 5;
  expected.float_y = 6;
  expected.float_w = 70;
  expected.float_h = 150;
  EXPECT_EQ(load_config(path), expected);

  const std::string before = read_file(path);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    FloatGeometry geometry;
    const char* error;
  };
  // Covers infinity and NaN, in size and position. The third case pairs a bad x with a good size:
  // nothing may be saved then, not even the size, and the error names the position.
  const std::vector<Case> cases = {
      {"infinite width", {.size = Size{kInf, 100}}, "a floating sign size is not a finite number"},
      {"NaN height", {.size = Size{80, kNaN}}, "a floating sign size is not a finite number"},
      {"infinite x beside a good size",
       {.position = Position{-kInf, 0}, .size = Size{80, 160}},
       "a floating sign position is not a finite number"},
      {"NaN y", {.position = Position{0, kNaN}}, "a floating sign position is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_float_geometry(settings, c.geometry);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    // `expected` still holds the last good save (5, 6, 70 by 150), so each refused call is
    // measured against the same record and file.
    EXPECT_EQ(settings.copy(), expected);
    EXPECT_EQ(read_file(path), before);
  }
}

}  // namespace
}  // namespace kelvane

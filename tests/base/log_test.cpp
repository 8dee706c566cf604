// The application's log: what a line holds, what it never holds, and how the file stays
// small.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ScrubCredentials, RemovesWhatStandsBeforeTheHostOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"request failed: https://ann:s3cret@board.example/radar",
       "request failed: https://***@board.example/radar"},
      {"http://tok@127.0.0.1:8787", "http://***@127.0.0.1:8787"},
      {"two: https://a:b@x/ and ftp://c@y?q=d@e", "two: https://***@x/ and ftp://***@y?q=d@e"},
      {"no credentials: https://board.example/a@b", "no credentials: https://board.example/a@b"},
      {"mail ann@example.com is no URL", "mail ann@example.com is no URL"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub_credentials(in), out) << in;
}

TEST(Log, OneLinePerCallPrivateFileRotatedWhenLarge) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "state/kelvane/kelvane.log";
  configure_log({path, false, 300});
  log_line("reporter", "git: not installed\nsecond line https://u:p@h/");
  const std::string first = read_all(path);
  EXPECT_NE(first.find("Z reporter: git: not installed second line https://***@h/\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Past the bound the file moves aside, once: at most two files of about the bound.
  for (int i = 0; i < 20; ++i) log_line("board", "HTTP 503 number " + std::to_string(i));
  EXPECT_LE(fs::file_size(path), 300u);
  EXPECT_LE(fs::file_size(path.string() + ".1"), 300u);
  EXPECT_NE(read_all(path).find("number 19"), std::string::npos);
  EXPECT_FALSE(fs::exists(path.string() + ".2"));

  // Mirrored to standard error on request; nowhere before the sink is configured.
  configure_log({{}, true});
  ::testing::internal::CaptureStderr();
  log_line("updates", "no release found");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("updates: no release found\n"),
            std::string::npos);
  configure_log({});
}

}  // namespace
}  // namespace kelvane

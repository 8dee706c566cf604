// The board link made by the application against a real board server: its view token opens
// the board of the member's project, and the member's own token stays out of it.
#include <gtest/gtest.h>
#include <sodium.h>

#include "board_fixture.h"
#include "reporter/board_client.h"
#include "settings.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

// The payload of a link's "join" parameter: base64 of a JSON text with one byte per
// character, read here as Latin-1 and parsed.
json link_payload(const std::string& link, const std::string& prefix) {
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string b64 = link.substr(prefix.size());
  std::string bytes(b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                        b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not standard base64: " << b64;
    return nullptr;
  }
  std::string utf8;
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return json::parse(utf8, nullptr, false);
}

TEST(BoardLinkWithBoard, ViewTokenOpensTheProjectsBoard) {
  TempDir dir;
  BoardServer server(dir / "data", generous_limits());
  const Project project = make_project(server, "Jos\u00e9", "github.com/acme/rocket");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port);

  Config config;
  config.token = project.token;
  config.user = "Jos\u00e9 Mar\u00eda";
  std::vector<std::string> tokens;
  for (const std::string& configured : {url, url + "/"}) {
    SCOPED_TRACE(configured);
    config.url = configured;
    const auto link = board_link(config);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->find(project.token), std::string::npos);
    const json payload = link_payload(*link, url + "/?join=");
    ASSERT_TRUE(payload.is_object()) << *link;
    EXPECT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload.value("u", ""), "Jos\u00e9 Mar\u00eda");
    const std::string view = payload.value("t", "");
    const auto board = server.get("/board", view);
    ASSERT_EQ(board.status, 200u) << board.body;
    EXPECT_EQ(board.json().value("repo", ""), "github.com/acme/rocket");
    tokens.push_back(view);
  }
  // Each choice asks for a fresh token.
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(BoardLinkWithBoard, RefusedTokenIsASessionThatExpired) {
  TempDir dir;
  BoardServer server(dir / "data", generous_limits());
  const Project project = make_project(server);
  const auto rotated = server.post("/rotate", json::object(), project.token);
  ASSERT_EQ(rotated.status, 200u) << rotated.body;

  Config config;
  config.url = "http://127.0.0.1:" + std::to_string(server.port);
  config.token = project.token;
  config.user = "ana";
  const auto link = board_link(config);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Session expired");
}

}  // namespace
}  // namespace kelvane::testing

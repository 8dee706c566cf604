// The changed lines a report may carry for its files: what the board keeps of them, and
// that they reach only the teammates who share the file, over real HTTP and each store.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "secrets.h"
#include "stores.h"
#include "temp_dir.h"

namespace kelvane::testing {
namespace {

const std::string kBase(40, 'a');
const std::string kLongBase = std::string(32, '0') + std::string(32, 'f');

json ranges(std::initializer_list<std::pair<std::int64_t, std::int64_t>> list) {
  json out = json::array();
  for (const auto& [start, end] : list) out.push_back(json::array({start, end}));
  return out;
}

json entry(const std::string& base, json list) {
  return json{{"base", base}, {"ranges", std::move(list)}};
}

HttpReply send(const BoardServer& server, const std::string& token,
               const std::vector<std::string>& files, const json& lines) {
  json body = {{"branch", "main"}, {"files", files}, {"pathForm", "raw"}};
  if (!lines.is_null()) body["lines"] = lines;
  return server.post("/report", body, token);
}

class BoardLines : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (const auto why = store_unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }

  TempDir dir;
  StoreLocation store = fresh_store(GetParam(), dir);
  BoardServer server{store.open(), generous_limits()};
};

INSTANTIATE_TEST_SUITE_P(Stores, BoardLines,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

TEST_P(BoardLines, StoredAndReturnedOnlyForSharedPaths) {
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  const json bo_a = entry(kBase, ranges({{3, 9}, {20, 20}}));
  ASSERT_EQ(send(server, bo, {"a.c", "secret.c", "b.c"},
                 {{"a.c", bo_a}, {"secret.c", entry(kBase, ranges({{1, 2}}))}})
                .status,
            200u);
  ASSERT_EQ(
      send(server, p.token, {"a.c", "b.c"}, {{"a.c", entry(kLongBase, ranges({{1, 1}}))}}).status,
      200u);

  const auto reply = server.get("/radar", p.token);
  ASSERT_EQ(reply.status, 200u);
  // Compact, in its place between "files" and "more", for the shared path that has lines.
  EXPECT_NE(reply.body.find(R"("files":["a.c","b.c"],"lines":{"a.c":{"base":")" + kBase +
                            R"(","ranges":[[3,9],[20,20]]}},"more":0)"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find("secret.c"), std::string::npos) << "not shared: never leaves";
  EXPECT_EQ(radar(server, bo)["peers"][0]["lines"],
            json({{"a.c", entry(kLongBase, ranges({{1, 1}}))}}));

  // The store gives them back as they were stored, to the radar and to the board alike.
  const auto direct = store.open();
  const auto ana = direct->member_by_token(board::secret_digest(p.token));
  ASSERT_TRUE(ana);
  const auto shared = direct->shared_paths(*ana, 100);
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->paths.size(), 2u);
  EXPECT_EQ(json::parse(shared->paths[0].lines), bo_a);
  EXPECT_EQ(shared->paths[1].lines, "");
  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  const json members = server.get("/board", view).json()["members"];
  EXPECT_EQ(members[0]["lines"], json({{"a.c", entry(kLongBase, ranges({{1, 1}}))}}));
  EXPECT_EQ(members[1]["lines"],
            json({{"a.c", bo_a}, {"secret.c", entry(kBase, ranges({{1, 2}}))}}))
      << "the board lists every path of a member's, and their lines with them";

  // A peer that sends none has none in the reply.
  const std::string cy =
      join(server, server.post("/invites", json::object(), p.token).json()["code"], "cy");
  ASSERT_EQ(send(server, cy, {"a.c"}, nullptr).status, 200u);
  const json peers = radar(server, p.token)["peers"];
  for (const auto& peer : peers) {
    EXPECT_EQ(peer.contains("lines"), peer["user"] == "bo") << peer;
  }

  // The next report replaces them, and one without lines clears them; the radar's version
  // moves each time, though the paths stay the same.
  const auto version = [&] { return radar(server, p.token)["version"].get<std::string>(); };
  const std::string before = version();
  ASSERT_EQ(send(server, bo, {"a.c", "b.c"}, {{"b.c", entry(kBase, ranges({{7, 8}}))}}).status,
            200u);
  const json peer = radar(server, p.token)["peers"][0];
  EXPECT_EQ(peer["lines"], json({{"b.c", entry(kBase, ranges({{7, 8}}))}}));
  const std::string replaced = version();
  EXPECT_NE(replaced, before);
  ASSERT_EQ(send(server, bo, {"a.c", "b.c"}, nullptr).status, 200u);
  EXPECT_FALSE(radar(server, p.token)["peers"][0].contains("lines"));
  EXPECT_NE(version(), replaced);
  const auto cleared = direct->project_paths(ana->project_id, 100, 0);
  ASSERT_TRUE(cleared);
  for (const auto& path : *cleared) {
    if (path.member_id != ana->id) {
      EXPECT_EQ(path.lines, "") << path.path;
    }
  }
}

// What a report's "lines" may hold. A "lines" that is no object is refused; within it, an
// entry that breaks a rule is dropped (its file counts as a whole) and the report stands.
TEST(BoardLinesInput, EntriesThatBreakARuleAreDropped) {
  TempDir dir;
  BoardServer server(dir / "data", generous_limits());
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  ASSERT_EQ(send(server, p.token, {"a.c", "dir/x.c", "caf\xC3\xA9.c"}, nullptr).status, 200u);
  json many = json::array();
  for (int i = 0; i < 200; ++i) many.push_back(json::array({i * 10, i * 10 + 1}));
  json too_many = many;
  too_many.push_back(json::array({5000, 5001}));

  struct Case {
    const char* what;
    json lines;
    unsigned status;
    json kept;  // the peer's "lines" on ana's radar; null when it has none
    std::vector<std::string> files = {"a.c", "dir/"};
    bool raw = true;
  };
  const json a = entry(kBase, ranges({{1, 5}}));
  const Case cases[] = {
      {"kept as compact JSON, other keys left out",
       {{"a.c", {{"ranges", ranges({{1, 5}})}, {"base", kBase}, {"note", "x"}}}},
       200,
       {{"a.c", a}}},
      {"a 64-digit base",
       {{"a.c", entry(kLongBase, ranges({{2, 3}}))}},
       200,
       {{"a.c", entry(kLongBase, ranges({{2, 3}}))}}},
      {"an insertion, and the largest line",
       {{"a.c", entry(kBase, ranges({{7, 7}, {0, 2147483647}}))}},
       200,
       {{"a.c", entry(kBase, ranges({{7, 7}, {0, 2147483647}}))}}},
      {"the file's result, kept after the ranges",
       {{"a.c", {{"result", kLongBase}, {"base", kBase}, {"ranges", ranges({{1, 5}})}}}},
       200,
       {{"a.c", {{"base", kBase}, {"ranges", ranges({{1, 5}})}, {"result", kLongBase}}}}},
      {"a result that is no id",
       {{"a.c", {{"base", kBase}, {"ranges", ranges({{1, 5}})}, {"result", "abc"}}}},
       200,
       nullptr},
      {"an all-zero base (git's \"no object\")",
       {{"a.c", entry(std::string(40, '0'), ranges({{1, 5}}))}},
       200,
       nullptr},
      {"200 ranges", {{"a.c", entry(kBase, many)}}, 200, {{"a.c", entry(kBase, many)}}},
      {"201 ranges", {{"a.c", entry(kBase, too_many)}}, 200, nullptr},
      {"no ranges", {{"a.c", entry(kBase, json::array())}}, 200, nullptr},
      {"ranges not an array", {{"a.c", {{"base", kBase}, {"ranges", "1-5"}}}}, 200, nullptr},
      {"start after end", {{"a.c", entry(kBase, ranges({{1, 5}, {9, 8}}))}}, 200, nullptr},
      {"a negative line", {{"a.c", entry(kBase, ranges({{-1, 5}}))}}, 200, nullptr},
      {"a line past 2^31-1", {{"a.c", entry(kBase, ranges({{1, 2147483648}}))}}, 200, nullptr},
      {"a fraction", {{"a.c", entry(kBase, json::array({json::array({1.5, 2})}))}}, 200, nullptr},
      {"a range of three",
       {{"a.c", entry(kBase, json::array({json::array({1, 2, 3})}))}},
       200,
       nullptr},
      {"a range of texts",
       {{"a.c", entry(kBase, json::array({json::array({"1", "2"})}))}},
       200,
       nullptr},
      {"an upper-case base",
       {{"a.c", entry(std::string(40, 'A'), ranges({{1, 5}}))}},
       200,
       nullptr},
      {"a short base", {{"a.c", entry(std::string(39, 'a'), ranges({{1, 5}}))}}, 200, nullptr},
      {"a base of 41 digits",
       {{"a.c", entry(std::string(41, 'a'), ranges({{1, 5}}))}},
       200,
       nullptr},
      {"no base", {{"a.c", {{"ranges", ranges({{1, 5}})}}}}, 200, nullptr},
      {"an entry that is no object", {{"a.c", "1-5"}}, 200, nullptr},
      {"a null entry", {{"a.c", nullptr}}, 200, nullptr},
      {"a path not in files is ignored", {{"nope.c", a}, {"a.c", a}}, 200, {{"a.c", a}}},
      {"a folder carries none", {{"dir/", a}}, 200, nullptr},
      {"null is none", nullptr, 200, nullptr},
      {"an older client's quoted path",
       {{R"("caf\303\251.c")", a}},
       200,
       {{"caf\xC3\xA9.c", a}},
       {R"("caf\303\251.c")"},
       false},
      {"an array", json::array({a}), 400, nullptr},
      {"a text", "a.c", 400, nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts from a report with lines, so that a dropped entry shows.
    ASSERT_EQ(send(server, bo, {"a.c"}, {{"a.c", entry(kBase, ranges({{90, 99}}))}}).status, 200u);
    json body = {{"files", c.files}, {"lines", c.lines}};
    if (c.raw) body["pathForm"] = "raw";
    const auto reply = server.post("/report", body, bo);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.json()["error"], "\"lines\" must be an object of changed lines by path")
          << c.what;
      continue;
    }
    const json peer = radar(server, p.token)["peers"][0];
    EXPECT_EQ(peer.value("lines", json()), c.kept) << c.what;
  }
}

// A report carries lines for at most 2,000 paths, of at most 200 ranges each; the most a
// client may send goes through, and a body past it is refused without being kept.
TEST(BoardLinesInput, TheMostAReportMayCarryAndNoMore) {
  TempDir dir;
  board::BoardOptions options = generous_limits();
  // Large reports one right after the other, without the rest they would take turns with.
  options.large_report_body = std::size_t{1} << 30;
  BoardServer server(dir / "data", options);
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  json longest = json::array();
  for (int i = 0; i < 200; ++i) longest.push_back(json::array({2147483000 + i, 2147483000 + i}));
  std::vector<std::string> files;
  for (int i = 0; i < 2001; ++i) files.push_back("src/module/file_" + std::to_string(i) + ".cpp");
  // The body as text: made as JSON values, the largest would take the test longer than the
  // server.
  const auto body = [&](std::size_t with_lines, const json& each) {
    const std::string text = json(each).dump();
    std::string out = R"({"files":)" + json(files).dump() + R"(,"lines":{)";
    for (std::size_t i = 0; i < with_lines; ++i) {
      out += (i == 0 ? "" : ",") + json(files[i]).dump() + ":" + text;
    }
    return out + R"(},"pathForm":"raw"})";
  };
  const auto over = server.call("POST", "/report", body(2001, entry(kBase, ranges({{1, 2}}))), bo);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.json()["error"], "a report may carry changed lines for at most 2000 paths");

  json with_result = entry(kLongBase, longest);
  with_result["result"] = kLongBase;
  const std::string largest = body(2000, with_result);
  EXPECT_GT(largest.size(), std::size_t{9} * 1000 * 1000);
  const auto most = server.call("POST", "/report", largest, bo);
  ASSERT_EQ(most.status, 200u) << most.body;
  ASSERT_EQ(send(server, p.token, {files[0], files[1999], files[2000]}, nullptr).status, 200u);
  const json peer = radar(server, p.token)["peers"][0];
  EXPECT_EQ(peer["files"], json({files[0], files[1999], files[2000]}));
  EXPECT_EQ(peer["lines"], json({{files[0], with_result}, {files[1999], with_result}}));

  // One entry of a million ranges is refused from the scan, before anything is built.
  std::string hostile = R"({"files":["a.c"],"lines":{"a.c":{"base":")" + kBase + R"(","ranges":[)";
  for (int i = 0; i < 1'300'000; ++i) hostile += i == 0 ? "[0,0]" : ",[0,0]";
  hostile += "]}}}";
  const auto refused = server.call("POST", "/report", hostile, bo);
  EXPECT_EQ(refused.status, 413u);
  EXPECT_NE(refused.json().value("error", "").find("at most 2000 of them"), std::string::npos)
      << refused.body;
  EXPECT_EQ(radar(server, p.token)["peers"][0]["lines"].size(), 2u) << "the last report stands";
}

// The lines count in the bytes a reply's paths may take: a path whose lines no longer fit is
// still listed, without them.
TEST(BoardLinesInput, APathWhoseLinesDoNotFitIsListedWithoutThem) {
  TempDir dir;
  board::BoardOptions options = generous_limits();
  options.max_listed_bytes = 1000;
  BoardServer server(dir / "data", options);
  const Project p = make_project(server);
  const std::string bo = join(server, p.code, "bo");
  json wide = json::array();
  for (int i = 0; i < 30; ++i) wide.push_back(json::array({1000000 + i, 1000000 + i}));
  // About 600 bytes each: a.c's fit, b.c's would not, c.c's small ones still do.
  const json small = entry(kBase, ranges({{1, 2}}));
  ASSERT_EQ(send(server, bo, {"a.c", "b.c", "c.c"},
                 {{"a.c", entry(kBase, wide)}, {"b.c", entry(kBase, wide)}, {"c.c", small}})
                .status,
            200u);
  ASSERT_EQ(send(server, p.token, {"a.c", "b.c", "c.c"}, nullptr).status, 200u);
  const auto reply = server.get("/radar", p.token);
  const json peer = reply.json()["peers"][0];
  EXPECT_EQ(peer["files"], json({"a.c", "b.c", "c.c"}));
  EXPECT_EQ(peer["more"], 0);
  EXPECT_EQ(peer["lines"], json({{"a.c", entry(kBase, wide)}, {"c.c", small}}));
  EXPECT_LT(reply.body.size(), 1000u + 400);

  const std::string view = server.post("/viewtoken", "", p.token).json()["token"];
  const auto board = server.get("/board", view);
  EXPECT_LT(board.body.size(), 1000u + 600);
  const json members = board.json()["members"];
  EXPECT_EQ(members[1]["files"], json({"a.c", "b.c", "c.c"}));
  EXPECT_EQ(members[1]["lines"].size(), 2u);
}

}  // namespace
}  // namespace kelvane::testing

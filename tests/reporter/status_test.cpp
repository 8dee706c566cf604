// The status light, its tray texts and images, what the desktop is shown of it and the order
// of publishing.
#include "reporter/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/log.h"
#include "recording_desktop.h"
#include "reporter/tray_images.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::RecordingDesktop;

// One row for compute_status. The peers are kept as JSON text so that a row can hold a value of
// the wrong shape, such as an object or a bare string, as easily as a proper list.
struct StatusCase {
  const char* name;
  std::vector<std::string> mine;
  const char* peers;  // JSON text; nullptr: absent
  StatusLight expected;
};

// The count changes meaning with the light. Red counts the entries in peers' file lists that equal
// one of my paths, so a.txt listed by two peers gives 2, and listed twice by one peer also gives
// 2. Yellow counts the peers themselves, with or without usable files, so three entries that are
// not even objects still give 3. Anything but a non-empty array gives green and 0.
TEST(ComputeStatus, Table) {
  const std::vector<StatusCase> cases = {
      {"absent", {"a.txt"}, nullptr, {Light::green, 0}},
      {"null", {"a.txt"}, "null", {Light::green, 0}},
      {"object", {"a.txt"}, R"({"files":["a.txt"]})", {Light::green, 0}},
      {"empty array", {"a.txt"}, "[]", {Light::green, 0}},
      {"string", {"a.txt"}, R"("a.txt")", {Light::green, 0}},
      {"two peers, nothing of mine",
       {},
       R"([{"files":["a.txt"]},{"files":[]}])",
       {Light::yellow, 2}},
      {"overlap counted per entry",
       {"a.txt"},
       R"([{"files":["a.txt","b.txt"]},{"files":["a.txt"]}])",
       {Light::red, 2}},
      {"case matters", {"a.txt"}, R"([{"files":["A.txt"]}])", {Light::yellow, 1}},
      {"no files member or numbers",
       {"a.txt"},
       R"([{"user":"x"},{"files":[1,2]}])",
       {Light::yellow, 2}},
      {"files not an array", {"a.txt"}, R"([{"files":"a.txt"}])", {Light::yellow, 1}},
      {"peer not an object", {"a.txt"}, R"(["a.txt", 3, null])", {Light::yellow, 3}},
      {"duplicate peer entry counts twice",
       {"a.txt"},
       R"([{"files":["a.txt","a.txt"]}])",
       {Light::red, 2}},
      {"my duplicate counts once", {"a.txt", "a.txt"}, R"([{"files":["a.txt"]}])", {Light::red, 1}},
      {"byte for byte, no trimming",
       {"a.txt"},
       R"([{"files":["a.txt ","./a.txt"]}])",
       {Light::yellow, 1}},
      {"non-ASCII paths",
       {"d\u00e9j\u00e0.txt"},
       R"([{"files":["d\u00e9j\u00e0.txt"]}])",
       {Light::red, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer must not reach json::parse. A default-made json is the JSON null, so the
    // "absent" and "null" rows hand over the same value.
    const json peers = c.peers == nullptr ? json() : json::parse(c.peers);
    EXPECT_EQ(compute_status(c.mine, peers), c.expected);
  }
}

struct TooltipCase {
  Light light;
  std::uint32_t count;
  std::uint64_t active;
  // The project's size including the reader, so the text shows one less: 3 members with 1 active
  // reads "1/2".
  std::optional<std::uint64_t> members;
  const char* expected;
};

// The rows fix which condition wins. Offline beats everything, even a known member count; then an
// unknown count gives the bare name; then 0 or 1 members gives the invitation, whatever the light;
// only from 2 members on does the light choose the text. The last row takes the largest 64-bit
// count, where the subtraction must stay unsigned to give 18446744073709551614.
TEST(TooltipFor, Table) {
  const std::vector<TooltipCase> cases = {
      {Light::offline, 0, 0, std::nullopt, "kelvane \u00B7 can't reach the server"},
      {Light::offline, 0, 3, 5, "kelvane \u00B7 can't reach the server"},
      {Light::red, 2, 1, std::nullopt, "kelvane"},
      {Light::yellow, 2, 2, std::nullopt, "kelvane"},
      {Light::green, 0, 0, std::nullopt, "kelvane"},
      {Light::green, 0, 0, 0,
       "kelvane \u00B7 just you here - invite a teammate to start comparing"},
      {Light::yellow, 1, 1, 1,
       "kelvane \u00B7 just you here - invite a teammate to start comparing"},
      {Light::red, 3, 2, 1, "kelvane \u00B7 just you here - invite a teammate to start comparing"},
      {Light::red, 2, 1, 3,
       "kelvane \u00B7 \U0001F534 kelvane \u2014 don't touch \u00B7 2 file(s) \u00B7 1/2 "
       "teammate(s) active"},
      {Light::yellow, 2, 2, 4,
       "kelvane \u00B7 \U0001F7E1 kelvane nearby \u00B7 2/3 teammate(s) active"},
      {Light::green, 0, 0, 2, "kelvane \u00B7 \U0001F7E2 dry \u00B7 0/1 teammate(s) active"},
      {Light::yellow, 7, 7, 18446744073709551615ull,
       "kelvane \u00B7 \U0001F7E1 kelvane nearby \u00B7 7/18446744073709551614 teammate(s) active"},
  };
  for (const auto& c : cases) {
    // The rows have no name of their own, so the light and the member count, a pair no two rows
    // share, tell which one failed.
    SCOPED_TRACE(std::string(light_name(c.light)) + " members " +
                 (c.members ? std::to_string(*c.members) : "none"));
    EXPECT_EQ(tooltip_for(c.light, c.count, c.active, c.members), c.expected);
  }
  // Teammates whose kelvane stopped are not counted active.
  EXPECT_EQ(tooltip_for(Light::red, 1, 1, 2, 1),
            "kelvane \u00B7 \U0001F534 kelvane \u2014 don't touch \u00B7 1 file(s) \u00B7 0 "
            "active, 1 away");
  // The fifth argument is how many of the active ones are away. It is taken off the active count,
  // 2 - 1 = 1, and the "1/2 teammate(s)" form gives way to "1 active, 1 away".
  EXPECT_EQ(tooltip_for(Light::yellow, 2, 2, 3, 1),
            "kelvane \u00B7 \U0001F7E1 kelvane nearby \u00B7 1 active, 1 away");
  // Only a real boolean true counts. Of these five entries the false, the missing member, the bare
  // string and the number 1 are passed over, and none of them raises an error.
  EXPECT_EQ(away_teammates(json::parse(R"([{"away":true},{"away":false},{},"x",{"away":1}])")), 1u);
}

TEST(TooltipFor, SeparatorsAreTheExactCharacters) {
  // Two members is the smallest project that gets past the invitation text. The prefix compared
  // below is 11 bytes: 7 letters, a space, the two bytes of the dot and a space.
  const std::string red = tooltip_for(Light::red, 1, 1, 2);
  // " · " is space, U+00B7 (C2 B7), space; the dash is U+2014 (E2 80 94); U+1F534.
  EXPECT_EQ(red.substr(0, 11), "kelvane \xC2\xB7 ");
  EXPECT_NE(red.find("\xF0\x9F\x94\xB4 kelvane \xE2\x80\x94 don't touch"), std::string::npos);
  EXPECT_NE(tooltip_for(Light::yellow, 1, 1, 2).find("\xF0\x9F\x9F\xA1"), std::string::npos);
  EXPECT_NE(tooltip_for(Light::green, 0, 0, 2).find("\xF0\x9F\x9F\xA2"), std::string::npos);
}

// What decides is how the parser stores the number, not its value: 2.0 and 1e3 are whole numbers
// but are parsed as floating point, so they are refused. The largest unsigned 64-bit value still
// passes. No value is not the same as 0: tooltip_for answers the first with the bare name and the
// second with the invitation.
TEST(MemberCount, OnlyNonNegativeIntegersCount) {
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
      {R"({"memberCount":4})", 4},
      {R"({"memberCount":0})", 0},
      {R"({"memberCount":2.0})", std::nullopt},
      {R"({"memberCount":2.5})", std::nullopt},
      {R"({"memberCount":-1})", std::nullopt},
      {R"({"memberCount":"3"})", std::nullopt},
      {R"({"memberCount":null})", std::nullopt},
      {R"({"memberCount":true})", std::nullopt},
      {R"({"memberCount":18446744073709551615})", 18446744073709551615ull},
      {R"({"memberCount":1e3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([4])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(member_count_of(json::parse(text)), expected);
  }
}

// A refused token is told apart by the board's words: only a 401 saying the user was
// removed reads "removed from REPO"; any other refusal is a plain sign-out. Either way the
// light is grey and the first menu line says the same as the tooltip.
TEST(RadarView, ARefusalSaysWhetherTheUserWasRemovedAndFromWhich) {
  const std::string signed_out =
      "kelvane \u00B7 signed out of this project - open Settings to join again";
  // Takes the name as it should be shown, not as it was passed in, so that a row can state the
  // cleaned form.
  const auto removed_from = [](const std::string& shown) {
    return "kelvane \u00B7 removed from " + shown + " - open Settings to join again";
  };
  struct Case {
    const char* name;
    BoardReply reply;
    std::string repo;
    std::string tooltip;
    // Expected fourth field of the status. The third one is true for every row, since each of
    // these replies is a refusal.
    bool removed;
  };
  const std::string removed_body = R"({"error":"removed from this project"})";
  // The name goes into one line of the tray, so the third row expects the line feed as a space,
  // U+202E (which reverses the text direction) gone, and the rest cut: 9 characters of "evil name"
  // and 70 x make 79, and the ellipsis makes 80. The error text must match as a whole, in the
  // "error" field, with a 401; missing any one of these gives the plain sign-out.
  const Case cases[] = {
      {"removed",
       {401, removed_body},
       "github.com/acme/rocket",
       removed_from("github.com/acme/rocket"),
       true},
      {"removed, repository unknown", {401, removed_body}, "", removed_from("this project"), true},
      {"removed, a repository name that is no one line",
       {401, removed_body},
       "evil\nname\u202E" + std::string(100, 'x'),
       removed_from("evil name" + std::string(70, 'x') + "\u2026"),
       true},
      {"unknown token", {401, R"({"error":"unknown token"})"}, "r", signed_out, false},
      {"401 without a body", {401, ""}, "r", signed_out, false},
      {"the words in another field",
       {401, R"({"message":"removed from this project"})"},
       "r",
       signed_out,
       false},
      {"the words with a 403", {403, removed_body}, "r", signed_out, false},
      {"the words in a longer text",
       {401, R"({"error":"removed from this project, sorry"})"},
       "r",
       signed_out,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RadarView view = radar_view(c.reply, {"a.txt"}, "http://board", c.repo);
    EXPECT_EQ(view.status, (StatusLight{Light::offline, 0, true, c.removed}));
    EXPECT_EQ(view.tooltip, c.tooltip);
    // The menu gets exactly one line, while the overlap lines stay empty, so a refusal never
    // appears as a list of files.
    EXPECT_EQ(view.details.menu_lines, std::vector<std::string>{c.tooltip});
    EXPECT_TRUE(view.details.lines.empty());
  }
  // The words alone, in a reply that is no refusal, change nothing.
  const RadarView ok = radar_view(
      BoardReply{200, R"({"peers":[],"error":"removed from this project"})"}, {}, "u", "r");
  EXPECT_EQ(ok.status, (StatusLight{Light::green, 0}));
  EXPECT_TRUE(ok.details.menu_lines.empty());
}

// Only a board answer's string "version" of bounded length lets a radar question be held.
TEST(RadarView, VersionOnlyFromABoardAnswer) {
  // One character over the limit. The rows use it whole, which must be dropped, and without its
  // first character, which is exactly the limit and must be kept.
  const std::string long_version(kMaxRadarVersion + 1, 'v');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"peers":[],"version":"v42"})", "v42"},
      {R"({"peers":[],"version":""})", ""},
      {R"({"peers":[],"version":42})", ""},
      {R"({"peers":[],"version":null})", ""},
      {R"({"peers":[]})", ""},
      {R"({"version":"v42"})", ""},  // not a board's answer
      {R"({"peers":[],"version":")" + long_version.substr(1) + R"("})", long_version.substr(1)},
      {R"({"peers":[],"version":")" + long_version + R"("})", ""},
  };
  for (const auto& [body, version] : cases) {
    // Cut short so that a failure does not print the whole overlong version.
    SCOPED_TRACE(body.substr(0, 60));
    EXPECT_EQ(radar_view(BoardReply{200, body}, {}, "u").version, version);
  }
  // The body is a complete board answer, so it is the 401 alone that makes the version empty.
  EXPECT_EQ(radar_view(BoardReply{401, R"({"peers":[],"version":"v1"})"}, {}, "u").version, "");
}

// A teammate's committed paths leave the overlap once their commit is merged here; their
// other paths, other teammates' and commits not merged stay.
TEST(RadarView, MergedCommitsLeaveTheOverlap) {
  const std::string merged_head(40, 'a');
  const std::string other_head(40, 'b');
  // An empty head leaves the key out altogether, which is how a reply without a head looks; it
  // does not send an empty string.
  const auto peer = [](const std::string& user, const json& files, const json& committed,
                       const std::string& head) {
    json p = {{"user", user}, {"files", files}, {"committed", committed}};
    if (!head.empty()) p["head"] = head;
    return p;
  };
  struct Case {
    json peers;
    Light light;
    std::uint32_t count;
  };
  // My paths are a.txt and b.txt in every row. In the second row the peer's list loses a.txt and
  // keeps b.txt, so one overlap is left: red, 1. In the last row neither peer loses anything,
  // because one "committed" is a string and the other "head" is a number, so a.txt and b.txt both
  // count: red, 2.
  const Case cases[] = {
      // Only merged committed work: nothing overlaps, the teammate still counts as busy.
      {json::array({peer("bo", {"a.txt", "b.txt"}, {"a.txt", "b.txt"}, merged_head)}),
       Light::yellow, 1},
      // The part still in the working copy stays.
      {json::array({peer("bo", {"a.txt", "b.txt"}, {"a.txt"}, merged_head)}), Light::red, 1},
      // Not merged, or no head told (an older board): all stays.
      {json::array({peer("bo", {"a.txt"}, {"a.txt"}, other_head)}), Light::red, 1},
      {json::array({peer("bo", {"a.txt"}, {"a.txt"}, "")}), Light::red, 1},
      // Another teammate's same path is theirs.
      {json::array({peer("bo", {"a.txt"}, {"a.txt"}, merged_head),
                    peer("cy", {"a.txt"}, json::array(), "")}),
       Light::red, 1},
      // A malformed head or list changes nothing.
      {json::array(
           {json{{"user", "bo"},
                 {"files", {"a.txt"}},
                 {"committed", "a.txt"},
                 {"head", merged_head}},
            json{{"user", "cy"}, {"files", {"b.txt"}}, {"committed", {"b.txt"}}, {"head", 7}}}),
       Light::red, 2},
  };
  // Gathers the questions of all rows, as it is not emptied between them; the count after the loop
  // relies on that.
  std::vector<std::string> asked;
  // Stands in for the repository: of all commits only merged_head counts as merged here.
  const MergedCheck merged = [&](const std::string& commit) {
    asked.push_back(commit);
    return commit == merged_head;
  };
  for (const auto& c : cases) {
    const json reply = {{"peers", c.peers}, {"memberCount", 3}, {"ownPaths", 2}};
    const RadarView view = radar_view(BoardReply{200, reply.dump()}, {"a.txt", "b.txt"},
                                      "https://board", "r", {}, merged);
    EXPECT_EQ(view.status, (StatusLight{c.light, c.count})) << c.peers;
    EXPECT_EQ(view.own_paths, 2u);
  }
  // The other head stands in just one row, with one peer, so one question is expected over the
  // whole loop. Another row using that head would change this number.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(40, 'b')), 1)
      << "only heads with committed paths are asked about";

  // Lines of a merged path go with it.
  json lines_peer = peer("bo", {"a.txt"}, {"a.txt"}, merged_head);
  // In nlohmann's brace lists, pairs that start with a string become an object, while {{1, 2}}
  // becomes an array holding the array [1, 2]. The result is one file with a base commit and a
  // single range.
  lines_peer["lines"] = {{"a.txt", {{"base", std::string(40, 'c')}, {"ranges", {{1, 2}}}}}};
  json peers = json::array({lines_peer});
  // Edits the array in place.
  drop_merged_work(peers, merged);
  // The members are emptied, not removed, and the peer itself stays, which is why the first row
  // above is still yellow with 1. A removed member would fail here too, as indexing a missing key
  // gives null, which is not equal to an empty array or object.
  EXPECT_EQ(peers[0]["files"], json::array());
  EXPECT_EQ(peers[0]["lines"], json::object());
  EXPECT_EQ(peers[0]["committed"], json::array());
}

// The object row matters because its size() would be 1: the type has to be checked before the
// length is taken.
TEST(ActiveTeammates, LengthOfAnArrayElseZero) {
  EXPECT_EQ(active_teammates(json::parse("[1,2,3]")), 3u);
  EXPECT_EQ(active_teammates(json::parse(R"({"a":1})")), 0u);
  EXPECT_EQ(active_teammates(json()), 0u);
}

// The title starts with a space, which is part of the expected text. For green the count is
// ignored even when it is not 0.
TEST(TrayTitle, CountOnlyForRedAndYellow) {
  EXPECT_EQ(tray_title_for({Light::red, 3}), " 3");
  EXPECT_EQ(tray_title_for({Light::yellow, 2}), " 2");
  EXPECT_EQ(tray_title_for({Light::green, 0}), "");
  EXPECT_EQ(tray_title_for({Light::offline, 0}), "");
  EXPECT_EQ(tray_title_for({Light::green, 5}), "");
}

// ---- images ----

struct Rgba {
  // Ints instead of bytes, so that a failed comparison prints numbers and not characters.
  int r, g, b, a;
};

// Pixels lie row by row, four bytes each. With 44 pixels to a row, (22, 27) starts at byte (27 *
// 44 + 22) * 4 = 4840. There is no range check, so callers must keep both coordinates between 0
// and kTrayImageSize - 1.
Rgba pixel(std::span<const std::uint8_t, kTrayImageBytes> image, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * kTrayImageSize + x) * 4;
  return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

TEST(TrayImages, SizeCornersAndBodyColour) {
  struct Case {
    const char* name;
    std::span<const std::uint8_t, kTrayImageBytes> image;
    Rgba body;
  };
  const std::vector<Case> cases = {
      {"green", tray_image_green(), {52, 141, 80, 255}},
      {"yellow", tray_image_yellow(), {198, 146, 46, 255}},
      {"red", tray_image_red(), {205, 68, 50, 255}},
      {"grey", tray_image_grey(), {130, 137, 150, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 44 * 44 pixels of 4 bytes. Written as a number so that a changed constant shows up here.
    EXPECT_EQ(c.image.size(), 7744u);
    const int last = static_cast<int>(kTrayImageSize) - 1;
    for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}}) {
      EXPECT_EQ(pixel(c.image, x, y).a, 0) << x << "," << y;
    }
    // The centre of the drop's round part is opaque and has the body colour.
    for (auto [x, y] : {std::pair{22, 27}, {21, 26}, {22, 22}}) {
      const Rgba p = pixel(c.image, x, y);
      EXPECT_EQ(p.a, 255) << x << "," << y;
      EXPECT_NEAR(p.r, c.body.r, 12) << x << "," << y;
      EXPECT_NEAR(p.g, c.body.g, 12) << x << "," << y;
      EXPECT_NEAR(p.b, c.body.b, 12) << x << "," << y;
    }
    // A drop: point at the top, widest in the lower half, about 30 x 40 opaque pixels.
    int top = -1, bottom = -1, left = 99, right = -1;
    // Finds the box around the shape. Rows are visited from the top, so the first hit sets top and
    // the last one leaves bottom. left starts at 99, beyond the last column, 43, so the first hit
    // replaces it.
    for (int y = 0; y <= last; ++y) {
      for (int x = 0; x <= last; ++x) {
        // Edge pixels are partly transparent; those at least half opaque belong to the shape.
        // row_width below uses the same limit, so both measure the same outline.
        if (pixel(c.image, x, y).a < 128) continue;
        if (top < 0) top = y;
        bottom = y;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    // Both end rows belong to the shape, hence the + 1; heights from 38 to 42 pass.
    EXPECT_NEAR(bottom - top + 1, 40, 2);
    EXPECT_NEAR(right - left + 1, 30, 2);
    auto row_width = [&](int y) {
      int width = 0;
      for (int x = 0; x <= last; ++x) width += pixel(c.image, x, y).a >= 128 ? 1 : 0;
      return width;
    };
    // Only a strictly wider row replaces the current one, so among equally wide rows the uppermost
    // is kept, and even that one must lie below the middle.
    int widest_row = top;
    for (int y = top; y <= bottom; ++y)
      widest_row = row_width(y) > row_width(widest_row) ? y : widest_row;
    // The point: two rows below the top the shape is still at most 6 pixels wide, against about 30
    // at its widest.
    EXPECT_LE(row_width(top + 2), 6);
    EXPECT_GT(widest_row, (top + bottom) / 2);
    // The edge is anti-aliased: some pixels are neither clear nor opaque.
    int partial = 0;
    // Starts at the fourth byte and steps by four, so it reads the alpha values alone.
    for (std::size_t i = 3; i < kTrayImageBytes; i += 4) {
      partial += (c.image[i] > 0 && c.image[i] < 255) ? 1 : 0;
    }
    EXPECT_GT(partial, 20);
  }
}

// Compares addresses, not bytes, so each image function must return the same storage on every
// call.
TEST(TrayImages, ChosenByLight) {
  EXPECT_EQ(tray_image_for(Light::offline).data(), tray_image_grey().data());
  EXPECT_EQ(tray_image_for(Light::red).data(), tray_image_red().data());
  EXPECT_EQ(tray_image_for(Light::yellow).data(), tray_image_yellow().data());
  EXPECT_EQ(tray_image_for(Light::green).data(), tray_image_green().data());
}

// ---- publishing ----

TEST(StatusViewFor, WhatEachLightShows) {
  StatusDetails overlap;
  overlap.lines = {"a.txt \u2014 Marno (main)", "b.txt \u2014 Ada"};
  overlap.menu_lines = overlap.lines;
  // Has a menu line but no overlap lines, so the row using it can show that the menu text does not
  // leak into the tooltip body.
  StatusDetails refused;
  refused.menu_lines = {std::string(kSignedOutTooltip)};
  struct Case {
    const char* name;
    StatusLight status;
    std::string tooltip;
    StatusDetails details;
    const std::uint8_t* image;
    std::uint32_t badge;
    std::string title, reason, body;
  };
  const std::vector<Case> cases = {
      {"red",
       {Light::red, 3},
       "tip",
       overlap,
       tray_image_red().data(),
       3,
       " 3",
       "",
       "a.txt \u2014 Marno (main)\nb.txt \u2014 Ada"},
      {"yellow", {Light::yellow, 2}, "tip", {}, tray_image_yellow().data(), 2, " 2", "", ""},
      {"green", {Light::green, 0}, "tip", {}, tray_image_green().data(), 0, "", "", ""},
      {"unreachable",
       {Light::offline, 0},
       std::string(kUnreachableTooltip),
       {},
       tray_image_grey().data(),
       0,
       "",
       "can't reach the server",
       ""},
      {"signed out",
       {Light::offline, 0, true},
       std::string(kSignedOutTooltip),
       refused,
       tray_image_grey().data(),
       0,
       "",
       "signed out of this project - open Settings to join again",
       ""},
      {"grey without the product's name",
       {Light::offline, 0},
       "other",
       {},
       tray_image_grey().data(),
       0,
       "",
       "other",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusView view = status_view_for(c.status, c.tooltip, c.details);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.tray_image.data(), c.image);
    EXPECT_EQ(view.tray_image.size(), kTrayImageBytes);
    EXPECT_EQ(view.tray_image_width, kTrayImageSize);
    EXPECT_EQ(view.tray_image_height, kTrayImageSize);
    EXPECT_EQ(view.badge, c.badge);
    EXPECT_EQ(view.title, c.title);
    EXPECT_EQ(view.tooltip, c.tooltip);
    EXPECT_EQ(view.reason, c.reason);
    EXPECT_EQ(view.tooltip_body, c.body);
    EXPECT_EQ(view.menu_lines, c.details.menu_lines);
  }
}

// The pages read this text: the keys, their order and their presence must not drift.
TEST(StatusEventPayload, TheTextThePagesRead) {
  struct Case {
    StatusLight status;
    std::string reason;
    std::string payload;
  };
  // Count and light are always there; signed_out, removed and reason appear only when they apply,
  // in that order. A reason left on a red light is not sent. The largest 32-bit count must not
  // turn negative, and quotes in a reason must be escaped, or the text would no longer be valid
  // JSON.
  const std::vector<Case> cases = {
      {{Light::red, 3}, "", R"({"count":3,"light":"red"})"},
      {{Light::green, 0}, "", R"({"count":0,"light":"green"})"},
      {{Light::yellow, 4294967295u}, "", R"({"count":4294967295,"light":"yellow"})"},
      {{Light::red, 1}, "stale", R"({"count":1,"light":"red"})"},
      {{Light::offline, 0}, "", R"({"count":0,"light":"offline"})"},
      {{Light::offline, 0},
       "can't \"reach\"",
       R"({"count":0,"light":"offline","reason":"can't \"reach\""})"},
      {{Light::offline, 0, true, true},
       "removed from proj",
       R"({"count":0,"light":"offline","signed_out":true,"removed":true,)"
       R"("reason":"removed from proj"})"},
  };
  for (const Case& c : cases) {
    StatusView view;
    view.status = c.status;
    view.reason = c.reason;
    // Title and tooltip are set to show that neither finds its way into the payload.
    view.title = "ignored";
    view.tooltip = "ignored";
    EXPECT_EQ(status_event_payload(view), c.payload);
  }
}

TEST(PublishStatus, StoresTheStatusThenShowsItInOneCall) {
  AppState state{""};  // no settings file: nothing here saves settings
  RecordingDesktop desktop;
  // A page that asks for the status once the event arrives gets the one it was sent.
  std::vector<std::pair<StatusLight, std::string>> stored_when_shown;
  // Runs while the desktop is being shown the view. If the status were stored only afterwards,
  // this would record the previous one and the comparison at the end would fail.
  desktop.on_show = [&](const StatusView&) {
    stored_when_shown.push_back(state.copy_status_and_reason());
  };
  const std::string tip = tooltip_for(Light::red, 3, 2, 4);
  publish_status(state, desktop, {Light::red, 3}, tip);
  // The tray comes first and the event for the pages last. "title  3" has two spaces: one from the
  // recorder's format, one from the title itself.
  const std::vector<std::string> expected = {
      "image red",
      "title  3",
      "tooltip " + tip,
      R"(event status {"count":3,"light":"red"})",
  };
  EXPECT_EQ(desktop.calls(), expected);
  ASSERT_EQ(desktop.views().size(), 1u);
  EXPECT_EQ(state.copy_status(), (StatusLight{Light::red, 3}));

  // Empties the recorded calls but not the views, so the second publish brings the number of views
  // to 2.
  desktop.clear();
  publish_status(state, desktop, {Light::offline, 0},
                 tooltip_for(Light::offline, 0, 0, std::nullopt));
  EXPECT_EQ(desktop.last_call_starting("image "), "grey");
  EXPECT_EQ(desktop.last_call_starting("title "), "");
  EXPECT_EQ(desktop.views().size(), 2u);
  const std::vector<std::pair<StatusLight, std::string>> stored = {
      {{Light::red, 3}, ""}, {{Light::offline, 0}, "can't reach the server"}};
  EXPECT_EQ(stored_when_shown, stored);
  EXPECT_EQ(desktop.views().back().reason, "can't reach the server");
}

TEST(PublishStatus, BadgeForRedAndYellowAndDetailsOnlyWithATrayIcon) {
  AppState state{""};  // no settings file: nothing here saves settings
  RecordingDesktop desktop;
  StatusDetails details;
  details.lines = {"a.txt \u2014 Marno (main)", "b.txt \u2014 Ada"};
  details.menu_lines = details.lines;
  // Four publishes on one desktop. The last three pass no details, yet each must still send an
  // empty set, or the overlap text of the red light would stay on the tray.
  publish_status(state, desktop, {Light::red, 3}, "tip", details);
  publish_status(state, desktop, {Light::yellow, 2}, "tip");
  publish_status(state, desktop, {Light::green, 0}, "tip");
  publish_status(state, desktop, {Light::offline, 0}, "tip");
  // The recorder writes the tooltip body first, then each menu line after a "|". The badge falls
  // back to 0 for green and grey, so an old number does not remain.
  const std::vector<std::string> expected = {
      "badge 3",
      std::string("details a.txt \u2014 Marno (main)\nb.txt \u2014 Ada") +
          "|a.txt \u2014 Marno (main)|b.txt \u2014 Ada",
      "badge 2",
      "details ",
      "badge 0",
      "details ",
      "badge 0",
      "details ",
  };
  EXPECT_EQ(desktop.extras(), expected);

  RecordingDesktop no_tray;
  no_tray.tray_present = false;
  publish_status(state, no_tray, {Light::red, 3}, "tip", details);
  EXPECT_TRUE(no_tray.extras().empty());
}

TEST(PublishStatus, MissingTrayOrFailingShellStillUpdatesSlotAndPages) {
  // A desktop can fail in two ways, by reporting failure or by throwing, and publish_status must
  // survive both. tray_setters is how many of image, title and tooltip were attempted: all three
  // even when the call fails, none without an icon.
  struct Case {
    const char* name;
    bool present, fail, raise;
    std::size_t tray_setters;
  };
  for (const Case& c :
       {Case{"no tray icon", false, false, false, 0}, Case{"the call fails", true, true, false, 3},
        Case{"the call throws", true, false, true, 3}}) {
    SCOPED_TRACE(c.name);
    AppState state{""};  // no settings file: nothing here saves settings
    RecordingDesktop desktop;
    desktop.tray_present = c.present;
    desktop.show_fails = c.fail;
    desktop.show_throws = c.raise;
    publish_status(state, desktop, {Light::yellow, 2}, "tip");
    std::size_t setters = 0;
    for (const auto& call : desktop.calls()) {
      // rfind with position 0 looks only at the start of the text, so it is a prefix test. Events
      // are not counted here.
      if (call.rfind("image", 0) == 0 || call.rfind("title", 0) == 0 ||
          call.rfind("tooltip", 0) == 0) {
        ++setters;
      }
    }
    EXPECT_EQ(setters, c.tray_setters);
    EXPECT_EQ(desktop.views().size(), 1u);
    EXPECT_EQ(state.copy_status(), (StatusLight{Light::yellow, 2}));
    // The event arrives once in every case, so the pages learn the status even when the tray does
    // not.
    EXPECT_EQ(desktop.events(), std::vector<std::string>{R"({"count":2,"light":"yellow"})"});
  }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// A desktop that cannot show the status leaves one line in the log when it starts failing
// and one when it shows again, however many cycles fail in between.
TEST(PublishStatus, AFailingDesktopIsLoggedOnceAndItsReturnOnce) {
  testing::TempDir dir;
  AppState state{""};
  RecordingDesktop desktop;
  // The state and desktop are new, but the test before this one ended with a throwing desktop.
  // Publishing once before the log file is set up keeps a line about that earlier failure out of
  // the lines counted below.
  publish_status(state, desktop, {Light::green, 0}, "tip");  // whatever came before: shown
  configure_log({dir / "kelvane.log", false});
  desktop.show_fails = true;
  for (int i = 0; i < 3; ++i) publish_status(state, desktop, {Light::green, 0}, "tip");
  desktop.show_fails = false;
  // Going from reported failures to a throw is the same outage, so it must add no second line.
  desktop.show_throws = true;
  publish_status(state, desktop, {Light::green, 0}, "tip");
  desktop.show_throws = false;
  for (int i = 0; i < 2; ++i) publish_status(state, desktop, {Light::green, 0}, "tip");
  // Takes the log off the file before the file is read back.
  configure_log({});
  std::ifstream in(dir / "kelvane.log");
  std::vector<std::string> lines;
  // Drops everything up to the first blank, which differs from run to run, and keeps the message.
  // In a line without a blank, find gives npos, npos + 1 wraps to 0, and the whole line is kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(lines, (std::vector<std::string>{"status: the desktop could not show the status",
                                             "status: the desktop shows the status again"}));
}

}  // namespace
}  // namespace kelvane

// Who changes which path: the details read from a radar reply, their display texts, and
// when a notification is due.
#include "reporter/overlap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reporter/overlap_alerts.h"
#include "reporter/status.h"

namespace kelvane {
namespace {

using nlohmann::json;

// Shared by several tests. Ada lists README.md twice on purpose, to tell counts of entries from
// lists of distinct paths.
const json kTwoPeers = json::parse(R"([
  {"user":"Marno","branch":"main","files":["README.md","src/a.c","docs/x.md"]},
  {"user":"Ada","branch":"dev","files":["README.md","README.md","b.txt"]}
])");

// The result follows the order of the user's own list, not that of the teammates. The repeated
// "src/a.c" appears once, "zzz" is dropped because nobody else has it, and Ada is named once for
// README.md despite her duplicate.
TEST(Overlap, PathsInTheUsersOrderWithTheirTeammatesEachOnce) {
  const std::vector<std::string> mine = {"src/a.c", "b.txt", "README.md", "src/a.c", "zzz"};
  const auto got = overlapping_paths(mine, kTwoPeers);
  const std::vector<OverlapPath> want = {
      {"src/a.c", {{"Marno", "main"}}},
      {"b.txt", {{"Ada", "dev"}}},
      {"README.md", {{"Marno", "main"}, {"Ada", "dev"}}},
  };
  EXPECT_EQ(got, want);
  // The light counts entries (Ada's duplicate too); the details name each path once.
  EXPECT_EQ(compute_status(mine, kTwoPeers), (StatusLight{Light::red, 5}));
}

// A folder entry (untracked files folded into their folder) overlaps every path below it,
// whichever side folded.
TEST(Overlap, FolderEntriesOverlapThePathsBelowThem) {
  struct Case {
    const char* name;
    std::vector<std::string> mine;
    const char* peers;
    std::vector<std::string> overlapping;
    // The expected count of teammates' entries that overlap, which can differ from the number of
    // the user's paths: one "node_modules/" entry covers two of the user's files and still counts
    // 1. Zero stands for no overlap.
    std::uint32_t red;
  };
  // Only a trailing slash marks a folder, and the slash takes part in the comparison. So "build/"
  // covers build/b.o but not buildx/c, "node/" does not cover nodex/a, and a plain "node_modules"
  // does not match the folder of that name.
  const std::vector<Case> cases = {
      {"their folder holds my files",
       {"node_modules/x/y.js", "node_modules/z.js", "src/a.c"},
       R"([{"user":"Bo","files":["node_modules/"]}])",
       {"node_modules/x/y.js", "node_modules/z.js"},
       1},
      {"my folder holds their file",
       {"src/a.c", "build/"},
       R"([{"user":"Bo","files":["build/out/a.o","build/b.o","buildx/c"]}])",
       {"build/"},
       2},
      {"same folder both sides", {"gen/"}, R"([{"user":"Bo","files":["gen/"]}])", {"gen/"}, 1},
      {"no slash no folder",
       {"node_modules.txt", "node_modules"},
       R"([{"user":"Bo","files":["node_modules/"]}])",
       {},
       0},
      {"a folder is not its prefix", {"nodex/a"}, R"([{"user":"Bo","files":["node/"]}])", {}, 0},
      {"nested folders", {"a/b/"}, R"([{"user":"Bo","files":["a/"]}])", {"a/b/"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json peers = json::parse(c.peers);
    std::vector<std::string> got;
    for (const auto& o : overlapping_paths(c.mine, peers)) got.push_back(o.path);
    EXPECT_EQ(got, c.overlapping);
    const StatusLight light = compute_status(c.mine, peers);
    // Bo has changes in each case, so without an overlap the light is yellow rather than green.
    EXPECT_EQ(light.light, c.red > 0 ? Light::red : Light::yellow);
    if (c.red > 0) {
      EXPECT_EQ(light.count, c.red);
    }
  }
}

// The marks for committed and away are read for each teammate and change only the text. Neither
// takes a path out of the overlap or lowers the count.
TEST(Overlap, CommittedPathsAndAwayTeammatesAreMarked) {
  const json peers = json::parse(R"([
    {"user":"Bo","branch":"main","files":["README.md","a.c"],"committed":["README.md"]},
    {"user":"Cy","branch":"dev","files":["a.c"],"away":true,"seenAt":1700000000},
    {"user":"Di","files":["a.c"],"away":true}
  ])");
  const auto got = overlapping_paths({"README.md", "a.c"}, peers);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(overlap_line(got[0]), "README.md \u2014 Bo (main, committed)");
  ASSERT_EQ(got[1].teammates.size(), 3u);
  // "committed" applies per path: Bo lists README.md there but not a.c, so the same teammate is
  // marked on one path and not on the other.
  EXPECT_FALSE(got[1].teammates[0].committed);
  EXPECT_TRUE(got[1].teammates[1].away);
  EXPECT_EQ(got[1].teammates[1].seen_at, 1700000000);
  // The time of day when it was today, with the weekday when it was not.
  const std::int64_t seen = 1700000000;
  // Only the beginning and the length of the label are compared, since the hour and the day shown
  // depend on the time zone of the machine. Sixty seconds after the last sighting the label has a
  // time and no weekday.
  const std::string same_day = teammate_label(got[1].teammates[1], seen + 60);
  EXPECT_TRUE(same_day.starts_with("Cy (dev, away since ")) << same_day;
  EXPECT_EQ(same_day.size(), std::string("Cy (dev, away since 12:34)").size()) << same_day;
  // Three days later the label gains a weekday and a space, making it four characters longer than
  // the one for the same day.
  const std::string days_later = teammate_label(got[1].teammates[1], seen + 3 * 86400);
  EXPECT_EQ(days_later.size(), std::string("Cy (dev, away since Tue 12:34)").size()) << days_later;
  // Without a time of last sighting there is no "since", and without a branch the brackets hold
  // "away" alone.
  EXPECT_EQ(teammate_label(got[1].teammates[2]), "Di (away)");
  // Red like any other overlap.
  EXPECT_EQ(compute_status({"README.md", "a.c"}, peers), (StatusLight{Light::red, 4}));
}

// The reply comes from outside, so each level may have the wrong type: the list, a teammate, the
// files or a single entry. Such parts are passed over. The last case is well formed but differs in
// letter case, and paths are compared exactly.
TEST(Overlap, OddRepliesGiveNoOverlapAndNeverThrow) {
  const std::vector<std::string> mine = {"a.txt"};
  for (const char* peers :
       {"null", "{}", R"("a.txt")", "[]", R"(["a.txt", 3, null])", R"([{"files":"a.txt"}])",
        R"([{"files":[1, {"a.txt":1}]}])", R"([{"user":"x"}])", R"([{"files":["A.txt"]}])"}) {
    EXPECT_TRUE(overlapping_paths(mine, json::parse(peers)).empty()) << peers;
  }
  EXPECT_TRUE(overlapping_paths({}, kTwoPeers).empty());
}

TEST(Overlap, TeammatesWithoutNameOrBranchAndWithHostileTexts) {
  const json peers = json::parse(R"([
    {"files":["a"]},
    {"user":"  ","branch":"","files":["a"]},
    {"user":7,"branch":["x"],"files":["a"]},
    {"user":"Eve\nInjected: line","branch":"main\u0085\u001b[31m","files":["a"]},
    {"user":"Mal\u202Elanigiro\u202C","branch":"\u2067fix\u2069","files":["a"]}
  ])");
  const auto got = overlapping_paths({"a"}, peers);
  ASSERT_EQ(got.size(), 1u);
  // A name that is absent, blank or not a text becomes "someone", and such a branch becomes empty.
  // Each control character turns into one space, hence the two spaces before "[31m", while
  // characters that switch the writing direction vanish without a trace.
  const std::vector<Teammate> want = {{"someone", ""},
                                      {"someone", ""},
                                      {"someone", ""},
                                      {"Eve Injected: line", "main  [31m"},
                                      {"Mallanigiro", "fix"}};
  // The three nameless teammates stay three entries: equal labels from different teammates are not
  // merged.
  EXPECT_EQ(got[0].teammates, want);
  EXPECT_EQ(active_teammate_list(peers), want);
  // The user's own path is shown cleaned too.
  const OverlapPath path{"src/\u202Etxt.exe", {{"Ada", ""}}};
  EXPECT_EQ(overlap_line(path), "src/txt.exe \u2014 Ada");
}

TEST(Overlap, DisplayTextCutsLongTextsOnCharacterBoundaries) {
  // The limit counts characters, not bytes, and a text exactly as long as the limit stays whole.
  EXPECT_EQ(display_text("short", 5), "short");
  // The ellipsis takes one of the allowed places: with a limit of 5, four letters remain in front
  // of it.
  EXPECT_EQ(display_text("longer", 5), "long\u2026");
  EXPECT_EQ(display_text("Zo\u00EB\u00EB\u00EB", 4), "Zo\u00EB\u2026");
  // With a limit of 1 the ellipsis uses up the only place, so no part of the first symbol is left.
  EXPECT_EQ(display_text("\U0001F534\U0001F534", 1), "\u2026");
  // Control characters are replaced, not removed, and the space at the end is not trimmed: four
  // characters go in and four come out.
  EXPECT_EQ(display_text("a\tb\x7F", 10), "a b ");
  EXPECT_EQ(display_text("", 3), "");
  // A path of 10,000 characters stays one bounded line.
  const OverlapPath long_path{std::string(10'000, 'p'), {{"Marno", "main"}}};
  EXPECT_LT(overlap_line(long_path).size(), 200u);
}

// A teammate's changed lines against the user's, when both start from the same version of
// the file.
TEST(Lines, SameBaseComparesRangesOtherwiseTheFileCountsAsAWhole) {
  const FileLines mine{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                       {{40, 59}, {100, 100}},
                       "dddddddddddddddddddddddddddddddddddddddd"};
  struct Case {
    const char* name;
    const char* theirs;
    LineMatch want;
    // Looked at only when a clash is expected; the other cases leave it at its default.
    LineRange span = {};
  };
  // Ranges that merely touch count as a clash: [59,61] begins where {40, 59} ends. In "elsewhere"
  // there is a gap on every side, as 39 is below 40, 60 above 59 and 99 below 100. An equal result
  // wins over clashing ranges. Malformed details give unknown, not apart, so bad data cannot make
  // a conflict look unlikely.
  const std::vector<Case> cases = {
      {"overlapping",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[50,70]]})",
       LineMatch::clash,
       {50, 70}},
      {"touching",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[59,61]]})",
       LineMatch::clash,
       {59, 61}},
      {"insertion at an edge",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[100,100]]})",
       LineMatch::clash,
       {100, 100}},
      {"several clash",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1,3],[41,42],[99,101]]})",
       LineMatch::clash,
       {41, 101}},
      {"elsewhere",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1,39],[60,99]]})",
       LineMatch::apart},
      {"another base", R"({"base":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","ranges":[[50,70]]})",
       LineMatch::unknown},
      {"same change",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[50,70]],)"
       R"("result":"dddddddddddddddddddddddddddddddddddddddd"})",
       LineMatch::same},
      {"another result",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1,2]],)"
       R"("result":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"})",
       LineMatch::apart},
      {"a result that is no id",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1,2]],"result":"dd"})",
       LineMatch::unknown},
      {"a base that is no id", R"({"base":"aaaa","ranges":[[50,70]]})", LineMatch::unknown},
      {"no ranges", R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[]})",
       LineMatch::unknown},
      {"start past end",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[70,50]]})",
       LineMatch::unknown},
      {"negative", R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[-5,50]]})",
       LineMatch::unknown},
      {"fraction", R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1.5,50]]})",
       LineMatch::unknown},
      {"past 32 bits",
       R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1,99999999999]]})",
       LineMatch::unknown},
      {"not a pair", R"({"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1,2,3]]})",
       LineMatch::unknown},
      {"not an object", R"(["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])", LineMatch::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a span from an earlier clash cannot pass for this one's. It runs
    // from the first to the last clashing range of the teammate: of [1,3], [41,42] and [99,101]
    // the last two clash, giving {41, 101}.
    LineRange span{};
    EXPECT_EQ(match_lines(mine, json::parse(c.theirs), &span), c.want);
    if (c.want == LineMatch::clash) {
      EXPECT_EQ(span, c.span);
    }
  }
  json many = {{"base", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"ranges", json::array()}};
  // Counting up to and including the bound adds one range too many. The ranges are well formed and
  // in ascending order, so their number is what makes the answer unknown.
  for (std::uint32_t i = 0; i <= kMaxRangesPerFile; ++i) many["ranges"].push_back({i * 3, i * 3});
  EXPECT_EQ(match_lines(mine, many, nullptr), LineMatch::unknown) << "past the bound";
}

TEST(Lines, DetailsAndNoticesSayWhetherAConflictIsLikely) {
  // There are no lines for docs/x.md, and below Ada gives none for main.c and a base that is no id
  // for README.md. Those pairs must be shown without any statement about lines.
  const ChangedLines mine = {
      {"README.md", {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {{40, 59}}}},
      {"main.c", {"cccccccccccccccccccccccccccccccccccccccc", {{5, 6}}}}};
  const json peers = json::parse(R"([
    {"user":"Bo","branch":"","files":["README.md","main.c","docs/"],
     "lines":{"README.md":{"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[45,50]]},
              "main.c":{"base":"cccccccccccccccccccccccccccccccccccccccc","ranges":[[90,95]]}}},
    {"user":"Ada","branch":"dev","files":["README.md","main.c"],
     "lines":{"README.md":{"base":"old","ranges":[[45,50]]}}}
  ])");
  const std::vector<std::string> paths = {"README.md", "main.c", "docs/x.md"};
  const auto overlap = overlapping_paths(paths, peers, &mine);
  ASSERT_EQ(overlap.size(), 3U);
  // The range [45,50] is shown as 45–49 because its end is not part of it. Once a teammate carries
  // a remark about lines, teammates are separated by semicolons, since the remark itself starts
  // with a comma.
  EXPECT_EQ(overlap_line(overlap[0]),
            "README.md \u2014 Bo, lines 45\u201349 (conflict likely); Ada (dev)");
  EXPECT_EQ(overlap_line(overlap[1]), "main.c \u2014 Bo, other lines; Ada (dev)");
  EXPECT_EQ(overlap_line(overlap[2]), "docs/x.md \u2014 Bo") << "a folder entry has no lines";
  EXPECT_EQ(overlap_notice({&overlap[0]}),
            "Bo and Ada are also changing README.md (lines 45\u201349, conflict likely)");
  // The notice describes the first path it is given and only counts the others, so the order of
  // the pointers decides what the user reads: here main.c is named although the likely conflict is
  // in README.md.
  EXPECT_EQ(overlap_notice({&overlap[1], &overlap[0]}),
            "Bo and Ada are also changing main.c (other lines) and 1 more file");
  // Without the user's lines nothing is claimed.
  EXPECT_EQ(overlap_line(overlapping_paths(paths, peers)[1]), "main.c \u2014 Bo, Ada (dev)");
}

// The third argument pairs the user's lines with a switch. With the switch on, a shared file whose
// lines are known to be apart no longer turns the light red; with it off, lines do not affect the
// light.
TEST(Lines, RedForClashingLinesOnlyLeavesOtherLinesYellow) {
  const ChangedLines mine = {
      {"README.md", {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {{40, 59}}}}};
  const std::vector<std::string> paths = {"README.md"};
  const json apart = json::parse(R"([{"user":"Bo","files":["README.md"],
      "lines":{"README.md":{"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[1,2]]}}}])");
  const json clash = json::parse(R"([{"user":"Bo","files":["README.md"],
      "lines":{"README.md":{"base":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ranges":[[58,60]]}}}])");
  const json unknown = json::parse(R"([{"user":"Bo","files":["README.md"]}])");
  EXPECT_EQ(compute_status(paths, apart, {&mine, false}), (StatusLight{Light::red, 1}));
  EXPECT_EQ(compute_status(paths, apart, {&mine, true}), (StatusLight{Light::yellow, 1}));
  // The teammate's [58,60] starts before the user's range ends at 59, so the lines meet and the
  // light stays red even with the switch on.
  EXPECT_EQ(compute_status(paths, clash, {&mine, true}), (StatusLight{Light::red, 1}));
  EXPECT_EQ(compute_status(paths, unknown, {&mine, true}), (StatusLight{Light::red, 1}))
      << "without lines a shared file stays red";
  // The switch alone is not enough: without the user's own lines nothing can be shown to be apart,
  // so the file counts as a whole.
  EXPECT_EQ(compute_status(paths, apart, {nullptr, true}), (StatusLight{Light::red, 1}));
}

// Both made the same file of the same base (one commit, a cherry-pick, a change pulled):
// a merge takes it as it is.
TEST(Lines, TheSameChangeIsNoConflict) {
  // Forty characters each, because a shorter text is not accepted as an id and would make the
  // match unknown.
  const std::string base(40, 'a');
  const std::string result(40, 'd');
  const ChangedLines mine = {{"README.md", {base, {{40, 59}}, result}}};
  const std::vector<std::string> paths = {"README.md"};
  // In this notation a braced list becomes an object only if all its elements are pairs that start
  // with a text. So {{40, 59}} stays an array of arrays, and the outermost braces make the array
  // of teammates.
  const json same = {
      {{"user", "Bo"},
       {"files", {"README.md"}},
       {"lines", {{"README.md", {{"base", base}, {"ranges", {{40, 59}}}, {"result", result}}}}}}};
  const auto overlap = overlapping_paths(paths, same, &mine);
  ASSERT_EQ(overlap.size(), 1U);
  EXPECT_EQ(overlap_line(overlap[0]), "README.md \u2014 Bo, same change");
  EXPECT_EQ(overlap_notice({&overlap[0]}), "Bo is also changing README.md (same change)");
  // The same change is treated like lines that are apart: red with the switch off, yellow with it
  // on.
  EXPECT_EQ(compute_status(paths, same, {&mine, false}), (StatusLight{Light::red, 1}));
  EXPECT_EQ(compute_status(paths, same, {&mine, true}), (StatusLight{Light::yellow, 1}));
  // From a board that drops results, the ranges decide.
  json older = same;
  // Only the teammate's side loses its result. The ranges are the same on both sides, so comparing
  // them gives a clash where the equal result had ruled one out.
  older[0]["lines"]["README.md"].erase("result");
  EXPECT_EQ(overlapping_paths(paths, older, &mine)[0].teammates[0].lines, LineMatch::clash);
}

// The turn from other lines, or the same change, to lines that meet is told on its own.
TEST(OverlapAlerts, ChangesThatNowMeetAreToldOnce) {
  const auto bo = [](LineMatch lines) {
    Teammate t{"Bo", "main"};
    t.lines = lines;
    t.clash_span = {40, 59};
    return std::vector<OverlapPath>{{"README.md", {t}}};
  };
  const StatusLight red{Light::red, 1};
  // One object receives the whole sequence, because each answer depends on the match remembered
  // from the call before. The calls cannot be reordered.
  OverlapAlerts alerts;
  EXPECT_EQ(alerts.next(red, bo(LineMatch::apart), true),
            "Bo is also changing README.md (other lines)");
  EXPECT_EQ(alerts.next(red, bo(LineMatch::clash), true),
            "Bo's changes now meet yours in README.md, lines 40\u201358");
  EXPECT_EQ(alerts.next(red, bo(LineMatch::clash), true), std::nullopt);
  // A clash that turns into the same change is good news and stays quiet, but it is remembered.
  // That is why the next clash counts as a new turn and is told again.
  EXPECT_EQ(alerts.next(red, bo(LineMatch::same), true), std::nullopt);
  EXPECT_EQ(alerts.next(red, bo(LineMatch::clash), true),
            "Bo's changes now meet yours in README.md, lines 40\u201358");
  // Lines not known before: the first notice said the file; nothing more.
  OverlapAlerts fresh;
  EXPECT_EQ(fresh.next(red, bo(LineMatch::unknown), true), "Bo is also changing README.md");
  EXPECT_EQ(fresh.next(red, bo(LineMatch::clash), true), std::nullopt);
  // Muted: remembered, never told.
  OverlapAlerts muted;
  // The muted call still records that the lines were apart; the turn to a clash after it is
  // swallowed too, since muting holds back notices and not the bookkeeping.
  EXPECT_EQ(muted.next(red, bo(LineMatch::apart), false), std::nullopt);
  EXPECT_EQ(muted.next(red, bo(LineMatch::clash), false), std::nullopt);
}

TEST(Details, RedListsPathsWithTeammatesAtMostEightThenCounts) {
  const std::vector<std::string> mine = {"README.md", "src/a.c"};
  const auto overlap = overlapping_paths(mine, kTwoPeers);
  const auto details = details_for({Light::red, 3}, overlap, active_teammate_list(kTwoPeers));
  const std::vector<std::string> want = {"README.md \u2014 Marno (main), Ada (dev)",
                                         "src/a.c \u2014 Marno (main)"};
  EXPECT_EQ(details.lines, want);
  EXPECT_EQ(details.menu_lines, want);
  EXPECT_EQ(details.body(), want[0] + "\n" + want[1]);

  std::vector<OverlapPath> many;
  many.reserve(11);
  for (int i = 0; i < 11; ++i) many.push_back({"f" + std::to_string(i), {{"Ada", ""}}});
  const auto cut = details_for({Light::red, 11}, many, {});
  // Eight paths and one closing line: of the 11 paths, 3 are left for the count. A fourth argument
  // adds paths that are not in the list at all, so 1,201 there gives 3 + 1,201 = 1,204 in the last
  // check on this list.
  ASSERT_EQ(cut.lines.size(), 9u);
  EXPECT_EQ(cut.lines[0], "f0 \u2014 Ada");
  EXPECT_EQ(cut.lines[7], "f7 \u2014 Ada");
  EXPECT_EQ(cut.lines[8], "and 3 more");
  EXPECT_EQ(cut.menu_lines, cut.lines);
  // Paths the board left out count with the rest, grouped like every count shown.
  EXPECT_EQ(details_for({Light::red, 1215}, many, {}, 1201).lines.back(), "and 1,204 more");

  // Many teammates on one path stay one line.
  OverlapPath crowded{"x", {}};
  // A line names at most four teammates before it counts: six of them give T0 to T3 and "2 more".
  for (int i = 0; i < 6; ++i) crowded.teammates.push_back({"T" + std::to_string(i), ""});
  EXPECT_EQ(overlap_line(crowded), "x \u2014 T0, T1, T2, T3 and 2 more");
}

TEST(Details, YellowNamesTheActiveTeammatesOthersShowNothing) {
  const auto active = active_teammate_list(kTwoPeers);
  // On yellow the teammates appear in the body only; the menu lines stay empty.
  const auto yellow = details_for({Light::yellow, 2}, {}, active);
  EXPECT_EQ(yellow.body(), "Marno (main), Ada (dev)");
  EXPECT_TRUE(yellow.menu_lines.empty());

  // Ten teammates with equal labels are not merged: eight are named and two counted.
  std::vector<Teammate> crowd(10, Teammate{"T", ""});
  EXPECT_EQ(details_for({Light::yellow, 10}, {}, crowd).body(),
            "T, T, T, T, T, T, T, T and 2 more");

  // Teammates are passed in on purpose, to show that green and offline ignore them and give empty
  // details.
  for (Light light : {Light::green, Light::offline}) {
    EXPECT_EQ(details_for({light, 0}, {}, active), StatusDetails{}) << light_name(light);
  }
}

// One step of a sequence of published statuses.
struct Step {
  Light light;
  std::vector<std::string> paths;  // overlapping paths, each changed by Marno
  // False stands for muted: the step is still fed to the alerts, but no notice may come out.
  bool wanted;
  std::optional<std::string> notice;
};

// The match of lines keeps its default here, so the notices in the sequences below say nothing
// about lines.
std::vector<OverlapPath> by_marno(const std::vector<std::string>& paths) {
  std::vector<OverlapPath> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back({p, {{"Marno", "main"}}});
  return out;
}

// Feeds all steps to one OverlapAlerts, so each step is judged against what the earlier ones left
// behind. A mismatch does not stop the run; the step number in the message tells which one failed.
void run_steps(const std::vector<Step>& steps) {
  OverlapAlerts alerts;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const StatusLight status{s.light, static_cast<std::uint32_t>(s.paths.size())};
    EXPECT_EQ(alerts.next(status, by_marno(s.paths), s.wanted), s.notice) << "step " << i;
  }
}

TEST(OverlapAlerts, TurningRedNotifiesOnceAndTheSameOverlapStaysQuiet) {
  run_steps({
      {Light::green, {}, true, std::nullopt},
      {Light::yellow, {}, true, std::nullopt},
      {Light::red, {"README.md"}, true, "Marno is also changing README.md"},
      {Light::red, {"README.md"}, true, std::nullopt},
      {Light::red, {"README.md"}, true, std::nullopt},
  });
}

// What counts as new is measured against the step before, not against everything ever told.
// README.md drops out in the third step, so in the fourth it is new again together with b.c and
// c.c: one named and two counted, while a.c stays unmentioned.
TEST(OverlapAlerts, APathJoiningNotifiesAboutTheNewPathsOnly) {
  run_steps({
      {Light::red, {"README.md"}, true, "Marno is also changing README.md"},
      {Light::red, {"README.md", "a.c"}, true, "Marno is also changing a.c"},
      {Light::red, {"a.c"}, true, std::nullopt},  // one path left: nothing new
      {Light::red,
       {"a.c", "README.md", "b.c", "c.c"},
       true,
       "Marno is also changing README.md and 2 more files"},
  });
}

// Muted steps still update what is known. After unmuting, README.md and a.c therefore stay quiet
// and only b.c, which joins later, is told.
TEST(OverlapAlerts, MutedNeverNotifiesAndUnmutingDoesNotRepeatTheKnownOverlap) {
  run_steps({
      {Light::red, {"README.md"}, false, std::nullopt},
      {Light::red, {"README.md", "a.c"}, false, std::nullopt},
      {Light::red, {"README.md", "a.c"}, true, std::nullopt},
      {Light::red, {"README.md", "a.c", "b.c"}, true, "Marno is also changing b.c"},
  });
}

// Yellow and green both clear what is known, so the same path is told again on the next red.
// Offline says nothing about the overlap and must leave the memory alone; otherwise each short
// outage would repeat the last notice.
TEST(OverlapAlerts, LeavingRedAndComingBackNotifiesAgainOfflineChangesNothing) {
  run_steps({
      {Light::red, {"README.md"}, true, "Marno is also changing README.md"},
      {Light::yellow, {}, true, std::nullopt},
      {Light::red, {"README.md"}, true, "Marno is also changing README.md"},
      {Light::green, {}, true, std::nullopt},
      {Light::red, {"README.md", "a.c"}, true, "Marno is also changing README.md and 1 more file"},
      // The server was out of reach for a cycle: the overlap it comes back with is the
      // one the user was told about.
      {Light::offline, {}, true, std::nullopt},
      {Light::red, {"README.md", "a.c"}, true, std::nullopt},
  });
}

// Two teammates are both named, while with four the first is named and the other three are
// counted, which keeps a notice short however many people share a path.
TEST(OverlapAlerts, NoticeNamesSeveralTeammates) {
  const OverlapPath two{"README.md", {{"Marno", "main"}, {"Ada", "dev"}}};
  const OverlapPath four{"x", {{"Marno", ""}, {"Ada", ""}, {"Bo", ""}, {"Cy", ""}}};
  EXPECT_EQ(overlap_notice({&two}), "Marno and Ada are also changing README.md");
  EXPECT_EQ(overlap_notice({&four, &two}),
            "Marno and 3 others are also changing x and 1 more file");
}

}  // namespace
}  // namespace kelvane

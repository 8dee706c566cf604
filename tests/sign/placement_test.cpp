#include "sign/placement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace kelvane {

void PrintTo(const ScreenRect& r, std::ostream* os) {
  *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

namespace {

// A laptop panel (primary) with a taller monitor to its right, tops aligned.
const ScreenRect kLaptop{0, 0, 1280, 800};
const ScreenRect kRight{1280, 0, 1920, 1080};
// A monitor left of the primary one: negative coordinates.
const ScreenRect kLeft{-1920, 0, 1920, 1080};

struct Case {
  const char* name;
  ScreenRect window;
  std::vector<ScreenRect> monitors;
  ScreenRect expected;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class KeepOnScreen : public ::testing::TestWithParam<Case> {};

TEST_P(KeepOnScreen, PlacesTheWindow) {
  const Case& c = GetParam();
  EXPECT_EQ(keep_on_screen(c.window, c.monitors), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Placement, KeepOnScreen,
    ::testing::Values(
        // Wholly on screen: where it is, whichever monitor, to the last pixel.
        Case{"on_the_primary", {100, 100, 78, 188}, {kLaptop, kRight}, {100, 100, 78, 188}},
        Case{"on_the_second", {3000, 500, 78, 188}, {kLaptop, kRight}, {3000, 500, 78, 188}},
        Case{"in_the_corner", {1202, 612, 78, 188}, {kLaptop}, {1202, 612, 78, 188}},
        Case{"on_a_monitor_at_negative_coordinates",
             {-500, 10, 78, 188},
             {kLaptop, kLeft},
             {-500, 10, 78, 188}},
        Case{"across_two_monitors", {1240, 100, 78, 188}, {kLaptop, kRight}, {1240, 100, 78, 188}},
        // Partly off: pushed back by what hangs over the edge.
        Case{"off_the_right", {1250, 100, 78, 188}, {kLaptop}, {1202, 100, 78, 188}},
        Case{"off_the_bottom", {100, 700, 78, 188}, {kLaptop}, {100, 612, 78, 188}},
        Case{"off_the_left", {-30, 100, 78, 188}, {kLaptop}, {0, 100, 78, 188}},
        Case{"off_the_top", {100, -50, 78, 188}, {kLaptop}, {100, 0, 78, 188}},
        Case{"off_two_sides", {1250, 700, 78, 188}, {kLaptop}, {1202, 612, 78, 188}},
        // Across two monitors but below the shorter one: onto the one it overlaps most.
        Case{"below_the_shorter_of_two",
             {1250, 700, 78, 188},
             {kLaptop, kRight},
             {1280, 700, 78, 188}},
        // Its monitor is gone: onto the nearest one that is there.
        Case{"monitor_on_the_right_gone", {3000, 500, 78, 188}, {kLaptop}, {1202, 500, 78, 188}},
        Case{
            "monitor_on_the_left_gone", {-500, 900, 78, 188}, {kLaptop, kRight}, {0, 612, 78, 188}},
        Case{"nearest_is_not_the_primary",
             {3500, 1000, 78, 188},
             {kLaptop, kRight},
             {3122, 892, 78, 188}},
        // As far from each (106 pixels above one, below the other): the primary one.
        Case{"equally_far_takes_the_primary",
             {100, 706, 78, 188},
             {{0, 0, 800, 600}, {0, 1000, 800, 600}},
             {100, 412, 78, 188}},
        Case{"equally_far_other_primary",
             {100, 706, 78, 188},
             {{0, 1000, 800, 600}, {0, 0, 800, 600}},
             {100, 1000, 78, 188}},
        // Larger than the monitor: as large as the monitor, at its edge.
        Case{"taller_than_the_monitor", {10, 10, 220, 520}, {{0, 0, 640, 400}}, {10, 0, 220, 400}},
        Case{"larger_than_the_monitor",
             {-5, -5, 220, 520},
             {{100, 50, 200, 300}},
             {100, 50, 200, 300}},
        // Monitors without an area do not count; with none the window stays.
        Case{"empty_monitor_skipped",
             {3000, 500, 78, 188},
             {{2000, 0, 0, 0}, kLaptop},
             {1202, 500, 78, 188}},
        Case{"no_monitor", {3000, 500, 78, 188}, {}, {3000, 500, 78, 188}},
        // Far out (a corrupted file): no overflow.
        Case{"far_away", {2'147'483'000, -2'147'483'000, 78, 188}, {kLaptop}, {1202, 0, 78, 188}}),
    [](const auto& p) { return std::string(p.param.name); });

struct BesideCase {
  const char* name;
  ScreenRect sign;
  int width;
  int height;
  ScreenRect expected;
};

void PrintTo(const BesideCase& c, std::ostream* os) {
  *os << c.name;
}

class Beside : public ::testing::TestWithParam<BesideCase> {};

// On the laptop panel (1280 x 800), 6 pixels from the sign (78 x 188).
TEST_P(Beside, PlacesTheTooltip) {
  const BesideCase& c = GetParam();
  EXPECT_EQ(beside(c.sign, c.width, c.height, kLaptop, 6), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Placement, Beside,
    ::testing::Values(
        BesideCase{"right_of_the_sign", {100, 100, 78, 188}, 300, 60, {184, 100, 300, 60}},
        BesideCase{"just_fits_on_the_right", {896, 100, 78, 188}, 300, 60, {980, 100, 300, 60}},
        BesideCase{
            "left_when_the_right_is_short", {897, 100, 78, 188}, 300, 60, {591, 100, 300, 60}},
        BesideCase{"left_at_the_screen_edge", {1202, 0, 78, 188}, 300, 60, {896, 0, 300, 60}},
        // Near the bottom: moved up to stay on screen, still beside the sign.
        BesideCase{"up_from_the_bottom", {100, 612, 78, 188}, 300, 240, {184, 560, 300, 240}},
        // Fits on neither side: the roomier one, kept on screen (it covers the sign then).
        BesideCase{
            "wide_with_more_room_right", {300, 100, 78, 188}, 1000, 60, {280, 100, 1000, 60}},
        BesideCase{"wide_with_more_room_left", {900, 100, 78, 188}, 1000, 60, {0, 100, 1000, 60}},
        // Larger than the screen: from its top-left corner.
        BesideCase{"larger_than_the_screen", {100, 100, 78, 188}, 1400, 900, {0, 0, 1400, 900}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kelvane

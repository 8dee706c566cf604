/*
 * Checks the pixels that draw_sign paints and the geometry that sign_layout and on_grip report,
 * without opening a window. A test draws into an in-memory cairo surface through Picture, asks
 * sign_layout for the places of the lamps and the grip, and compares sampled or counted pixels
 * with expected colours. Where a part is translucent, mix works out the expected colour. Layout
 * and picture must be made for the same size, or the sampled points miss their targets.
 */
#include "sign/sign_drawing.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelvane {
namespace {

// Straight colour, 0 to 255 per channel. Alpha defaults to opaque, so the three-value constants
// below stand for opaque pixels.
struct Colour {
  int r = 0;
  int g = 0;
  int b = 0;
  int a = 255;
};

constexpr Colour kHousing{0x2A, 0x26, 0x22};
constexpr Colour kRed{0xE8, 0x51, 0x3B};
constexpr Colour kAmber{0xFF, 0xC9, 0x3C};
constexpr Colour kGreen{0x51, 0xCF, 0x66};
constexpr Colour kCount{0x1C, 0x19, 0x17};
constexpr Colour kGrip{0xFA, 0xF7, 0xF0};
constexpr Colour kLamps[3] = {kRed, kAmber, kGreen};

// Blends `over` onto an opaque `under`, rounding to nearest. A red lamp dimmed to 0.18 on the
// housing has red 42 * 0.82 + 232 * 0.18 = 76.2, so 76. The alpha of both inputs is ignored.
Colour mix(const Colour& under, const Colour& over, double alpha) {
  const auto m = [alpha](int u, int o) {
    return static_cast<int>(std::lround(u * (1 - alpha) + o * alpha));
  };
  return {m(under.r, over.r), m(under.g, over.g), m(under.b, over.b)};
}

// The tolerance is inclusive and applies to each channel by itself. Alpha counts too, so a
// transparent pixel, read as (0,0,0,0), does not pass for a dark opaque colour.
bool near(const Colour& c, const Colour& want, int tolerance) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance && std::abs(c.a - want.a) <= tolerance;
}

std::string show(const Colour& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         std::to_string(c.a) + ")";
}

// The sign drawn into an image surface of its own.
class Picture {
 public:
  Picture(int width, int height, SignLight light, std::uint32_t count, bool composited = true,
          bool grip_hover = false)
      : width_(width),
        height_(height),
        surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {
    cairo_t* cr = cairo_create(surface_);
    draw_sign(cr, width, height, light, count, composited, grip_hover);
    cairo_destroy(cr);
    // The flush must come before at() reads the memory, because cairo may still hold drawing that
    // it has not written to the pixels.
    cairo_surface_flush(surface_);
  }
  ~Picture() { cairo_surface_destroy(surface_); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Straight (not premultiplied) colour of the pixel that holds the point (x, y).
  Colour at(double x, double y) const {
    // The point must lie inside the picture, as the offset is used unchecked. Flooring maps 39.0
    // and 39.9 both to column 39.
    int px = static_cast<int>(std::floor(x));
    int py = static_cast<int>(std::floor(y));
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    // ARGB32 pixels are 32-bit words in the machine's byte order with alpha on top, so whole words
    // are read and shifted. Rows are stride bytes apart, which may exceed width * 4.
    std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t{py} * stride +
                                                              std::ptrdiff_t{px} * 4);
    int a = static_cast<int>(v >> 24);
    // Undoes premultiplication with rounding: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128
    // = 128. Alpha 0 would divide by zero, so the colour reads as 0.
    const auto un = [a](std::uint32_t c) {
      return a == 0 ? 0 : static_cast<int>((c * 255 + a / 2) / a);
    };
    return {un((v >> 16) & 0xFF), un((v >> 8) & 0xFF), un(v & 0xFF), a};
  }

  // Pixels inside the circle (centre, radius) whose colour is within `tolerance` of `want`.
  int count_in_circle(const SignLayout::Point& c, double radius, const Colour& want,
                      int tolerance) const {
    int n = 0;
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        // The distance is taken from the pixel's centre, hence the half.
        double dx = x + 0.5 - c.x;
        double dy = y + 0.5 - c.y;
        if (dx * dx + dy * dy < radius * radius && near(at(x, y), want, tolerance)) ++n;
      }
    return n;
  }

 private:
  int width_;
  int height_;
  cairo_surface_t* surface_;
};

// ----- lamps -----

struct LightCase {
  SignLight light;
  int lit;  // index of the lit lamp (red, amber, green), -1 for none
};

class LampTest : public ::testing::TestWithParam<LightCase> {};

TEST_P(LampTest, OnlyTheMatchingLampIsLitTheOthersAreDimmed) {
  const LightCase& c = GetParam();
  // Count 0 keeps digits off the lamp centres, which are the points sampled below.
  Picture p(78, 188, c.light, 0);
  SignLayout l = sign_layout(78, 188);
  for (int i = 0; i < 3; ++i) {
    // With lit at -1 no index matches, so the offline case expects all three lamps dimmed.
    Colour want = i == c.lit ? kLamps[i] : mix(kHousing, kLamps[i], 0.18);
    Colour got = p.at(l.lamps[i].x, l.lamps[i].y);
    EXPECT_TRUE(near(got, want, 3)) << "lamp " << i << ": " << show(got) << " want " << show(want);
  }
}

INSTANTIATE_TEST_SUITE_P(Lights, LampTest,
                         ::testing::Values(LightCase{SignLight::red, 0},
                                           LightCase{SignLight::yellow, 1},
                                           LightCase{SignLight::green, 2},
                                           LightCase{SignLight::offline, -1}));

TEST(SignDrawing, LampsRunRedAmberGreenFromTheTopInsideTheHousing) {
  for (auto [w, h] : {std::pair{56, 130}, std::pair{78, 188}, std::pair{220, 520}}) {
    SignLayout l = sign_layout(w, h);
    for (int i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(l.lamps[i].x, w / 2.0);
      EXPECT_GE(l.lamps[i].y - l.lamp_radius, l.housing.y) << w << "x" << h;
      EXPECT_LE(l.lamps[i].y + l.lamp_radius, l.housing.y + l.housing.height) << w << "x" << h;
      if (i > 0) {
        EXPECT_GE(l.lamps[i].y - l.lamps[i - 1].y, 2 * l.lamp_radius);
      }
    }
  }
}

// The lit lamp's diameter, measured on the picture, is 58 % of the housing's width
// (the window less 4 px on each side) at every size.
TEST(SignDrawing, LampsScaleWithTheWindowWidth) {
  for (auto [w, h] :
       {std::pair{56, 130}, std::pair{78, 188}, std::pair{150, 330}, std::pair{220, 520}}) {
    Picture p(w, h, SignLight::red, 0);
    // The red run down the middle column gives the lamp's top and bottom.
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < h; ++y) {
      if (near(p.at(w / 2.0, y), kRed, 2)) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
    // Ends the test if no red row was found, since the middle computed next would then be
    // meaningless.
    ASSERT_GE(top, 0) << w << "x" << h;
    // Both ends are inclusive, so one is added: rows 10 to 19 span 10 pixels and their middle is
    // 15.0.
    double middle = (top + bottom + 1) / 2.0;
    int across = 0;
    for (int x = 0; x < w; ++x) across += near(p.at(x, middle), kRed, 2) ? 1 : 0;
    // At width 78 this is 0.58 * 70 = 40.6 pixels.
    double want = 0.58 * (w - 8);
    EXPECT_NEAR(bottom - top + 1, want, 2.0) << w << "x" << h;
    EXPECT_NEAR(across, want, 2.0) << w << "x" << h;
    // The red lamp sits above the middle of the window.
    EXPECT_LT(middle, h / 2.0);
  }
}

TEST(SignDrawing, ALitLampGlowsOntoTheHousing) {
  SignLayout l = sign_layout(78, 188);
  double x = l.lamps[0].x + l.lamp_radius + 2;
  double y = l.lamps[0].y;
  Colour lit = Picture(78, 188, SignLight::red, 0).at(x, y);
  // With green lit, the same point shows the housing without the red lamp's glow, which gives the
  // baseline.
  Colour dark = Picture(78, 188, SignLight::green, 0).at(x, y);
  EXPECT_TRUE(near(dark, kHousing, 2)) << show(dark);
  EXPECT_GT(lit.r, dark.r + 20) << show(lit);
}

// ----- count -----

struct CountCase {
  SignLight light;
  std::uint32_t count;
  int shown_on;  // lamp that shows the number, -1 for none
};

class CountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountTest, TheNumberShowsOnlyOnALitRedOrAmberLampAboveZero) {
  const CountCase& c = GetParam();
  for (auto [w, h] : {std::pair{78, 188}, std::pair{200, 480}}) {
    Picture p(w, h, c.light, c.count);
    SignLayout l = sign_layout(w, h);
    for (int i = 0; i < 3; ++i) {
      // Digits are found by their dark colour. The housing is not mistaken for them: its red of 42
      // is 14 away from 28, beyond the tolerance of 8, and the dimmed lamps are further off still.
      int digits = p.count_in_circle(l.lamps[i], l.lamp_radius, kCount, 8);
      if (i == c.shown_on) {
        EXPECT_GT(digits, 10) << "lamp " << i << " at " << w << "x" << h;
      } else {
        EXPECT_EQ(digits, 0) << "lamp " << i << " at " << w << "x" << h;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CountTest,
    ::testing::Values(CountCase{SignLight::red, 3, 0}, CountCase{SignLight::yellow, 3, 1},
                      CountCase{SignLight::yellow, 128, 1}, CountCase{SignLight::red, 0, -1},
                      CountCase{SignLight::yellow, 0, -1}, CountCase{SignLight::green, 5, -1},
                      CountCase{SignLight::offline, 3, -1}));

// An 8 covers more area than a 1, so comparing the amount of digit colour shows that the value
// reaches the drawing without relying on exact glyph shapes.
TEST(SignDrawing, DifferentCountsDrawDifferentDigits) {
  SignLayout l = sign_layout(78, 188);
  int one =
      Picture(78, 188, SignLight::red, 1).count_in_circle(l.lamps[0], l.lamp_radius, kCount, 8);
  int eight =
      Picture(78, 188, SignLight::red, 8).count_in_circle(l.lamps[0], l.lamp_radius, kCount, 8);
  EXPECT_GT(eight, one);
}

// ----- housing and ground -----

TEST(SignDrawing, WithACompositorTheCornersAreTransparent) {
  for (auto [w, h] : {std::pair{56, 130}, std::pair{78, 188}, std::pair{220, 520}}) {
    Picture p(w, h, SignLight::red, 3, true);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{w - 1, 0}}) {
      EXPECT_EQ(p.at(x, y).a, 0) << x << "," << y << " at " << w << "x" << h;
    }
    // The bottom corners carry at most a trace of the housing's shadow.
    for (auto [x, y] : {std::pair{0, h - 1}, std::pair{w - 1, h - 1}}) {
      EXPECT_LT(p.at(x, y).a, 24) << x << "," << y << " at " << w << "x" << h;
    }
    // Inside the housing it is opaque and of the housing's colour.
    EXPECT_TRUE(near(p.at(w / 2.0, 8), kHousing, 2)) << show(p.at(w / 2.0, 8));
    EXPECT_TRUE(near(p.at(6, h / 2.0), kHousing, 2)) << show(p.at(6, h / 2.0));
  }
}

TEST(SignDrawing, WithoutACompositorTheHousingFillsTheWindow) {
  Picture p(78, 188, SignLight::yellow, 3, false);
  // All five points lie within 4 pixels of the window's left or right side, the margin beside the
  // housing in a composited picture, so they match only if the housing is stretched over it.
  for (auto [x, y] : {std::pair{0, 1}, std::pair{77, 1}, std::pair{0, 187}, std::pair{77, 187},
                      std::pair{2, 94}}) {
    Colour c = p.at(x, y);
    EXPECT_TRUE(near(c, kHousing, 2)) << x << "," << y << ": " << show(c);
  }
  SignLayout l = sign_layout(78, 188);
  EXPECT_TRUE(near(p.at(l.lamps[2].x, l.lamps[2].y), mix(kHousing, kGreen, 0.18), 3));
}

TEST(SignDrawing, DrawingReplacesWhatWasThere) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 78, 188);
  cairo_t* cr = cairo_create(s);
  // Opaque white makes leftovers visible: a transparent corner blended over it would stay white,
  // while a replaced one reads 0.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw_sign(cr, 78, 188, SignLight::green, 0, true);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  auto* corner = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
  EXPECT_EQ(*corner, 0u);
  cairo_surface_destroy(s);
}

// ----- grip -----

TEST(SignDrawing, TheGripIsTheSixteenPixelSquareThreePixelsFromTheCorner) {
  struct Point {
    double x;
    double y;
    bool on;
  };
  for (auto [w, h] : {std::pair{78.0, 188.0}, std::pair{220.0, 520.0}}) {
    // For 78 x 188 the square spans x from 59 to 75: 59 is in and 58.5 out, 74.9 is in and 76 out.
    // The left and top edges belong to the grip; the exact right and bottom edges are not probed.
    for (const Point& pt :
         {Point{w - 19, h - 19, true}, Point{w - 3.1, h - 3.1, true}, Point{w - 10, h - 10, true},
          Point{w - 19.5, h - 10, false}, Point{w - 10, h - 19.5, false},
          Point{w - 2, h - 10, false}, Point{w - 10, h - 2, false}, Point{w / 2, h / 2, false},
          Point{1, 1, false}}) {
      EXPECT_EQ(on_grip(w, h, pt.x, pt.y), pt.on) << pt.x << "," << pt.y << " in " << w << "x" << h;
    }
  }
}

TEST(SignDrawing, TheGripIsTwoLightStrokesBrighterUnderThePointer) {
  SignLayout l = sign_layout(78, 188);
  // Along the diagonal, the first stroke lies between 55 % and 62 % of the way.
  double stroke = l.grip.x + 9.5;
  // 4.5 of 16 pixels is 28 % of the way, short of the first stroke, while 9.5 is 59 % and inside
  // it.
  double plain = l.grip.x + 4.5;
  // Turns an x on the grip's diagonal into its y: stroke + offset equals l.grip.y + 9.5.
  double offset = l.grip.y - l.grip.x;
  // Drawn without a compositor: the grip sits on the housing's colour, not on the
  // transparent corner.
  Picture normal(78, 188, SignLight::green, 0, false);
  // Only the hover flag differs. The stroke's opacity is expected to rise from 0.35 to 0.7, which
  // takes its red from 115 to 188 on the housing.
  Picture hover(78, 188, SignLight::green, 0, false, true);
  EXPECT_TRUE(near(normal.at(stroke, stroke + offset), mix(kHousing, kGrip, 0.35), 3))
      << show(normal.at(stroke, stroke + offset));
  EXPECT_TRUE(near(hover.at(stroke, stroke + offset), mix(kHousing, kGrip, 0.7), 3))
      << show(hover.at(stroke, stroke + offset));
  EXPECT_TRUE(near(normal.at(plain, plain + offset), kHousing, 2));
}

}  // namespace
}  // namespace kelvane

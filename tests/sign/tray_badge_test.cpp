#include "sign/tray_badge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "reporter/tray_images.h"

namespace kelvane {
namespace {

using Image = std::vector<std::uint8_t>;

Image red_drop() {
  auto s = tray_image_red();
  return Image(s.begin(), s.end());
}

// A square image whose every pixel is the same half-transparent colour, which does not
// survive a trip through premultiplied alpha unchanged.
Image half_transparent(std::uint32_t side) {
  Image img(std::size_t{side} * side * 4);
  for (std::size_t i = 0; i < img.size(); i += 4) {
    img[i] = 201;
    img[i + 1] = 77;
    img[i + 2] = 13;
    img[i + 3] = 3;
  }
  return img;
}

const std::uint8_t* pixel(const Image& img, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  return &img[(std::size_t{y} * width + x) * 4];
}

bool white(const std::uint8_t* p) {
  return p[0] >= 235 && p[1] >= 235 && p[2] >= 235 && p[3] == 255;
}
bool dark(const std::uint8_t* p) {
  return p[0] <= 0x30 && p[1] <= 0x30 && p[2] <= 0x30 && p[3] == 255;
}

// Pixels of the image for which `pred` holds, within the lower right `w` x `h` box.
template <typename Pred>
int count_lower_right(const Image& img, std::uint32_t side, std::uint32_t w, std::uint32_t h,
                      Pred pred) {
  int n = 0;
  for (std::uint32_t y = side - h; y < side; ++y)
    for (std::uint32_t x = side - w; x < side; ++x) n += pred(pixel(img, side, x, y)) ? 1 : 0;
  return n;
}

// The image as a panel shows it at half size: each 2 x 2 block averaged.
Image half_size(const Image& img, std::uint32_t side) {
  std::uint32_t half = side / 2;
  Image out(std::size_t{half} * half * 4);
  for (std::uint32_t y = 0; y < half; ++y)
    for (std::uint32_t x = 0; x < half; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (std::uint32_t dy = 0; dy < 2; ++dy)
          for (std::uint32_t dx = 0; dx < 2; ++dx)
            sum += pixel(img, side, 2 * x + dx, 2 * y + dy)[c];
        out[(std::size_t{y} * half + x) * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
      }
  return out;
}

TEST(TrayBadge, CountZeroLeavesTheImageUnchanged) {
  Image drop = red_drop();
  EXPECT_EQ(add_count_badge(drop, kTrayImageSize, kTrayImageSize, 0), drop);
}

TEST(TrayBadge, AnImageOfTheWrongLengthComesBackUnchanged) {
  Image drop = red_drop();
  Image shorter(drop.begin(), drop.end() - 4);
  EXPECT_EQ(add_count_badge(shorter, kTrayImageSize, kTrayImageSize, 3), shorter);
  EXPECT_EQ(add_count_badge(drop, kTrayImageSize, kTrayImageSize + 1, 3), drop);
  EXPECT_EQ(add_count_badge(drop, 0, kTrayImageSize, 3), drop);
  EXPECT_TRUE(add_count_badge({}, 0, 0, 3).empty());
}

class BadgeCountTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BadgeCountTest, WhiteDigitsOnADarkDiscInTheLowerRightCorner) {
  const std::uint32_t side = kTrayImageSize;
  Image drop = red_drop();
  Image badged = add_count_badge(drop, side, side, GetParam());
  ASSERT_EQ(badged.size(), drop.size());
  EXPECT_NE(badged, drop);
  EXPECT_GT(count_lower_right(badged, side, 26, 26, white), 12);
  EXPECT_GT(count_lower_right(badged, side, 26, 26, dark), 60);
  // The upper half of the drop is untouched, byte for byte.
  for (std::uint32_t y = 0; y < side / 2 - 4; ++y)
    for (std::uint32_t x = 0; x < side; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(pixel(badged, side, x, y)[c], pixel(drop, side, x, y)[c]) << x << "," << y;
}

TEST_P(BadgeCountTest, StaysLegibleAtHalfSize) {
  const std::uint32_t side = kTrayImageSize;
  Image small = half_size(add_count_badge(red_drop(), side, side, GetParam()), side);
  // Near-white digit pixels on near-black ones remain in the 13 x 13 lower right corner.
  const auto light = [](const std::uint8_t* p) {
    return p[0] >= 200 && p[1] >= 200 && p[2] >= 200 && p[3] >= 250;
  };
  const auto black = [](const std::uint8_t* p) {
    return p[0] <= 60 && p[1] <= 60 && p[2] <= 60 && p[3] >= 250;
  };
  EXPECT_GE(count_lower_right(small, side / 2, 13, 13, light), 3);
  EXPECT_GE(count_lower_right(small, side / 2, 13, 13, black), 20);
}

INSTANTIATE_TEST_SUITE_P(Counts, BadgeCountTest, ::testing::Values(1u, 7u, 9u, 10u, 4294967295u));

TEST(TrayBadge, CountsAboveNineAllRead9Plus) {
  const std::uint32_t side = kTrayImageSize;
  Image drop = red_drop();
  Image nine = add_count_badge(drop, side, side, 9);
  Image ten = add_count_badge(drop, side, side, 10);
  EXPECT_NE(nine, ten);
  EXPECT_EQ(add_count_badge(drop, side, side, 99), ten);
  EXPECT_EQ(add_count_badge(drop, side, side, 4294967295u), ten);
  EXPECT_NE(add_count_badge(drop, side, side, 1), add_count_badge(drop, side, side, 7));
  // "9+" is wider than one digit; its badge reaches further left.
  const auto leftmost_change = [&drop](const Image& img, std::uint32_t row) {
    std::uint32_t x = 0;
    while (x < kTrayImageSize &&
           std::equal(pixel(img, kTrayImageSize, x, row), pixel(img, kTrayImageSize, x, row) + 4,
                      pixel(drop, kTrayImageSize, x, row)))
      ++x;
    return x;
  };
  EXPECT_LT(leftmost_change(ten, side - 12), leftmost_change(nine, side - 12));
}

TEST(TrayBadge, PixelsOutsideTheBadgeKeepTheirExactBytes) {
  // Premultiplying loses the colour of nearly transparent pixels; those the badge does not
  // touch must come back as they were.
  const std::uint32_t side = 44;
  Image faint = half_transparent(side);
  Image badged = add_count_badge(faint, side, side, 5);
  const std::ptrdiff_t ten_rows = std::ptrdiff_t{side} * 4 * 10;
  EXPECT_EQ(std::vector<std::uint8_t>(badged.begin(), badged.begin() + ten_rows),
            std::vector<std::uint8_t>(faint.begin(), faint.begin() + ten_rows));
  EXPECT_GT(count_lower_right(badged, side, 26, 26, white), 12);
}

TEST(TrayBadge, OtherSizesScaleTheBadge) {
  for (std::uint32_t side : {22u, 88u}) {
    Image img = half_transparent(side);
    Image badged = add_count_badge(img, side, side, 4);
    std::uint32_t box = side * 26 / 44;
    EXPECT_GT(count_lower_right(badged, side, box, box, white), static_cast<int>(side / 8)) << side;
    EXPECT_GT(count_lower_right(badged, side, box, box, dark), static_cast<int>(side * side / 40))
        << side;
    // Nothing in the upper left quarter changed.
    for (std::uint32_t y = 0; y < side / 2; ++y)
      for (std::uint32_t x = 0; x < side / 2; ++x)
        ASSERT_EQ(pixel(badged, side, x, y)[3], pixel(img, side, x, y)[3]) << side;
  }
}

}  // namespace
}  // namespace kelvane

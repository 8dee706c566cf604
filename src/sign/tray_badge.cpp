#include "sign/tray_badge.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <numbers>
#include <string>

namespace kelvane {
namespace {

constexpr double kPi = std::numbers::pi;

// Sizes for a 44-pixel image; other sizes scale them by their smaller side.
constexpr double kBase = 44;
constexpr double kBadgeHeight = 24;  // the disc's diameter
constexpr double kDigitHeight = 14;  // ink height of the digits
constexpr double kTextPadding = 4;   // each side of the text when it is wider than a disc
constexpr double kCutOut = 1.5;      // clear ring between the badge and the image below it
constexpr double kDark = 0x1C / 255.0;
constexpr std::int32_t kMaxSide = 4096;

std::uint32_t premultiplied(const std::uint8_t* p) {
  std::uint32_t a = p[3];
  const auto mul = [a](std::uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (mul(p[0]) << 16) | (mul(p[1]) << 8) | mul(p[2]);
}

void to_straight(std::uint32_t px, std::uint8_t* out) {
  std::uint32_t a = px >> 24;
  const auto div = [a](std::uint32_t c) -> std::uint8_t {
    if (a == 0) return 0;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
  };
  out[0] = div((px >> 16) & 0xFF);
  out[1] = div((px >> 8) & 0xFF);
  out[2] = div(px & 0xFF);
  out[3] = static_cast<std::uint8_t>(a);
}

void capsule(cairo_t* cr, double x, double y, double w, double h) {
  double r = h / 2;
  cairo_new_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, kPi / 2);
  cairo_arc(cr, x + r, y + r, r, kPi / 2, 3 * kPi / 2);
  cairo_close_path(cr);
}

void draw_badge(cairo_t* cr, double width, double height, const std::string& text) {
  const double s = std::min(width, height) / kBase;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("sans-serif");
  pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  // Measure once, then size the font so that the digits are kDigitHeight tall.
  constexpr double kProbe = 20;
  pango_font_description_set_absolute_size(font, kProbe * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  PangoRectangle ink{};
  pango_layout_get_extents(layout, &ink, nullptr);
  if (ink.height > 0) {
    double probe_height = static_cast<double>(ink.height) / PANGO_SCALE;
    pango_font_description_set_absolute_size(
        font, kProbe * kDigitHeight * s / probe_height * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_get_extents(layout, &ink, nullptr);
  }
  pango_font_description_free(font);
  const double ink_x = static_cast<double>(ink.x) / PANGO_SCALE;
  const double ink_y = static_cast<double>(ink.y) / PANGO_SCALE;
  const double ink_w = static_cast<double>(ink.width) / PANGO_SCALE;
  const double ink_h = static_cast<double>(ink.height) / PANGO_SCALE;

  // A disc in the lower right corner, stretched to the left when the text needs it.
  const double h = kBadgeHeight * s;
  const double w = std::min(width, std::max(h, ink_w + 2 * kTextPadding * s));
  const double x = width - w;
  const double y = height - h;
  const double cut = kCutOut * s;
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  capsule(cr, x - cut, y - cut, w + 2 * cut, h + 2 * cut);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgb(cr, kDark, kDark, kDark);
  capsule(cr, x, y, w, h);
  cairo_fill(cr);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, x + (w - ink_w) / 2 - ink_x, y + (h - ink_h) / 2 - ink_y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace

std::vector<std::uint8_t> add_count_badge(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t count) {
  std::vector<std::uint8_t> out(rgba.begin(), rgba.end());
  if (count == 0 || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return out;
  const std::size_t pixels = std::size_t{width} * height;
  if (rgba.size() != pixels * 4) return out;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  if (stride != w * 4) return out;

  // cairo keeps premultiplied pixels as native-endian 32-bit words.
  std::vector<std::uint32_t> before(pixels);
  for (std::size_t i = 0; i < pixels; ++i) before[i] = premultiplied(&rgba[i * 4]);
  std::vector<std::uint32_t> canvas = before;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(canvas.data()), CAIRO_FORMAT_ARGB32, w, h, stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return out;
  }
  cairo_t* cr = cairo_create(surface);
  draw_badge(cr, w, h, count > 9 ? std::string("9+") : std::to_string(count));
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);

  // Pixels the badge left alone keep their original bytes (premultiplying loses precision).
  for (std::size_t i = 0; i < pixels; ++i)
    if (canvas[i] != before[i]) to_straight(canvas[i], &out[i * 4]);
  return out;
}

}  // namespace kelvane

#include "sign/sign_drawing.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace kelvane {
namespace {

constexpr double kPi = std::numbers::pi;

struct Rgb {
  double r;
  double g;
  double b;
};

constexpr Rgb hex(std::uint32_t v) {
  return {static_cast<double>((v >> 16) & 0xFF) / 255.0,
          static_cast<double>((v >> 8) & 0xFF) / 255.0, static_cast<double>(v & 0xFF) / 255.0};
}

constexpr Rgb kHousing = hex(0x2A2622);
constexpr Rgb kLampColours[3] = {hex(0xE8513B), hex(0xFFC93C), hex(0x51CF66)};
constexpr Rgb kCountColour = hex(0x1C1917);
constexpr Rgb kGripColour = hex(0xFAF7F0);

constexpr double kInset = 4;            // housing inside the window edges
constexpr double kCornerRadius = 22;    // housing corners
constexpr double kLampShare = 0.58;     // lamp diameter / housing width
constexpr double kPaddingShare = 0.09;  // space above and below the lamps / window width
constexpr double kDimOpacity = 0.18;    // an unlit lamp
constexpr double kGlowAlpha = 0.6;
constexpr double kGlowBlurVmin = 7;  // glow blur and spread in hundredths of the smaller side
constexpr double kGlowSpreadVmin = 1;
constexpr double kCountVmin = 22;
constexpr double kShadowOffsetY = 6;  // housing shadow
constexpr double kShadowBlur = 20;
constexpr double kShadowAlpha = 0.35;
constexpr double kHighlightAlpha = 0.06;  // the faint line along the housing's top edge
constexpr double kGripSize = 16;
constexpr double kGripMargin = 3;
constexpr double kGripOpacity = 0.35;
constexpr double kGripHoverOpacity = 0.7;

// Index of the lit lamp (0 red, 1 amber, 2 green), or -1 for none.
int lit_lamp(SignLight light) {
  switch (light) {
    case SignLight::red:
      return 0;
    case SignLight::yellow:
      return 1;
    case SignLight::green:
      return 2;
    case SignLight::offline:
      break;
  }
  return -1;
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// A soft black shadow under the housing, offset downwards: the housing's shape grown and
// shrunk across the blur width, the layers adding up to a ramp from full to no shadow.
void draw_housing_shadow(cairo_t* cr, const SignLayout& l) {
  constexpr int kLayers = 10;
  cairo_push_group(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
  cairo_set_source_rgba(cr, 0, 0, 0, 1.0 / kLayers);
  for (int i = 0; i < kLayers; ++i) {
    double grow = kShadowBlur * ((i + 0.5) / kLayers - 0.5);
    const auto& h = l.housing;
    if (h.width + 2 * grow <= 0 || h.height + 2 * grow <= 0) continue;
    rounded_rect(cr, h.x - grow, h.y + kShadowOffsetY - grow, h.width + 2 * grow,
                 h.height + 2 * grow, l.corner_radius + grow);
    cairo_fill(cr);
  }
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, kShadowAlpha);
}

// The housing's faint top highlight: the band between its outline and the same outline
// moved down by one pixel, inside the housing.
void draw_highlight(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_save(cr);
  rounded_rect(cr, x, y, w, h, r);
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, x - 1, y - 1, w + 2, h + 3);
  rounded_rect(cr, x, y + 1, w, h, r);
  cairo_set_source_rgba(cr, 1, 1, 1, kHighlightAlpha);
  cairo_fill(cr);
  cairo_restore(cr);
}

// The glow around a lit lamp: its colour at 60 % fading out like a Gaussian blur of the
// lamp's disc grown by the spread.
void draw_glow(cairo_t* cr, const SignLayout::Point& c, double radius, double vmin,
               const Rgb& colour) {
  double edge = radius + kGlowSpreadVmin * vmin;
  double sigma = kGlowBlurVmin * vmin / 2;
  if (sigma <= 0 || edge <= 0) return;
  double outer = edge + 3 * sigma;
  cairo_pattern_t* p = cairo_pattern_create_radial(c.x, c.y, 0, c.x, c.y, outer);
  constexpr int kStops = 24;
  for (int i = 0; i <= kStops; ++i) {
    double r = outer * i / kStops;
    double a = kGlowAlpha * 0.5 * std::erfc((r - edge) / (sigma * std::numbers::sqrt2));
    cairo_pattern_add_color_stop_rgba(p, r / outer, colour.r, colour.g, colour.b, a);
  }
  cairo_set_source(cr, p);
  cairo_new_path(cr);
  cairo_arc(cr, c.x, c.y, outer, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

void draw_count(cairo_t* cr, const SignLayout::Point& c, double font_px, std::uint32_t count) {
  if (font_px < 1) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("system-ui,sans-serif");
  pango_font_description_set_weight(font, PANGO_WEIGHT_ULTRABOLD);
  pango_font_description_set_absolute_size(font, font_px * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  std::string text = std::to_string(count);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  double w = static_cast<double>(logical.width) / PANGO_SCALE;
  double h = static_cast<double>(logical.height) / PANGO_SCALE;
  cairo_move_to(cr, c.x - w / 2 - static_cast<double>(logical.x) / PANGO_SCALE,
                c.y - h / 2 - static_cast<double>(logical.y) / PANGO_SCALE);
  cairo_set_source_rgb(cr, kCountColour.r, kCountColour.g, kCountColour.b);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// Two light diagonal strokes across a 16 x 16 square, as a 135-degree gradient with hard
// stops would paint them.
void draw_grip(cairo_t* cr, const SignLayout::Rect& g, bool hover) {
  cairo_pattern_t* p = cairo_pattern_create_linear(g.x, g.y, g.x + g.width, g.y + g.height);
  const auto stop = [p](double at, double alpha) {
    cairo_pattern_add_color_stop_rgba(p, at, kGripColour.r, kGripColour.g, kGripColour.b, alpha);
  };
  stop(0.55, 0);
  stop(0.55, 1);
  stop(0.62, 1);
  stop(0.62, 0);
  stop(0.72, 0);
  stop(0.72, 1);
  stop(0.79, 1);
  stop(0.79, 0);
  cairo_save(cr);
  cairo_rectangle(cr, g.x, g.y, g.width, g.height);
  cairo_clip(cr);
  cairo_set_source(cr, p);
  cairo_paint_with_alpha(cr, hover ? kGripHoverOpacity : kGripOpacity);
  cairo_restore(cr);
  cairo_pattern_destroy(p);
}

}  // namespace

SignLayout sign_layout(double width, double height) {
  SignLayout l{};
  width = std::max(0.0, width);
  height = std::max(0.0, height);
  l.housing = {kInset, kInset, std::max(0.0, width - 2 * kInset),
               std::max(0.0, height - 2 * kInset)};
  l.corner_radius = std::min({kCornerRadius, l.housing.width / 2, l.housing.height / 2});
  double diameter = kLampShare * l.housing.width;
  l.lamp_radius = diameter / 2;
  // The lamps share the height left between the paddings evenly, with half a share above
  // the first and below the last; when they do not fit they stay centred and overflow.
  double padding = kPaddingShare * width;
  double top = l.housing.y + padding;
  double free = l.housing.height - 2 * padding - 3 * diameter;
  double gap = free >= 0 ? free / 3 : 0;
  double first = free >= 0 ? top + gap / 2 : top + free / 2;
  for (int i = 0; i < 3; ++i)
    l.lamps[i] = {width / 2, first + l.lamp_radius + i * (diameter + gap)};
  l.count_font_px = kCountVmin * std::min(width, height) / 100;
  l.grip = {width - kGripMargin - kGripSize, height - kGripMargin - kGripSize, kGripSize,
            kGripSize};
  return l;
}

bool on_grip(double width, double height, double x, double y) {
  SignLayout::Rect g = sign_layout(width, height).grip;
  return x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height;
}

void draw_sign(cairo_t* cr, double width, double height, SignLight light, std::uint32_t count,
               bool composited, bool grip_hover) {
  if (!cr || !(width > 0) || !(height > 0)) return;
  const SignLayout l = sign_layout(width, height);
  const double vmin = std::min(width, height) / 100;
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_clip(cr);

  // The ground, then the housing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (composited) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  } else {
    cairo_set_source_rgb(cr, kHousing.r, kHousing.g, kHousing.b);
  }
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (composited) {
    draw_housing_shadow(cr, l);
    const auto& h = l.housing;
    rounded_rect(cr, h.x, h.y, h.width, h.height, l.corner_radius);
    cairo_set_source_rgb(cr, kHousing.r, kHousing.g, kHousing.b);
    cairo_fill(cr);
    draw_highlight(cr, h.x, h.y, h.width, h.height, l.corner_radius);
  } else {
    draw_highlight(cr, 0, 0, width, height, 0);
  }

  // The lamps: glow first, so that the lit lamp sits on top of it.
  const int lit = lit_lamp(light);
  if (lit >= 0) draw_glow(cr, l.lamps[lit], l.lamp_radius, vmin, kLampColours[lit]);
  for (int i = 0; i < 3; ++i) {
    const Rgb& c = kLampColours[i];
    cairo_set_source_rgba(cr, c.r, c.g, c.b, i == lit ? 1.0 : kDimOpacity);
    cairo_new_path(cr);
    cairo_arc(cr, l.lamps[i].x, l.lamps[i].y, l.lamp_radius, 0, 2 * kPi);
    cairo_fill(cr);
  }
  // Only the red and the amber lamp carry a number, and only above 0.
  if ((lit == 0 || lit == 1) && count > 0) draw_count(cr, l.lamps[lit], l.count_font_px, count);

  draw_grip(cr, l.grip, grip_hover);
  cairo_restore(cr);
}

}  // namespace kelvane

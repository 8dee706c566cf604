// The floating sign drawn with cairo: a dark traffic-light housing with a red, an amber and
// a green lamp, the count on a lit red or amber lamp, and a resize grip in the bottom-right
// corner. Sizes are in logical pixels of the window; everything scales with the window.
#pragma once

#include <cairo.h>

#include <cstdint>

namespace kelvane {

// The light the sign shows; `yellow` lights the amber lamp, `offline` lights none.
enum class SignLight { green, yellow, red, offline };

// Where the parts of the sign sit in a window of a given size (logical pixels).
struct SignLayout {
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };
  struct Point {
    double x = 0;
    double y = 0;
  };
  Rect housing;          // 4 px inside every window edge
  double corner_radius;  // of the housing
  double lamp_radius;    // lamps are 58 % of the housing's width across
  Point lamps[3];        // centres, top to bottom: red, amber, green
  double count_font_px;  // the count's font size: 22 % of the window's smaller side
  Rect grip;             // 16 x 16, 3 px from the right and bottom edges
};

SignLayout sign_layout(double width, double height);

// Draws the whole sign into a `width` x `height` area at the origin of `cr`, replacing
// what was there. With `composited` the area outside the rounded housing is transparent
// (apart from the housing's soft shadow); without it the housing colour fills the whole
// area, as a window without a compositor has no transparency. The count shows only on a
// lit red or amber lamp and only when it is above 0. `grip_hover` draws the grip brighter,
// as while the pointer is over it.
void draw_sign(cairo_t* cr, double width, double height, SignLight light, std::uint32_t count,
               bool composited, bool grip_hover = false);

// Whether the point (x, y) of a `width` x `height` sign is on the resize grip.
bool on_grip(double width, double height, double x, double y);

}  // namespace kelvane

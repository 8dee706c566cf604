// The floating sign's window: always on top, without decorations, hidden from the taskbar,
// drawn with draw_sign. A drag anywhere but the grip moves it, a drag on the grip resizes
// it from the bottom-right corner, a double click toggles maximized. It is created hidden.
// Every member must be called on the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "sign/sign_drawing.h"

namespace kelvane {

// Window sizes in logical pixels.
struct FloatSignSizes {
  int default_width = 78;
  int default_height = 188;
  int min_width = 56;
  int min_height = 130;
  int max_width = 220;
  int max_height = 520;
};

class FloatSign {
 public:
  // Called 400 ms after the last change of the window's size (a resize drag, a maximize
  // toggle), once per gesture, with the new inner size in whole logical pixels.
  using SizeSaved = std::function<void(double width, double height)>;
  // Called after a close request (from the window manager) hid the window.
  using Closed = std::function<void()>;

  FloatSign(const FloatSignSizes& sizes, SizeSaved on_size_saved, Closed on_closed = {});
  ~FloatSign();
  FloatSign(const FloatSign&) = delete;
  FloatSign& operator=(const FloatSign&) = delete;

  // Shows the light and count and redraws.
  void set_status(SignLight light, std::uint32_t count);
  // Shows the window at `width` x `height` (clamped to the maximum), or at the default size
  // when either is 0, not a number or below the minimum; raises it when already shown.
  void show(double width = 0, double height = 0);
  void hide();
  bool visible() const;

  // The underlying window, owned by this object.
  GtkWindow* window() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane

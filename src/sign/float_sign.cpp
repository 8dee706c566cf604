#include "sign/float_sign.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sign/placement.h"

namespace kelvane {
namespace {

constexpr guint kSaveDelayMs = 400;
constexpr const char* kGripTooltip = "Drag to resize";

}  // namespace

struct FloatSign::Impl {
  FloatSignSizes sizes;
  SizeSaved on_size_saved;
  PositionSaved on_position_saved;
  Closed on_closed;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;

  SignLight light = SignLight::offline;  // all lamps dark until the first status
  std::uint32_t count = 0;
  bool grip_hover = false;
  std::string cursor;

  // A press that becomes a window move once the pointer travels past the drag threshold,
  // so that a double click still reaches the window.
  bool press_pending = false;
  guint press_button = 0;
  double press_x = 0;
  double press_y = 0;
  double press_root_x = 0;
  double press_root_y = 0;

  // The last size and position seen (or asked for by show), whether the user changed them
  // since they were last reported, and the pending report.
  bool size_known = false;
  int last_width = 0;
  int last_height = 0;
  bool size_changed_by_user = false;
  bool position_known = false;
  SignPosition last_position;
  bool position_changed_by_user = false;
  guint save_timer = 0;

  double width() const { return gtk_widget_get_allocated_width(area); }
  double height() const { return gtk_widget_get_allocated_height(area); }

  bool composited() const {
    GdkScreen* s = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(s);
    return gdk_screen_is_composited(s) && rgba && gtk_widget_get_visual(window) == rgba;
  }

  void set_cursor(const char* name) {
    GdkWindow* gdk = gtk_widget_get_window(area);
    if (!gdk || cursor == name) return;
    cursor = name;
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gdk), name);
    gdk_window_set_cursor(gdk, c);
    if (c) g_object_unref(c);
  }

  void set_grip_hover(bool hover) {
    if (hover == grip_hover) return;
    grip_hover = hover;
    gtk_widget_queue_draw(area);
  }

  // The monitors' usable areas, the primary one first.
  std::vector<ScreenRect> monitors() const {
    GdkDisplay* display = gtk_widget_get_display(window);
    std::vector<ScreenRect> areas;
    auto add = [&](GdkMonitor* monitor) {
      GdkRectangle r{};
      gdk_monitor_get_workarea(monitor, &r);
      areas.push_back({r.x, r.y, r.width, r.height});
    };
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary) add(primary);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor && monitor != primary) add(monitor);
    }
    return areas;
  }

  // Whether a pointer button is down: a drag (carried out by the window manager, which
  // then has the button's events) is still going on.
  bool button_held() const {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    return (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
  }

  void report_later() {
    if (save_timer) g_source_remove(save_timer);
    save_timer = g_timeout_add(kSaveDelayMs, &Impl::on_save_timer, this);
  }

  // Reports what the user changed since the last report.
  void report_now() {
    if (save_timer) {
      g_source_remove(save_timer);
      save_timer = 0;
    }
    if (size_changed_by_user) {
      size_changed_by_user = false;
      if (on_size_saved) on_size_saved(last_width, last_height);
    }
    if (position_changed_by_user) {
      position_changed_by_user = false;
      // A maximized window stands where the window manager put it; its place is the one
      // it goes back to.
      if (on_position_saved && !gtk_window_is_maximized(GTK_WINDOW(window)))
        on_position_saved(last_position);
    }
  }

  void size_changed(int w, int h) {
    if (size_known && w == last_width && h == last_height) return;
    bool first = !size_known;
    size_known = true;
    last_width = w;
    last_height = h;
    if (first) return;
    size_changed_by_user = true;
    report_later();
  }

  void position_changed(SignPosition p) {
    if (position_known && p == last_position) return;
    bool first = !position_known;
    position_known = true;
    last_position = p;
    if (first) return;
    position_changed_by_user = true;
    report_later();
  }

  static gboolean on_save_timer(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->save_timer = 0;
    if (self->button_held()) {
      self->report_later();  // the gesture has not ended yet
      return G_SOURCE_REMOVE;
    }
    self->report_now();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    draw_sign(cr, self->width(), self->height(), self->light, self->count, self->composited(),
              self->grip_hover);
    return TRUE;
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
    GtkWindow* win = GTK_WINDOW(self->window);
    bool grip = on_grip(self->width(), self->height(), e->x, e->y);
    if (e->type == GDK_2BUTTON_PRESS) {
      self->press_pending = false;
      if (!grip) {
        if (gtk_window_is_maximized(win))
          gtk_window_unmaximize(win);
        else
          gtk_window_maximize(win);
      }
      return TRUE;
    }
    if (e->type != GDK_BUTTON_PRESS) return TRUE;
    if (grip) {
      self->press_pending = false;
      gtk_window_begin_resize_drag(win, GDK_WINDOW_EDGE_SOUTH_EAST, static_cast<gint>(e->button),
                                   static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                   e->time);
      return TRUE;
    }
    self->press_pending = true;
    self->press_button = e->button;
    self->press_x = e->x;
    self->press_y = e->y;
    self->press_root_x = e->x_root;
    self->press_root_y = e->y_root;
    self->set_cursor("grabbing");
    return TRUE;
  }

  static gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
    self->press_pending = false;
    bool grip = on_grip(self->width(), self->height(), e->x, e->y);
    self->set_cursor(grip ? "nwse-resize" : "grab");
    return TRUE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->press_pending) {
      if (!(e->state & GDK_BUTTON1_MASK)) {
        self->press_pending = false;
      } else {
        if (gtk_drag_check_threshold(widget, static_cast<gint>(self->press_x),
                                     static_cast<gint>(self->press_y), static_cast<gint>(e->x),
                                     static_cast<gint>(e->y))) {
          self->press_pending = false;
          gtk_window_begin_move_drag(GTK_WINDOW(self->window),
                                     static_cast<gint>(self->press_button),
                                     static_cast<gint>(self->press_root_x),
                                     static_cast<gint>(self->press_root_y), e->time);
        }
        return TRUE;
      }
    }
    bool grip = on_grip(self->width(), self->height(), e->x, e->y);
    self->set_grip_hover(grip);
    if (!(e->state & GDK_BUTTON1_MASK)) self->set_cursor(grip ? "nwse-resize" : "grab");
    return TRUE;
  }

  static gboolean on_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    static_cast<Impl*>(data)->set_grip_hover(false);
    return FALSE;
  }

  static gboolean on_query_tooltip(GtkWidget*, gint x, gint y, gboolean keyboard,
                                   GtkTooltip* tooltip, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (keyboard || !on_grip(self->width(), self->height(), x, y)) return FALSE;
    SignLayout::Rect g = sign_layout(self->width(), self->height()).grip;
    GdkRectangle area{static_cast<int>(g.x), static_cast<int>(g.y), static_cast<int>(g.width),
                      static_cast<int>(g.height)};
    gtk_tooltip_set_text(tooltip, kGripTooltip);
    gtk_tooltip_set_tip_area(tooltip, &area);
    return TRUE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->size_changed(e->width, e->height);
    // Where gtk_window_move puts it: the top-left corner of its frame, on the whole screen.
    // Of a window that is not on screen (an event that arrives after hiding) GTK gives the
    // place it would ask for, not one the user chose.
    if (!gtk_widget_get_mapped(self->window)) return FALSE;
    SignPosition p;
    gtk_window_get_position(GTK_WINDOW(self->window), &p.x, &p.y);
    self->position_changed(p);
    return FALSE;
  }

  // Where the window system put a window shown without a position of ours: the place a
  // later move starts from (X sends no configure event for it).
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->position_known) {
      self->position_known = true;
      gtk_window_get_position(GTK_WINDOW(self->window), &self->last_position.x,
                              &self->last_position.y);
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->report_now();
    gtk_widget_hide(widget);
    self->press_pending = false;
    if (self->on_closed) self->on_closed();
    return TRUE;
  }

  static void on_composited_changed(GdkScreen*, gpointer data) {
    gtk_widget_queue_draw(static_cast<Impl*>(data)->area);
  }
};

FloatSign::FloatSign(const FloatSignSizes& sizes, SizeSaved on_size_saved,
                     PositionSaved on_position_saved, Closed on_closed)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.sizes = sizes;
  d.on_size_saved = std::move(on_size_saved);
  d.on_position_saved = std::move(on_position_saved);
  d.on_closed = std::move(on_closed);

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(d.window);
  gtk_window_set_role(win, "float");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_default_size(win, sizes.default_width, sizes.default_height);
  GdkGeometry geometry{};
  geometry.min_width = sizes.min_width;
  geometry.min_height = sizes.min_height;
  geometry.max_width = sizes.max_width;
  geometry.max_height = sizes.max_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));

  // A visual with alpha whenever the screen offers one, so that the corners turn
  // transparent as soon as a compositor runs; without one the sign fills the window.
  d.screen = gtk_widget_get_screen(d.window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(d.screen))
    gtk_widget_set_visual(d.window, visual);
  gtk_widget_set_app_paintable(d.window, TRUE);
  d.composited_handler = g_signal_connect(d.screen, "composited-changed",
                                          G_CALLBACK(&Impl::on_composited_changed), &d);

  d.area = gtk_drawing_area_new();
  gtk_widget_add_events(d.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
  gtk_widget_set_has_tooltip(d.area, TRUE);
  g_signal_connect(d.area, "draw", G_CALLBACK(&Impl::on_draw), &d);
  g_signal_connect(d.area, "button-press-event", G_CALLBACK(&Impl::on_press), &d);
  g_signal_connect(d.area, "button-release-event", G_CALLBACK(&Impl::on_release), &d);
  g_signal_connect(d.area, "motion-notify-event", G_CALLBACK(&Impl::on_motion), &d);
  g_signal_connect(d.area, "leave-notify-event", G_CALLBACK(&Impl::on_leave), &d);
  g_signal_connect(d.area, "query-tooltip", G_CALLBACK(&Impl::on_query_tooltip), &d);
  g_signal_connect(d.window, "configure-event", G_CALLBACK(&Impl::on_configure), &d);
  g_signal_connect(d.window, "delete-event", G_CALLBACK(&Impl::on_delete), &d);
  g_signal_connect(d.window, "map-event", G_CALLBACK(&Impl::on_map), &d);
  gtk_container_add(GTK_CONTAINER(d.window), d.area);
  gtk_widget_show(d.area);
}

FloatSign::~FloatSign() {
  if (impl_->save_timer) g_source_remove(impl_->save_timer);
  if (impl_->composited_handler)
    g_signal_handler_disconnect(impl_->screen, impl_->composited_handler);
  gtk_widget_destroy(impl_->window);
}

void FloatSign::set_status(SignLight light, std::uint32_t count) {
  if (light == impl_->light && count == impl_->count) return;
  impl_->light = light;
  impl_->count = count;
  gtk_widget_queue_draw(impl_->area);
}

void FloatSign::show(double width, double height, std::optional<SignPosition> position) {
  Impl& d = *impl_;
  const FloatSignSizes& s = d.sizes;
  int w = s.default_width;
  int h = s.default_height;
  if (std::isfinite(width) && std::isfinite(height) && width >= s.min_width &&
      height >= s.min_height) {
    w = static_cast<int>(std::lround(std::min<double>(width, s.max_width)));
    h = static_cast<int>(std::lround(std::min<double>(height, s.max_height)));
  }
  // A size the application asks for is not the user's change: nothing to save. (X sends
  // no configure event when the window comes back at the size it had.)
  d.size_known = true;
  d.last_width = w;
  d.last_height = h;
  GtkWindow* win = GTK_WINDOW(d.window);
  if (gtk_widget_get_visible(d.window)) {
    gtk_window_resize(win, w, h);
    gtk_window_present(win);
    return;
  }
  if (position) {
    // The monitor it stood on may be gone, or smaller now.
    const std::vector<ScreenRect> monitors = d.monitors();
    const ScreenRect placed = keep_on_screen({position->x, position->y, w, h}, monitors);
    w = placed.width;
    h = placed.height;
    d.last_width = w;
    d.last_height = h;
    gtk_window_move(win, placed.x, placed.y);
    d.position_known = true;
    d.last_position = {placed.x, placed.y};
  } else {
    d.position_known = false;  // where the window system puts it is not the user's choice
  }
  gtk_window_resize(win, w, h);
  gtk_widget_show(d.window);
}

void FloatSign::hide() {
  Impl& d = *impl_;
  d.press_pending = false;
  // A move that just ended is not lost, even when its configure event is still on its way
  // (the application quits right after a drag).
  if (gtk_widget_get_mapped(d.window)) {
    SignPosition p;
    gtk_window_get_position(GTK_WINDOW(d.window), &p.x, &p.y);
    d.position_changed(p);
  }
  d.report_now();
  gtk_widget_hide(d.window);
}

bool FloatSign::visible() const {
  return gtk_widget_get_visible(impl_->window);
}

GtkWindow* FloatSign::window() const {
  return GTK_WINDOW(impl_->window);
}

}  // namespace kelvane

#include "sign/float_sign.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sign/placement.h"

// The tooltip's window: a popup that the theme draws as it draws tooltips (its CSS name is
// "tooltip"), so that it can stand beside the sign rather than where GTK puts tooltips of
// tall widgets, under the pointer and over the lamps.
struct KelvaneSignTip {
  GtkWindow parent;
};
struct KelvaneSignTipClass {
  GtkWindowClass parent_class;
};
G_DEFINE_TYPE(KelvaneSignTip, kelvane_sign_tip, GTK_TYPE_WINDOW)

static void kelvane_sign_tip_class_init(KelvaneSignTipClass* klass) {
  gtk_widget_class_set_css_name(GTK_WIDGET_CLASS(klass), "tooltip");
}

static void kelvane_sign_tip_init(KelvaneSignTip*) {}

namespace kelvane {
namespace {

constexpr guint kSaveDelayMs = 400;
constexpr const char* kGripTooltip = "Drag to resize";
// What screen readers call the sign and its window.
constexpr const char* kAccessibleName = "kelvane";
// Between the sign and its tooltip; the tooltip's widest line in characters, as GTK's own.
constexpr int kTipGap = 6;
constexpr int kTipWidthChars = 70;
constexpr int kTipMargin = 6;  // around the text
// The focus ring, drawn inside the housing's edge while the keyboard is in use.
constexpr double kFocusInset = 3;
constexpr double kFocusWidth = 1.5;

// The window system's time for a double click (the desktop's setting).
guint double_click_ms(GtkWidget* widget) {
  gint ms = 400;
  g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &ms, nullptr);
  return static_cast<guint>(std::clamp(ms, 1, 5000));
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), -1);
  std::string out(e);
  g_free(e);
  return out;
}

}  // namespace

struct FloatSign::Impl {
  FloatSignSizes sizes;
  SizeSaved on_size_saved;
  PositionSaved on_position_saved;
  Closed on_closed;
  Requests requests;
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

  // A click waits for the double-click time before it counts (a second press makes it a
  // double click); the release it ended with opens the menu at the pointer.
  guint click_timer = 0;
  GdkEvent* click_event = nullptr;

  // The hover text as markup, and as plain text for screen readers; the tooltip's window
  // and its text.
  std::string details_markup;
  std::string details_text;
  GtkWidget* tip = nullptr;
  GtkWidget* tip_label = nullptr;
  ScreenRect tip_placed;

  // The menu, made anew each time it opens; an entry chosen waits for the menu to close.
  GtkWidget* menu = nullptr;
  std::string chosen_id;
  guint chosen_idle = 0;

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

  void cancel_click() {
    if (click_timer) {
      g_source_remove(click_timer);
      click_timer = 0;
    }
    if (click_event) {
      gdk_event_free(click_event);
      click_event = nullptr;
    }
  }

  void activate() {
    if (requests.activated) requests.activated();
  }

  static gboolean on_click_timer(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->click_timer = 0;
    self->activate();  // a menu it opens stands at the pointer (click_event)
    self->cancel_click();
    return G_SOURCE_REMOVE;
  }

  void close_menu() {
    if (menu && gtk_widget_get_visible(menu)) gtk_menu_popdown(GTK_MENU(menu));
  }

  void destroy_menu() {
    if (!menu) return;
    GtkWidget* old = menu;
    menu = nullptr;
    gtk_widget_destroy(old);
  }

  static void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "id"));
    if (!id) return;
    // Told once the menu has closed and its grab is gone: the handler may show a window,
    // hide this one or end the application.
    self->chosen_id = *id;
    if (self->chosen_idle) g_source_remove(self->chosen_idle);
    self->chosen_idle = g_idle_add(&Impl::on_chosen_idle, self);
  }

  static gboolean on_chosen_idle(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->chosen_idle = 0;
    std::string id = std::move(self->chosen_id);
    self->chosen_id.clear();
    if (self->requests.chosen) self->requests.chosen(id);
    return G_SOURCE_REMOVE;
  }

  GtkWidget* build_menu(const std::vector<SignMenuItem>& items) {
    GtkWidget* m = gtk_menu_new();
    gtk_menu_attach_to_widget(GTK_MENU(m), area, nullptr);
    for (const SignMenuItem& entry : items) {
      GtkWidget* item = nullptr;
      switch (entry.kind) {
        case SignMenuItem::Kind::separator:
          item = gtk_separator_menu_item_new();
          break;
        case SignMenuItem::Kind::line:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          gtk_widget_set_sensitive(item, FALSE);
          break;
        case SignMenuItem::Kind::check:
          item = gtk_check_menu_item_new_with_label(entry.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
          break;
        case SignMenuItem::Kind::normal:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          break;
      }
      if (entry.kind == SignMenuItem::Kind::normal || entry.kind == SignMenuItem::Kind::check) {
        g_object_set_data_full(G_OBJECT(item), "id", new std::string(entry.id),
                               [](gpointer p) { delete static_cast<std::string*>(p); });
        // Connected after the mark is set, so that setting it chooses nothing.
        g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_item_activate), this);
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
    }
    return m;
  }

  void open_menu() {
    if (!gtk_widget_get_mapped(window) || !requests.menu_items) return;
    const std::vector<SignMenuItem> items = requests.menu_items();
    if (items.empty()) return;
    destroy_menu();
    menu = build_menu(items);
    // The click that asked for it, the right click, or the key.
    GdkEvent* trigger = click_event ? gdk_event_copy(click_event) : gtk_get_current_event();
    const bool pointer =
        trigger && (trigger->type == GDK_BUTTON_PRESS || trigger->type == GDK_BUTTON_RELEASE);
    if (pointer) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    } else {
      gtk_menu_popup_at_widget(GTK_MENU(menu), area, GDK_GRAVITY_NORTH_EAST, GDK_GRAVITY_NORTH_WEST,
                               trigger);
      // Opened from the keyboard: the arrow keys start at the first entry that can be
      // chosen.
      gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), TRUE);
    }
    if (trigger) gdk_event_free(trigger);
  }

  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    draw_sign(cr, self->width(), self->height(), self->light, self->count, self->composited(),
              self->grip_hover);
    if (gtk_widget_has_visible_focus(widget)) {
      const SignLayout l = sign_layout(self->width(), self->height());
      const double inset = kFocusInset + kFocusWidth / 2;
      rounded_rect(cr, l.housing.x + inset, l.housing.y + inset, l.housing.width - 2 * inset,
                   l.housing.height - 2 * inset, l.corner_radius - inset);
      cairo_set_source_rgba(cr, 1, 1, 1, 0.75);
      cairo_set_line_width(cr, kFocusWidth);
      cairo_stroke(cr);
    }
    return TRUE;
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->type == GDK_BUTTON_PRESS &&
        gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent*>(e))) {
      self->cancel_click();
      self->press_pending = false;
      self->open_menu();
      return TRUE;
    }
    if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
    GtkWindow* win = GTK_WINDOW(self->window);
    bool grip = on_grip(self->width(), self->height(), e->x, e->y);
    // A second press while a click waits: a double click (GDK tells it next, and then no
    // click is left), or a click of its own somewhere else.
    if (e->type == GDK_BUTTON_PRESS) self->cancel_click();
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
    if (e->type != GDK_BUTTON_PRESS) {
      self->press_pending = false;  // a triple click is no click either
      return TRUE;
    }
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

  static gboolean on_release(GtkWidget* widget, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
    // Neither a drag (which the window system carries out, so that no release comes here)
    // nor the grip nor a double click: a click.
    const bool click = self->press_pending;
    self->press_pending = false;
    if (click) {
      self->cancel_click();
      self->click_event = gdk_event_copy(reinterpret_cast<GdkEvent*>(e));
      self->click_timer = g_timeout_add(double_click_ms(widget), &Impl::on_click_timer, self);
    }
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
    if (!keyboard && on_grip(self->width(), self->height(), x, y)) {
      SignLayout::Rect g = sign_layout(self->width(), self->height()).grip;
      GdkRectangle area{static_cast<int>(g.x), static_cast<int>(g.y), static_cast<int>(g.width),
                        static_cast<int>(g.height)};
      gtk_label_set_text(GTK_LABEL(self->tip_label), kGripTooltip);
      gtk_tooltip_set_tip_area(tooltip, &area);
      return TRUE;
    }
    if (self->details_markup.empty()) return FALSE;
    gtk_label_set_markup(GTK_LABEL(self->tip_label), self->details_markup.c_str());
    return TRUE;
  }

  // Puts the tooltip beside the sign (placement.h's beside), on the sign's monitor.
  void place_tip() {
    GdkWindow* sign = gtk_widget_get_window(window);
    if (!sign || !gtk_widget_get_mapped(window)) return;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(sign, &frame);
    GdkRectangle work{};
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(sign), sign);
    if (!monitor) return;
    gdk_monitor_get_workarea(monitor, &work);
    GtkRequisition size{};
    gtk_widget_get_preferred_size(tip, nullptr, &size);
    const ScreenRect placed =
        beside({frame.x, frame.y, frame.width, frame.height}, size.width, size.height,
               {work.x, work.y, work.width, work.height}, kTipGap);
    if (placed == tip_placed && gtk_widget_get_mapped(tip)) return;
    tip_placed = placed;
    gtk_window_move(GTK_WINDOW(tip), placed.x, placed.y);
  }

  // GTK has just put the tooltip where it puts them, before showing it.
  static void on_tip_moved(GdkWindow*, gpointer, gpointer, gboolean, gboolean, gpointer data) {
    static_cast<Impl*>(data)->place_tip();
  }

  static void on_tip_realize(GtkWidget* widget, gpointer data) {
    g_signal_connect(gtk_widget_get_window(widget), "moved-to-rect",
                     G_CALLBACK(&Impl::on_tip_moved), data);
  }

  // New text in a tooltip on screen changes its size.
  static void on_tip_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
    if (gtk_widget_get_mapped(widget)) static_cast<Impl*>(data)->place_tip();
  }

  void make_tip() {
    tip = GTK_WIDGET(g_object_new(kelvane_sign_tip_get_type(), "type", GTK_WINDOW_POPUP, nullptr));
    GtkWindow* w = GTK_WINDOW(tip);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_TOOLTIP);
    gtk_window_set_resizable(w, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(tip), GTK_STYLE_CLASS_BACKGROUND);
    // With alpha, as the sign: the theme's translucent background and rounded corners under
    // a compositor, and without one the background's colour on a window of its own (never
    // blended with whatever stood there before).
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(tip, visual);
    tip_label = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(tip_label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(tip_label), kTipWidthChars);
    gtk_label_set_xalign(GTK_LABEL(tip_label), 0);
    gtk_widget_set_margin_start(tip_label, kTipMargin);
    gtk_widget_set_margin_end(tip_label, kTipMargin);
    gtk_widget_set_margin_top(tip_label, kTipMargin);
    gtk_widget_set_margin_bottom(tip_label, kTipMargin);
    gtk_container_add(GTK_CONTAINER(tip), tip_label);
    gtk_widget_show(tip_label);
    g_signal_connect(tip, "realize", G_CALLBACK(&Impl::on_tip_realize), this);
    g_signal_connect(tip, "size-allocate", G_CALLBACK(&Impl::on_tip_allocate), this);
    gtk_widget_set_tooltip_window(area, w);
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
    switch (e->keyval) {
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
      case GDK_KEY_space:
      case GDK_KEY_KP_Space:
        static_cast<Impl*>(data)->activate();
        return TRUE;
      default:
        return FALSE;
    }
  }

  // The Menu key and Shift+F10.
  static gboolean on_popup_menu(GtkWidget*, gpointer data) {
    static_cast<Impl*>(data)->open_menu();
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
    self->close_menu();
    self->cancel_click();
    gtk_widget_hide(widget);
    self->press_pending = false;
    if (self->on_closed) self->on_closed();
    return TRUE;
  }

  // The focus ring shows once the keyboard is used (GTK then makes the focus visible).
  static void on_focus_visible(GObject*, GParamSpec*, gpointer data) {
    gtk_widget_queue_draw(static_cast<Impl*>(data)->area);
  }

  static void on_composited_changed(GdkScreen*, gpointer data) {
    gtk_widget_queue_draw(static_cast<Impl*>(data)->area);
  }
};

FloatSign::FloatSign(const FloatSignSizes& sizes, SizeSaved on_size_saved,
                     PositionSaved on_position_saved, Closed on_closed, Requests requests)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.sizes = sizes;
  d.on_size_saved = std::move(on_size_saved);
  d.on_position_saved = std::move(on_position_saved);
  d.on_closed = std::move(on_closed);
  d.requests = std::move(requests);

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
                                    GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  gtk_widget_set_has_tooltip(d.area, TRUE);
  gtk_widget_set_can_focus(d.area, TRUE);
  atk_object_set_name(gtk_widget_get_accessible(d.area), kAccessibleName);
  atk_object_set_name(gtk_widget_get_accessible(d.window), kAccessibleName);
  g_signal_connect(d.area, "draw", G_CALLBACK(&Impl::on_draw), &d);
  g_signal_connect(d.area, "button-press-event", G_CALLBACK(&Impl::on_press), &d);
  g_signal_connect(d.area, "button-release-event", G_CALLBACK(&Impl::on_release), &d);
  g_signal_connect(d.area, "motion-notify-event", G_CALLBACK(&Impl::on_motion), &d);
  g_signal_connect(d.area, "leave-notify-event", G_CALLBACK(&Impl::on_leave), &d);
  g_signal_connect(d.area, "query-tooltip", G_CALLBACK(&Impl::on_query_tooltip), &d);
  g_signal_connect(d.area, "key-press-event", G_CALLBACK(&Impl::on_key_press), &d);
  g_signal_connect(d.area, "popup-menu", G_CALLBACK(&Impl::on_popup_menu), &d);
  g_signal_connect(d.window, "configure-event", G_CALLBACK(&Impl::on_configure), &d);
  g_signal_connect(d.window, "delete-event", G_CALLBACK(&Impl::on_delete), &d);
  g_signal_connect(d.window, "map-event", G_CALLBACK(&Impl::on_map), &d);
  g_signal_connect(d.window, "notify::focus-visible", G_CALLBACK(&Impl::on_focus_visible), &d);
  gtk_container_add(GTK_CONTAINER(d.window), d.area);
  gtk_widget_show(d.area);
  d.make_tip();
  // Keys go to the sign whenever its window has the focus.
  gtk_widget_grab_focus(d.area);
}

FloatSign::~FloatSign() {
  if (impl_->save_timer) g_source_remove(impl_->save_timer);
  if (impl_->chosen_idle) g_source_remove(impl_->chosen_idle);
  impl_->cancel_click();
  impl_->destroy_menu();
  if (impl_->composited_handler)
    g_signal_handler_disconnect(impl_->screen, impl_->composited_handler);
  // The sign first: GTK takes down a tooltip it shows as the sign goes, and must not be
  // left holding a tooltip window that is gone.
  gtk_widget_destroy(impl_->window);
  gtk_widget_destroy(impl_->tip);
}

void FloatSign::set_status(SignLight light, std::uint32_t count) {
  if (light == impl_->light && count == impl_->count) return;
  impl_->light = light;
  impl_->count = count;
  gtk_widget_queue_draw(impl_->area);
}

void FloatSign::set_details(const std::string& title, const std::string& body) {
  Impl& d = *impl_;
  const char* between = !title.empty() && !body.empty() ? "\n" : "";
  std::string markup =
      (title.empty() ? std::string() : "<b>" + escaped(title) + "</b>") + between + escaped(body);
  if (markup == d.details_markup) return;
  d.details_markup = std::move(markup);
  d.details_text = title + between + body;
  atk_object_set_description(gtk_widget_get_accessible(d.area), d.details_text.c_str());
  // A tooltip on screen is asked for again, and so shows the new text.
  gtk_widget_trigger_tooltip_query(d.area);
}

void FloatSign::open_menu() {
  impl_->open_menu();
}

GtkMenu* FloatSign::open_menu_widget() const {
  GtkWidget* menu = impl_->menu;
  return menu && gtk_widget_get_visible(menu) ? GTK_MENU(menu) : nullptr;
}

bool FloatSign::click_pending() const {
  return impl_->click_timer != 0;
}

std::optional<FloatSign::ShownTip> FloatSign::shown_tip() const {
  GtkWidget* tip = impl_->tip;
  GdkWindow* gdk = gtk_widget_get_window(tip);
  if (!gdk || !gtk_widget_get_mapped(tip)) return std::nullopt;
  ShownTip shown;
  shown.text = gtk_label_get_text(GTK_LABEL(impl_->tip_label));
  gdk_window_get_origin(gdk, &shown.x, &shown.y);
  shown.width = gdk_window_get_width(gdk);
  shown.height = gdk_window_get_height(gdk);
  return shown;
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
  d.close_menu();
  d.cancel_click();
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

GtkWidget* FloatSign::sign_widget() const {
  return impl_->area;
}

}  // namespace kelvane

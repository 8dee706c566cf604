// The floating sign's window on a real (virtual) X server: with_xvfb.sh starts one for
// every run. There is no window manager, so GDK itself carries out the move and resize
// drags, and the window properties are what a window manager would read.
#include "sign/float_sign.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the GTK main loop for at least `ms` milliseconds. Pending events are drained without
// blocking and the loop sleeps 2 ms between rounds, so timers and X events are handled in the
// test's own thread. Tests use it where nothing is supposed to happen and there is no condition to
// wait for.
void pump(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

// Handles events until `done` holds and returns at once when it does, so a generous limit costs
// time only when a test fails. The condition is checked after each drain of the queue, which lets
// it see the effects of events just handled.
bool pump_until(const std::function<bool()>& done, int ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    g_usleep(2000);
  }
  // A last look, for a condition that became true during the final sleep or when `ms` is 0 and the
  // loop never ran.
  return done();
}

Display* xdisplay() {
  return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// The widget must be realized: before that it has no GdkWindow and so no X id.
Window xid(GtkWindow* w) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
}

std::pair<int, int> size_of(GtkWindow* w) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(w, &width, &height);
  return {width, height};
}

// In root window coordinates, the same ones the faked pointer events use, so tests can add an
// offset inside the sign to the window's origin.
std::pair<int, int> origin_of(GtkWindow* w) {
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
  return {x, y};
}

// The names of the atoms in the window's _NET_WM_STATE.
std::vector<std::string> net_wm_state(GtkWindow* w) {
  Display* d = xdisplay();
  Atom type = None;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  // Reads up to 64 units of 32 bits, which is up to 64 atoms. When the window lacks the property,
  // `data` stays null and the result is an empty list.
  if (XGetWindowProperty(d, xid(w), XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                         &type, &format, &n, &after, &data) == Success &&
      data) {
    // Xlib hands out format 32 data as an array of longs, whatever the size of a long, so it can
    // be read as Atom directly.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      char* name = XGetAtomName(d, atoms[i]);
      names.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return names;
}

// One call of the size callback, with the time it came, from which the debounce test works out the
// delay.
struct Saved {
  double width;
  double height;
  Clock::time_point at;
};

class FloatSignTest : public ::testing::Test {
 protected:
  // The six sizes are the default (78 x 188), the minimum (56 x 130) and the maximum (220 x 520),
  // and the numbers in the tests below follow from them. The callbacks only record what they are
  // told; `menu_items` hands out `menu_` as it is at the time of the call, so a test can change
  // the entries between two openings.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    sign_ = std::make_unique<FloatSign>(
        FloatSignSizes{78, 188, 56, 130, 220, 520},
        [this](double w, double h) {
          saved_.push_back({w, h, Clock::now()});
        },
        [this](SignPosition p) { positions_.push_back(p); }, [this] { ++closed_; },
        FloatSign::Requests{
            .menu_items = [this] { return menu_; },
            .chosen = [this](const std::string& id) { chosen_.push_back(id); },
            .activated = [this] { ++activated_; },
        });
  }

  // The sign goes first because its callbacks write to members declared after it, which would be
  // destroyed before it if it were left to the destructor. Pumping afterwards lets GTK finish with
  // the window before the next test makes its own.
  void TearDown() override {
    sign_.reset();
    pump(20);
  }

  GtkWindow* win() const { return sign_->window(); }

  // Shows the sign and waits until it is on screen at its first size.
  void show_and_wait(double w = 0, double h = 0) {
    // With 0 for both, the sign takes its default size. The extra 100 ms after mapping let the
    // first size and position events arrive, so they are not mistaken for a later change.
    sign_->show(w, h);
    ASSERT_TRUE(pump_until([this] { return gtk_widget_get_mapped(GTK_WIDGET(win())); }));
    pump(100);
  }

  // Resizes from the program, not by the grip, and waits until GTK reports the new size. Sizes
  // must lie within the limits, as a clamped one would never equal `w` x `h` and the wait would
  // run out.
  void resize_and_wait(int w, int h) {
    gtk_window_resize(win(), w, h);
    ASSERT_TRUE(pump_until([&] {
      return size_of(win()) == std::pair{w, h};
    })) << size_of(win()).first
        << "x" << size_of(win()).second;
  }

  std::unique_ptr<FloatSign> sign_;
  std::vector<Saved> saved_;
  std::vector<SignPosition> positions_;
  int closed_ = 0;
  using Kind = SignMenuItem::Kind;
  // The order matters: the menu test activates the entry at index 3 and later erases the first
  // two, leaving Settings and the check entry.
  std::vector<SignMenuItem> menu_ = {{"", "a.txt \u2014 bo", Kind::line, false},
                                     {"", "", Kind::separator, false},
                                     {"settings", "Settings\u2026", Kind::normal, false},
                                     {"notify", "Notify_me", Kind::check, true}};
  std::vector<std::string> chosen_;
  int activated_ = 0;
};

// The entries of a menu: label (empty for a separator), whether it can be chosen, and its
// mark ('x', ' ', or '-' for an entry without one).
std::vector<std::tuple<std::string, bool, char>> entries(GtkMenu* menu) {
  std::vector<std::tuple<std::string, bool, char>> out;
  // The list is a new one but the widgets in it still belong to the menu, so only the list is
  // freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    char mark = '-';
    // Only check entries have a state to read. The others keep '-', which tells "no mark" apart
    // from "not checked".
    if (GTK_IS_CHECK_MENU_ITEM(item))
      mark = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? 'x' : ' ';
    out.emplace_back(label ? label : "", gtk_widget_is_sensitive(item) != FALSE, mark);
  }
  g_list_free(children);
  return out;
}

// Separators count towards the index. An index past the end gives null.
GtkWidget* entry_at(GtkMenu* menu, guint index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  auto* item = GTK_WIDGET(g_list_nth_data(children, index));
  g_list_free(children);
  return item;
}

TEST_F(FloatSignTest, ShowsUndecoratedAboveOtherWindowsAndOffTheTaskbar) {
  EXPECT_FALSE(sign_->visible());
  show_and_wait();
  EXPECT_TRUE(sign_->visible());
  EXPECT_EQ(size_of(win()), (std::pair{78, 188}));
  EXPECT_FALSE(gtk_window_get_decorated(win()));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(win()));
  // The order of the atoms in the property is not fixed, so each wanted one is searched for and
  // further ones do no harm.
  std::vector<std::string> state = net_wm_state(win());
  for (const char* want :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(state.begin(), state.end(), want), state.end()) << want;
  }
  // The window manager is told the size limits.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(xdisplay(), xid(win()), &hints, &supplied));
  // A size in the hints means something only if its flag is set, so the flags are required before
  // the numbers are compared.
  ASSERT_TRUE(hints.flags & PMinSize);
  ASSERT_TRUE(hints.flags & PMaxSize);
  EXPECT_EQ(hints.min_width, 56);
  EXPECT_EQ(hints.min_height, 130);
  EXPECT_EQ(hints.max_width, 220);
  EXPECT_EQ(hints.max_height, 520);
  // A visual with alpha, so that a compositor shows the corners as transparent.
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win())));
  ASSERT_NE(rgba, nullptr) << "the X server offers no visual with alpha";
  EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(win())), rgba);
}

// Two ways of treating a bad size are told apart. Too large a size given to show() is cut down to
// the maximum, while one below the minimum is dropped as a whole: 40 x 300 becomes 78 x 188, not
// 56 x 300. A resize of the window itself is clamped at both ends.
TEST_F(FloatSignTest, SizesOutsideTheLimitsAreClampedOrReplacedByTheDefault) {
  show_and_wait(150, 300);
  EXPECT_EQ(size_of(win()), (std::pair{150, 300}));
  sign_->show(1000, 1000);
  EXPECT_TRUE(pump_until([this] { return size_of(win()) == std::pair{220, 520}; }));
  sign_->show(40, 300);  // below the minimum width: the default size
  EXPECT_TRUE(pump_until([this] { return size_of(win()) == std::pair{78, 188}; }));
  gtk_window_resize(win(), 10, 10);
  EXPECT_TRUE(pump_until([this] { return size_of(win()) == std::pair{56, 130}; }));
  gtk_window_resize(win(), 5000, 5000);
  EXPECT_TRUE(pump_until([this] { return size_of(win()) == std::pair{220, 520}; }));
}

TEST_F(FloatSignTest, AResizeIsSavedOnce400MillisecondsAfterTheLastChange) {
  show_and_wait();
  resize_and_wait(90, 200);
  resize_and_wait(100, 230);
  resize_and_wait(120, 260);
  Clock::time_point last = Clock::now();
  ASSERT_TRUE(pump_until([this] { return !saved_.empty(); }));
  // Longer than the 400 ms delay, so a second save caused by any of the three resizes would have
  // come by now.
  pump(700);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].width, 120);
  EXPECT_EQ(saved_[0].height, 260);
  // `last` is taken a little after the window saw the size, hence some slack.
  EXPECT_GE(saved_[0].at - last, std::chrono::milliseconds(350));

  // A second gesture saves again.
  resize_and_wait(110, 250);
  ASSERT_TRUE(pump_until([this] { return saved_.size() == 2; }));
  EXPECT_EQ(saved_[1].width, 110);
  EXPECT_EQ(saved_[1].height, 250);
}

// Sizes set through show() are not the user's, whether the sign was hidden or already on screen.
// The final wait outlasts the save delay, so a save that was merely pending would show up.
TEST_F(FloatSignTest, ShowingAtASavedSizeSavesNothing) {
  show_and_wait(150, 300);
  sign_->hide();
  pump(50);
  show_and_wait(160, 320);
  sign_->show(170, 330);  // while shown
  ASSERT_TRUE(pump_until([this] { return size_of(win()) == std::pair{170, 330}; }));
  pump(700);
  EXPECT_TRUE(saved_.empty());
}

// Showing the window at the size it already had need not bring a size change. Whatever keeps a
// shown size from being saved must therefore not swallow the next real resize.
TEST_F(FloatSignTest, AResizeAfterShowingAgainAtTheSameSizeIsSaved) {
  show_and_wait(150, 300);
  sign_->hide();
  pump(50);
  show_and_wait(150, 300);
  resize_and_wait(140, 280);
  ASSERT_TRUE(pump_until([this] { return !saved_.empty(); }));
  EXPECT_EQ(saved_.back().width, 140);
  EXPECT_EQ(saved_.back().height, 280);
}

// The screen of with_xvfb.sh is one monitor of 1280 x 1024.
TEST_F(FloatSignTest, ShownAtARememberedPositionKeptWhollyOnScreen) {
  struct Case {
    SignPosition asked;
    std::pair<int, int> origin;
  };
  // The furthest origin that keeps the default size on screen is 1280 - 78 = 1202 across and 1024
  // - 188 = 836 down. So 1250,900 becomes 1202,836, and -4000,3000 becomes 0,836.
  for (const Case& c : {Case{{300, 240}, {300, 240}}, Case{{1250, 900}, {1202, 836}},
                        Case{{-4000, 3000}, {0, 836}}}) {
    show_and_wait(0, 0);  // a size of its own is not asked for: the default
    sign_->hide();
    pump(50);
    sign_->show(0, 0, c.asked);
    ASSERT_TRUE(pump_until([&] { return origin_of(win()) == c.origin; }))
        << c.asked.x << "," << c.asked.y << " -> " << origin_of(win()).first << ","
        << origin_of(win()).second;
    EXPECT_EQ(size_of(win()), (std::pair{78, 188}));
    // Hiding reports a move that is still waiting, so this would also bring out a placement
    // wrongly taken for a move.
    sign_->hide();
    pump(50);
  }
  // Placing it is not the user's move.
  pump(500);
  EXPECT_TRUE(positions_.empty());
  EXPECT_TRUE(saved_.empty());
}

// A move that has not been reported yet is reported when the window is hidden (as the
// application does when it quits), at once and only then.
TEST_F(FloatSignTest, HidingReportsAMoveAtOnce) {
  show_and_wait(0, 0);
  gtk_window_move(win(), 420, 330);
  ASSERT_TRUE(pump_until([this] { return origin_of(win()) == std::pair{420, 330}; }));
  // Holds only while the delay before a move is reported is still running, so nothing slow may be
  // put between the move and this line.
  EXPECT_TRUE(positions_.empty());
  sign_->hide();
  // No events are handled between hide() and this check: the callback has to run inside hide()
  // itself. The wait further down shows that the delayed report does not follow as a second one.
  ASSERT_EQ(positions_.size(), 1u);
  EXPECT_EQ(positions_[0], (SignPosition{420, 330}));
  pump(700);
  EXPECT_EQ(positions_.size(), 1u);
  EXPECT_TRUE(saved_.empty());
}

TEST_F(FloatSignTest, ACloseRequestHidesTheWindow) {
  show_and_wait();
  // GTK delivers the close request from the main loop, hence the wait. The window must be hidden
  // and not destroyed, since the same one is shown again below.
  gtk_window_close(win());
  ASSERT_TRUE(pump_until([this] { return !sign_->visible(); }));
  EXPECT_EQ(closed_, 1);
  show_and_wait();
  EXPECT_TRUE(sign_->visible());
}

TEST_F(FloatSignTest, WithoutDetailsOnlyTheGripHasATooltip) {
  show_and_wait();
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(win()));
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(gtk_widget_get_has_tooltip(area));
  // The signal is emitted by hand, without a hovering pointer, and its handler expects a tooltip
  // object to fill in. The result tells whether a tooltip would be shown at that point of the
  // widget.
  GtkTooltip* tooltip = GTK_TOOLTIP(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
  const auto query = [&](int x, int y) {
    gboolean shown = FALSE;
    g_signal_emit_by_name(area, "query-tooltip", x, y, FALSE, tooltip, &shown);
    return shown != FALSE;
  };
  // 10 pixels in from the bottom right corner lies on the grip. The next two points are the middle
  // of the sign and one in the grip's column near the top, so being close to the right edge is not
  // enough.
  EXPECT_TRUE(query(78 - 10, 188 - 10));
  EXPECT_FALSE(query(39, 94));
  EXPECT_FALSE(query(78 - 10, 20));
  g_object_unref(tooltip);
}

// The window's own pixels, as the X server holds them.
class Shot {
 public:
  // Reads the picture back from the server and owns it, which is why copying is disabled. The
  // result can be null, so ok() comes before any call of at().
  explicit Shot(GtkWindow* w)
      : pixbuf_(gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(w)), 0, 0,
                                           size_of(w).first, size_of(w).second)) {}
  ~Shot() {
    if (pixbuf_) g_object_unref(pixbuf_);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  bool ok() const { return pixbuf_ != nullptr; }
  // R, G, B and A (255 when the picture has no alpha) of the pixel at (x, y).
  std::vector<int> at(double x, double y) const {
    // Rows may be padded, so the step from row to row is the rowstride and not width times
    // channels. Coordinates are cut to whole pixels and not checked against the picture's size;
    // the caller has to stay inside it.
    const guchar* row = gdk_pixbuf_read_pixels(pixbuf_) +
                        std::ptrdiff_t{static_cast<int>(y)} * gdk_pixbuf_get_rowstride(pixbuf_);
    const guchar* p =
        row + std::ptrdiff_t{static_cast<int>(x)} * gdk_pixbuf_get_n_channels(pixbuf_);
    return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pixbuf_) ? p[3] : 255};
  }

 private:
  GdkPixbuf* pixbuf_;
};

// Compares channel by channel, so a want of 0xE8 (232) accepts 229 to 235 at the default
// tolerance. Three values mean an opaque colour: alpha 255 is added.
bool near(const std::vector<int>& got, std::vector<int> want, int tolerance = 3) {
  if (want.size() == 3) want.push_back(255);
  for (std::size_t i = 0; i < 4; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

std::string show(const std::vector<int>& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
         std::to_string(c[3]);
}

// The details are markup-escaped for the tooltip and given as they are to screen readers.
TEST_F(FloatSignTest, DetailsAreTheDescriptionAndTheTooltipBesideTheGrip) {
  AtkObject* accessible = gtk_widget_get_accessible(sign_->sign_widget());
  EXPECT_STREQ(atk_object_get_name(accessible), "kelvane");
  // `text` is title and body joined by a newline, which is left out when either of them is empty.
  const struct {
    const char* title;
    const char* body;
    const char* text;
  } cases[] = {
      {"kelvane \u00b7 <don't> & touch", "a.txt \u2014 bo & <al>\nb.txt",
       "kelvane \u00b7 <don't> & touch\na.txt \u2014 bo & <al>\nb.txt"},
      {"kelvane \u00b7 all clear", "", "kelvane \u00b7 all clear"},
      {"", "only a body", "only a body"},
  };
  show_and_wait();
  GtkWidget* area = sign_->sign_widget();
  GtkTooltip* tooltip = GTK_TOOLTIP(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
  const auto query = [&](int x, int y, gboolean keyboard) {
    gboolean shown = FALSE;
    g_signal_emit_by_name(area, "query-tooltip", x, y, keyboard, tooltip, &shown);
    return shown != FALSE;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sign_->set_details(c.title, c.body);
    EXPECT_STREQ(atk_object_get_description(accessible), c.text);
    // The middle of the sign, where there is no tooltip as long as no details are set.
    EXPECT_TRUE(query(39, 94, FALSE));
    EXPECT_TRUE(query(78 - 10, 188 - 10, TRUE));  // from the keyboard: the details
  }
  g_object_unref(tooltip);
}

TEST_F(FloatSignTest, SetStatusRedrawsTheLamps) {
  show_and_wait();
  // Worked out for the default size the window was shown at, so the lamp positions match the
  // pixels of the picture. Index 0 is the red lamp and index 2 the green one.
  const SignLayout l = sign_layout(78, 188);
  // Beside the lamp's centre, clear of the count.
  const auto lamp = [&l](int i) {
    return std::pair{l.lamps[i].x + l.lamp_radius * 0.75, l.lamps[i].y};
  };
  const std::vector<int> red{0xE8, 0x51, 0x3B};
  const std::vector<int> green{0x51, 0xCF, 0x66};
  const std::vector<int> housing{0x2A, 0x26, 0x22};

  sign_->set_status(SignLight::red, 3);
  pump(150);
  {
    Shot shot(win());
    ASSERT_TRUE(shot.ok());
    EXPECT_TRUE(near(shot.at(lamp(0).first, lamp(0).second), red))
        << show(shot.at(lamp(0).first, lamp(0).second));
    // The wide tolerance makes this stricter: an unlit lamp must differ from the lit colour by
    // more than 30 in at least one channel.
    EXPECT_FALSE(near(shot.at(lamp(2).first, lamp(2).second), green, 30));
    // No compositor runs: the housing fills the window up to its corners.
    EXPECT_TRUE(near(shot.at(0, 187), housing, 4)) << show(shot.at(0, 187));
  }
  sign_->set_status(SignLight::green, 3);
  pump(150);
  {
    Shot shot(win());
    ASSERT_TRUE(shot.ok());
    EXPECT_TRUE(near(shot.at(lamp(2).first, lamp(2).second), green))
        << show(shot.at(lamp(2).first, lamp(2).second));
    EXPECT_FALSE(near(shot.at(lamp(0).first, lamp(0).second), red, 30));
  }
}

TEST_F(FloatSignTest, UnderACompositorTheCornersTurnTransparent) {
  show_and_wait();
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win()));
  // The test needs to see both states, so it has to start without a compositor.
  ASSERT_FALSE(gdk_screen_is_composited(screen));
  std::string display = gdk_display_get_name(gdk_display_get_default());
  gchar* argv[] = {const_cast<gchar*>("xcompmgr"), const_cast<gchar*>("-d"), display.data(),
                   nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // With G_SPAWN_DO_NOT_REAP_CHILD the child is left for waitpid() below, so the pid stays valid
  // until the test has stopped it.
  ASSERT_TRUE(g_spawn_async(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error))
      << (error ? error->message : "");
  // GDK learns of the compositor through X events, so the loop has to run. The pause after it
  // leaves time for the redraw with rounded corners.
  EXPECT_TRUE(pump_until([screen] { return gdk_screen_is_composited(screen) != FALSE; }));
  pump(200);
  {
    Shot shot(win());
    ASSERT_TRUE(shot.ok());
    // Only the alpha counts here. 77 is the last column of the 78 pixel wide window, and the point
    // at 39,8 shows that the middle of the top edge stays opaque.
    EXPECT_EQ(shot.at(0, 0)[3], 0) << show(shot.at(0, 0));
    EXPECT_EQ(shot.at(77, 0)[3], 0) << show(shot.at(77, 0));
    EXPECT_TRUE(near(shot.at(39, 8), {0x2A, 0x26, 0x22})) << show(shot.at(39, 8));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  g_spawn_close_pid(pid);
  // Without the compositor the housing fills the window again.
  EXPECT_TRUE(pump_until([screen] { return gdk_screen_is_composited(screen) == FALSE; }));
  pump(200);
  Shot shot(win());
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(near(shot.at(0, 187), {0x2A, 0x26, 0x22}, 4)) << show(shot.at(0, 187));
}

// Real pointer input through the XTest extension.
class FloatSignPointerTest : public FloatSignTest {
 protected:
  void SetUp() override {
    FloatSignTest::SetUp();
    // A failed assertion in the base class returns only from the base class's SetUp, so it is
    // checked before `sign_` is used.
    if (HasFatalFailure()) return;
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    ASSERT_TRUE(XTestQueryExtension(xdisplay(), &event, &error, &major, &minor));
    // Moved before it is shown, so that it appears at 200,150. The tests below write their pointer
    // positions as this origin plus an offset inside the sign.
    gtk_window_move(win(), 200, 150);
    show_and_wait();
    ASSERT_TRUE(pump_until([this] { return origin_of(win()) == std::pair{200, 150}; }));
  }

  void pointer_to(int x, int y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    // The request would otherwise wait in Xlib's buffer; it must be on its way to the server
    // before the pump that handles its effect.
    XFlush(xdisplay());
    pump(30);
  }
  void button(bool down, unsigned int which = 1) {
    XTestFakeButtonEvent(xdisplay(), which, down ? True : False, CurrentTime);
    XFlush(xdisplay());
    pump(30);
  }
  // A press and release at once, as a quick click: a menu the press opens stays open (GTK
  // closes it on a release more than half a second later, away from its entries).
  void click(unsigned int which) {
    XTestFakeButtonEvent(xdisplay(), which, True, CurrentTime);
    XTestFakeButtonEvent(xdisplay(), which, False, CurrentTime);
    XFlush(xdisplay());
    pump(30);
  }
  // Presses at (x, y) on the screen, drags by (dx, dy) in steps and lets go.
  void drag(int x, int y, int dx, int dy) {
    pointer_to(x, y);
    button(true);
    // Five steps give GTK several motion events, as a hand would. Multiplying before dividing
    // makes the last step land exactly on dx, dy: for 60,45 the steps are 12,9 then 24,18 and so
    // on up to 60,45.
    for (int i = 1; i <= 5; ++i) pointer_to(x + dx * i / 5, y + dy * i / 5);
    button(false);
    pump(100);
  }
};

TEST_F(FloatSignPointerTest, DraggingALampMovesTheWindowAndSavesWhereItEnded) {
  // The window follows the pointer, so the origin goes from 200,150 by 60,45 to 260,195.
  drag(200 + 39, 150 + 40, 60, 45);
  EXPECT_TRUE(pump_until([this] {
    return origin_of(win()) == std::pair{260, 195};
  })) << origin_of(win()).first
      << "," << origin_of(win()).second;
  EXPECT_EQ(size_of(win()), (std::pair{78, 188}));
  ASSERT_TRUE(pump_until([this] { return !positions_.empty(); }));
  pump(600);
  // Once, where the drag ended; the size is not the drag's business.
  ASSERT_EQ(positions_.size(), 1u);
  EXPECT_EQ(positions_[0], (SignPosition{260, 195}));
  EXPECT_TRUE(saved_.empty());
  // Past the time for a double click: the drag was no click.
  EXPECT_EQ(activated_, 0);
  EXPECT_FALSE(sign_->click_pending());
}

// While the button is held nothing is saved, however long the pointer rests; letting go
// saves once.
TEST_F(FloatSignPointerTest, AMoveIsSavedOnlyOnceTheButtonIsUp) {
  pointer_to(200 + 39, 150 + 40);
  button(true);
  for (int i = 1; i <= 5; ++i) pointer_to(200 + 39 + 10 * i, 150 + 40 + 6 * i);
  ASSERT_TRUE(pump_until([this] { return origin_of(win()) == std::pair{250, 180}; }));
  pump(900);
  EXPECT_TRUE(positions_.empty());
  // 70,40 from where the button went down, which puts the window at 270,190. That is the one
  // position expected at the end; the rest at 250,180 must not be reported.
  pointer_to(200 + 39 + 70, 150 + 40 + 40);
  pump(900);
  EXPECT_TRUE(positions_.empty());
  button(false);
  ASSERT_TRUE(pump_until([this] { return !positions_.empty(); }));
  pump(600);
  ASSERT_EQ(positions_.size(), 1u);
  EXPECT_EQ(positions_[0], (SignPosition{270, 190}));
}

TEST_F(FloatSignPointerTest, DraggingTheGripResizesTheWindowAndSavesTheSize) {
  // Starts on the grip and adds the drag to the size: 78 + 40 = 118 and 188 + 60 = 248, both
  // inside the limits. The origin stays, as the grip moves only the right and bottom edges.
  drag(200 + 78 - 10, 150 + 188 - 10, 40, 60);
  EXPECT_TRUE(pump_until([this] {
    return size_of(win()) == std::pair{118, 248};
  })) << size_of(win()).first
      << "x" << size_of(win()).second;
  EXPECT_EQ(origin_of(win()), (std::pair{200, 150}));
  ASSERT_TRUE(pump_until([this] { return !saved_.empty(); }));
  pump(600);
  // (How often a drag saves is the debounce test's business; the last save counts.)
  EXPECT_EQ(saved_.back().width, 118);
  EXPECT_EQ(saved_.back().height, 248);
  EXPECT_EQ(activated_, 0);
}

TEST_F(FloatSignPointerTest, AClickWithoutMovingLeavesTheWindowWhereItIs) {
  pointer_to(200 + 39, 150 + 94);
  button(true);
  button(false);
  pump(200);
  EXPECT_EQ(origin_of(win()), (std::pair{200, 150}));
  EXPECT_EQ(size_of(win()), (std::pair{78, 188}));
}

// A click is told once no second press has come within the time for a double click, and
// only once; a press on the grip is no click.
TEST_F(FloatSignPointerTest, AClickIsToldOnceTheTimeForADoubleClickHasPassed) {
  pointer_to(200 + 39, 150 + 94);
  button(true);
  button(false);
  // The pauses inside button() are far shorter than the time for a double click, so the click is
  // still undecided here.
  EXPECT_TRUE(sign_->click_pending());
  EXPECT_EQ(activated_, 0);
  ASSERT_TRUE(pump_until([this] { return activated_ == 1; }));
  EXPECT_FALSE(sign_->click_pending());
  pointer_to(200 + 78 - 10, 150 + 188 - 10);
  button(true);
  button(false);
  EXPECT_FALSE(sign_->click_pending());
  pump(600);
  EXPECT_EQ(activated_, 1);
}

// Beside the sign, not over it: on its left at the screen's right edge (1280 wide here),
// its right edge kept there as the text changes under the resting pointer.
TEST_F(FloatSignPointerTest, HoveringShowsTheDetailsBesideTheSignAndTheyFollow) {
  gtk_window_move(win(), 1202, 150);
  ASSERT_TRUE(pump_until([this] { return origin_of(win()) == std::pair{1202, 150}; }));
  // An empty tip stands in while none is shown, so the conditions below are simply false until it
  // appears.
  const auto tip = [this] { return sign_->shown_tip().value_or(FloatSign::ShownTip{}); };
  const auto beside_on_the_left = [&] {
    // Taken once, so x, width and y belong to the same moment. The tip has to end 6 pixels left of
    // the sign, at 1196, with its top level with the sign's.
    const FloatSign::ShownTip t = tip();
    return t.x + t.width == 1202 - 6 && t.y == 150;
  };
  sign_->set_details("kelvane \u00b7 <red> & 1", "a.txt \u2014 bo");
  pointer_to(1202 + 39, 150 + 60);
  // A second motion one pixel on, so that the pointer moves within the sign and does not just
  // enter it.
  pointer_to(1202 + 40, 150 + 61);
  EXPECT_TRUE(pump_until([&] { return tip().text == "kelvane \u00b7 <red> & 1\na.txt \u2014 bo"; }))
      << tip().text;
  EXPECT_TRUE(pump_until(beside_on_the_left)) << tip().x << "," << tip().y << " " << tip().width;
  const int wide = tip().width;
  sign_->set_details("kelvane \u00b7 all clear", "");
  EXPECT_TRUE(pump_until([&] { return tip().text == "kelvane \u00b7 all clear"; })) << tip().text;
  // A narrower tip with its right edge kept at 1196 has to start further right: 200 pixels wide it
  // starts at 996, 120 wide at 1076. The next check would fail if only the width changed.
  EXPECT_TRUE(pump_until([&] { return tip().width < wide; })) << tip().width;
  EXPECT_TRUE(pump_until(beside_on_the_left)) << tip().x << "," << tip().y << " " << tip().width;
  pointer_to(1202 + 78 - 10, 150 + 188 - 10);
  EXPECT_TRUE(pump_until([&] { return tip().text == "Drag to resize"; })) << tip().text;
  EXPECT_TRUE(pump_until(beside_on_the_left)) << tip().x << "," << tip().y << " " << tip().width;
}

TEST_F(FloatSignPointerTest, ARightClickOpensTheMenuAndAChoiceIsToldOnceItHasClosed) {
  pointer_to(200 + 39, 150 + 94);
  click(3);
  ASSERT_TRUE(pump_until([this] { return sign_->open_menu_widget() != nullptr; }));
  GtkMenu* menu = sign_->open_menu_widget();
  using Entry = std::tuple<std::string, bool, char>;
  EXPECT_EQ(entries(menu), (std::vector<Entry>{{"a.txt \u2014 bo", false, '-'},
                                               {"", true, '-'},
                                               {"Settings\u2026", true, '-'},
                                               {"Notify_me", true, 'x'}}));
  EXPECT_EQ(activated_, 0);
  // TRUE makes the menu close as well. The choice must not be told from within this call, only
  // from the main loop once the menu is gone, so that whatever it sets off does not run under an
  // open menu.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), entry_at(menu, 3), TRUE);
  EXPECT_TRUE(chosen_.empty());
  ASSERT_TRUE(pump_until([this] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"notify"}));
  EXPECT_EQ(sign_->open_menu_widget(), nullptr);
  // Opened again, it shows the entries as they are now; hiding the sign closes it.
  menu_[3].checked = false;
  menu_.erase(menu_.begin(), menu_.begin() + 2);
  click(3);
  ASSERT_TRUE(pump_until([this] { return sign_->open_menu_widget() != nullptr; }));
  EXPECT_EQ(entries(sign_->open_menu_widget()),
            (std::vector<Entry>{{"Settings\u2026", true, '-'}, {"Notify_me", true, ' '}}));
  sign_->hide();
  EXPECT_EQ(sign_->open_menu_widget(), nullptr);
  pump(100);
  // Closing the menu by hiding the sign is not a choice, so the count is still the one from
  // before.
  EXPECT_TRUE(chosen_.size() == 1 && activated_ == 0);
}

TEST_F(FloatSignPointerTest, WithoutEntriesNoMenuOpens) {
  menu_.clear();
  pointer_to(200 + 39, 150 + 94);
  click(3);
  pump(300);
  EXPECT_EQ(sign_->open_menu_widget(), nullptr);
}

// Keys reach the sign whenever its window has the focus.
TEST_F(FloatSignPointerTest, KeysOpenTheMenuOrActivate) {
  // No window manager hands out the focus, so the test sets it. X accepts this only for a window
  // that is on screen, which SetUp has seen to.
  XSetInputFocus(xdisplay(), xid(win()), RevertToParent, CurrentTime);
  ASSERT_TRUE(pump_until([this] { return gtk_window_is_active(win()) != FALSE; }));
  EXPECT_TRUE(gtk_widget_has_focus(sign_->sign_widget()));
  // Fakes a key going down and up, with Shift held around it when asked. It only sends; the
  // caller's pump_until() handles the events.
  const auto press = [](KeySym key, bool shift) {
    Display* d = xdisplay();
    const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
    XFlush(d);
  };
  const struct {
    KeySym key;
    bool shift;
    bool opens_menu;
  } cases[] = {
      {XK_F10, true, true},        {XK_Menu, false, true},   {XK_Return, false, false},
      {XK_KP_Enter, false, false}, {XK_space, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(XKeysymToString(c.key));
    // The count runs on through all cases, so each compares with its own start.
    const int before = activated_;
    press(c.key, c.shift);
    if (c.opens_menu) {
      EXPECT_TRUE(pump_until([this] { return sign_->open_menu_widget() != nullptr; }));
      EXPECT_EQ(activated_, before);
      // The menu has to close before the next case, as an open one would take its keys.
      press(XK_Escape, false);
      EXPECT_TRUE(pump_until([this] { return sign_->open_menu_widget() == nullptr; }));
    } else {
      EXPECT_TRUE(pump_until([&] { return activated_ == before + 1; }));
      EXPECT_EQ(sign_->open_menu_widget(), nullptr);
    }
  }
}

TEST_F(FloatSignPointerTest, ADoubleClickAsksToToggleMaximized) {
  // A connection of its own lets the test read the raw messages to the root window, without GDK
  // consuming them or having its event selection changed.
  Display* watcher = XOpenDisplay(gdk_display_get_name(gdk_display_get_default()));
  ASSERT_NE(watcher, nullptr);
  Window root = DefaultRootWindow(watcher);
  XSelectInput(watcher, root, SubstructureNotifyMask);
  // The clicks go out on another connection and the server keeps no order between the two. The
  // selection must be in force before they are sent, or the request could be missed.
  XSync(watcher, False);
  const Atom state = XInternAtom(watcher, "_NET_WM_STATE", False);
  const Atom vert = XInternAtom(watcher, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horz = XInternAtom(watcher, "_NET_WM_STATE_MAXIMIZED_HORZ", False);

  pointer_to(200 + 39, 150 + 94);
  // Both clicks are sent without a pause, so they fall within the time for a double click.
  for (int i = 0; i < 2; ++i) {
    XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
    XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
  }
  XFlush(xdisplay());
  bool asked = false;
  pump_until([&] {
    while (XPending(watcher)) {
      XEvent e;
      XNextEvent(watcher, &e);
      // The form in which a client asks a window manager to change the state: 1 in the first field
      // means add, followed by the two properties. The window is not maximized, so toggling asks
      // to add them.
      if (e.type == ClientMessage && e.xclient.message_type == state &&
          e.xclient.window == xid(win()) && e.xclient.data.l[0] == 1 &&
          static_cast<Atom>(e.xclient.data.l[1]) == vert &&
          static_cast<Atom>(e.xclient.data.l[2]) == horz)
        asked = true;
    }
    return asked;
  });
  XCloseDisplay(watcher);
  EXPECT_TRUE(asked);
  // Neither of the two clicks counts on its own.
  pump(600);
  EXPECT_EQ(activated_, 0);
  EXPECT_FALSE(sign_->click_pending());
  // Nobody answers the request here, so the window has to be where it was; the clicks must not
  // have started a move.
  EXPECT_EQ(origin_of(win()), (std::pair{200, 150}));
}

}  // namespace
}  // namespace kelvane

// The notifier against a notification server on a private session bus: what it sends, that
// each notification replaces the previous one, and that nothing waits or breaks without a
// server.
#include "shell/notifications.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane {
namespace {

struct Call {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::string desktop_entry;
  gint32 timeout = 0;
  // "image-data": width x height, and the size of its pixels; 0 when absent.
  gint32 image_width = 0;
  gint32 image_height = 0;
  gsize image_bytes = 0;
};

const char* const kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification server on its own connection to the test bus. With `hold_replies` set,
// answers wait until release() so that requests can pile up.
class FakeServer {
 public:
  explicit FakeServer(bool hold_replies = false) : hold_(hold_replies) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeServer::on_call, nullptr, nullptr, {}};
    object_ =
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }
  ~FakeServer() {
    release();
    g_dbus_connection_unregister_object(conn_, object_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void release() {
    hold_ = false;
    for (auto* invocation : held_) answer(invocation);
    held_.clear();
  }

  std::vector<Call> calls;
  std::vector<GDBusMethodInvocation*> held_;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeServer*>(data);
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    Call call;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &call.timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktop_entry = entry;
    if (GVariant* image =
            g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
      GVariant* pixels = g_variant_get_child_value(image, 6);
      g_variant_get_child(image, 0, "i", &call.image_width);
      g_variant_get_child(image, 1, "i", &call.image_height);
      call.image_bytes = g_variant_get_size(pixels);
      g_variant_unref(pixels);
      g_variant_unref(image);
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    self->calls.push_back(call);
    if (self->hold_) {
      self->held_.push_back(invocation);
    } else {
      self->answer(invocation);
    }
  }
  void answer(GDBusMethodInvocation* invocation) {
    const guint32 id =
        calls[answered_++].replaces_id != 0 ? calls[answered_ - 1].replaces_id : ++next_id_;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  bool hold_;
  GDBusConnection* conn_ = nullptr;
  guint object_ = 0;
  std::size_t answered_ = 0;
  guint32 next_id_ = 40;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Runs the main context until `done` or 10 seconds have passed.
  static bool spin_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }
  // Runs the main context for a short while, for "nothing more arrives" checks.
  static void spin_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
  }

  GTestDBus* bus_ = nullptr;
};

TEST_F(NotifierTest, SendsTheApplicationsNameAndIconAndReplacesItsPreviousNotification) {
  FakeServer server;
  Notifier notifier;
  notifier.show("Marno is also changing README.md");
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 1; }));
  const Call& first = server.calls[0];
  EXPECT_EQ(first.app_name, "kelvane");
  EXPECT_EQ(first.app_icon, "com.tallowmere.kelvane");
  EXPECT_EQ(first.desktop_entry, "com.tallowmere.kelvane");
  EXPECT_EQ(first.summary, "kelvane");
  EXPECT_EQ(first.body, "Marno is also changing README.md");
  EXPECT_EQ(first.replaces_id, 0u);
  EXPECT_EQ(first.timeout, -1);

  spin_for(std::chrono::milliseconds(50));  // the answer (id 41) comes in
  notifier.show("kelvane is up to date (1.2.3)");
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 2; }));
  EXPECT_EQ(server.calls[1].replaces_id, 41u);
  EXPECT_EQ(server.calls[1].body, "kelvane is up to date (1.2.3)");
}

// A copy that is not installed has no icon in the theme: its notifications carry the
// picture itself, and no icon name that would show as a missing icon.
TEST_F(NotifierTest, APictureTakesThePlaceOfTheIconName) {
  FakeServer server;
  Notifier notifier;
  std::vector<guint8> pixels(2 * 3 * 4, 0xff);
  notifier.set_image(g_variant_new(
      "(iiibii@ay)", 2, 3, 8, TRUE, 8, 4,
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1)));
  notifier.show("Marno is also changing README.md");
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 1; }));
  EXPECT_EQ(server.calls[0].app_icon, "");
  EXPECT_EQ(server.calls[0].desktop_entry, "com.tallowmere.kelvane");
  EXPECT_EQ(server.calls[0].image_width, 2);
  EXPECT_EQ(server.calls[0].image_height, 3);
  EXPECT_EQ(server.calls[0].image_bytes, pixels.size());
  notifier.set_image(nullptr);  // ignored: the picture stays
  spin_for(std::chrono::milliseconds(50));
  notifier.show("kelvane is up to date (1.2.3)");
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 2; }));
  EXPECT_EQ(server.calls[1].image_width, 2);
}

// Servers read the body as markup: names and paths from the board are shown as they are.
TEST_F(NotifierTest, TheTextIsEscapedForMarkup) {
  FakeServer server;
  Notifier notifier;
  notifier.show("<b>Zoe</b> & co are also changing a<b>.txt");
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 1; }));
  EXPECT_EQ(server.calls[0].body,
            "&lt;b&gt;Zoe&lt;/b&gt; &amp; co are also changing a&lt;b&gt;.txt");
}

TEST_F(NotifierTest, NeverWaitsForTheServerAndSendsOnlyTheLatestOfWhatPiledUp) {
  FakeServer server(/*hold_replies=*/true);
  Notifier notifier;
  notifier.show("one");
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 1; }));
  // The server has not answered: these return at once and only the last is kept.
  const auto start = std::chrono::steady_clock::now();
  notifier.show("two");
  notifier.show("three");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.calls.size(), 1u);

  server.release();
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 2; }));
  EXPECT_EQ(server.calls[1].body, "three");
  EXPECT_EQ(server.calls[1].replaces_id, 41u);  // sent once the first id was known
  server.release();
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.calls.size(), 2u);
}

TEST_F(NotifierTest, WithoutAServerNothingBreaksAndALaterServerGetsTheNextOne) {
  {
    Notifier notifier;
    notifier.show("nobody listens");
    spin_for(std::chrono::milliseconds(300));
    FakeServer server;
    notifier.show("now someone does");
    ASSERT_TRUE(spin_until([&] { return server.calls.size() == 1; }));
    EXPECT_EQ(server.calls[0].body, "now someone does");
    EXPECT_EQ(server.calls[0].replaces_id, 0u);
  }
  // A notifier gone while its request is unanswered: the late answer finds nothing broken.
  FakeServer server(/*hold_replies=*/true);
  {
    Notifier notifier;
    notifier.show("short-lived");
    ASSERT_TRUE(spin_until([&] { return server.calls.size() == 1; }));
    notifier.show("never sent");
  }
  server.release();
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.calls.size(), 1u);
}

TEST_F(NotifierTest, TextThatIsNotUtf8IsRepairedNotDropped) {
  FakeServer server;
  Notifier notifier;
  notifier.show("Zo\xFF is also changing a.txt");
  ASSERT_TRUE(spin_until([&] { return server.calls.size() == 1; }));
  EXPECT_EQ(server.calls[0].body, "Zo\uFFFD is also changing a.txt");
}

}  // namespace
}  // namespace kelvane

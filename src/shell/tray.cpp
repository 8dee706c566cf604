/*
 * Puts the application in the desktop's panel through two D-Bus objects on one connection: a
 * StatusNotifierItem with picture, label and tooltip, and a dbusmenu with the menu. Tray::create
 * builds a DbusTray and starts it; the objects are registered first, then a bus name is requested,
 * and once that name is held and a watcher is present the item announces itself. Setters store the
 * new state before they emit a signal, because hosts react by reading it back through the property
 * and method callbacks. Clicks arrive as menu events, flip check items and reach the handler from
 * an idle callback.
 */
#include "shell/tray.h"

#include <unistd.h>

#include <utility>

namespace kelvane {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the registration, the menu signals and
// that property have to use the same constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before it runs the callbacks, so the format
// strings in menu_method rely on the argument types given here. A method or property added here
// needs a branch in menu_method or on_get_property as well.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// An empty array has no element to take its type from, so the type is passed explicitly. The
// result is a floating reference, which whatever it is packed into or returned to takes over.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The bus callbacks get the raw this pointer as user data, so the object has to stay at one
// address from start() until the destructor has withdrawn them.
class DbusTray final : public Tray {
 public:
  DbusTray(GDBusConnection* connection, std::string id, std::vector<TrayMenuItem> menu,
           Handler handler)
      : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
        id_(std::move(id)),
        menu_(std::move(menu)),
        handler_(std::move(handler)) {
    // The process id keeps names apart between processes and the counter between trays of one
    // process: the second tray of process 4242 asks for org.kde.StatusNotifierItem-4242-2.
    static int counter = 0;
    bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  }

  // Each handle is tested because start() may have stopped halfway, leaving the later ones at zero
  // or null. The connection is released last, since unregistering the objects still needs it.
  ~DbusTray() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (item_reg_) g_dbus_connection_unregister_object(connection_, item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(connection_, menu_reg_);
    if (node_) g_dbus_node_info_unref(node_);
    if (pixmap_) g_variant_unref(pixmap_);
    g_object_unref(connection_);
  }

  // Returns at the first step that fails and leaves what was already registered to the destructor.
  // Success means only that the name was requested: the item shows up later, when the main loop
  // delivers the name and watcher callbacks.
  Result<void> start() {
    GError* err = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!node_) return fail(err);
    // One table serves both objects, so the callbacks tell them apart by interface name. It is
    // static because GDBus may call through it after start() has returned.
    static const GDBusInterfaceVTable vtable = {
        &DbusTray::on_method, &DbusTray::on_get_property, nullptr, {}};
    item_reg_ = g_dbus_connection_register_object(
        connection_, kItemPath,
        g_dbus_node_info_lookup_interface(node_, "org.kde.StatusNotifierItem"), &vtable, this,
        nullptr, &err);
    if (!item_reg_) return fail(err);
    menu_reg_ = g_dbus_connection_register_object(
        connection_, kMenuPath, g_dbus_node_info_lookup_interface(node_, "com.canonical.dbusmenu"),
        &vtable, this, nullptr, &err);
    if (!menu_reg_) return fail(err);
    // Requested last, so that both objects already answer when a host hears of the name and starts
    // to read them.
    own_id_ =
        g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &DbusTray::on_name_acquired, nullptr, this, nullptr);
    return Ok();
  }

  const std::string& id() const override { return id_; }
  const std::string& bus_name() const override { return bus_name_; }

  // Returns false and keeps the current picture when the buffer does not fit the size given. True
  // means the picture is in place, whether it was sent now or was there before.
  bool set_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                 std::uint32_t height) override {
    auto argb = rgba_to_argb32(rgba, width, height);
    if (argb.empty()) return false;
    // The panel redraws on every NewIcon: an image it has already is not sent again.
    if (pixmap_ && width == pixmap_width_ && height == pixmap_height_ && argb == pixmap_argb_) {
      return true;
    }
    pixmap_width_ = width;
    pixmap_height_ = height;
    pixmap_argb_ = argb;
    // The variant copies the bytes, so argb may go out of scope. Width and height travel with them
    // as signed 32-bit numbers in one (iiay) entry.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* entry =
        g_variant_new("(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height), bytes);
    if (pixmap_) g_variant_unref(pixmap_);
    // Sinking the floating reference makes the tray its owner, so the picture outlives this call
    // and can be handed out at each IconPixmap read.
    pixmap_ = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1));
    emit_item("NewIcon", nullptr);
    properties_changed("IconPixmap", g_variant_ref(pixmap_));
    return true;
  }

  // The text becomes the label beside the icon (XAyatanaLabel). The item's Title property is a
  // fixed string and does not follow it.
  void set_title(const std::string& title) override {
    if (title == label_) return;
    label_ = title;
    emit_item("XAyatanaNewLabel", g_variant_new("(ss)", label_.c_str(), ""));
    properties_changed("XAyatanaLabel", g_variant_new_string(label_.c_str()));
  }

  void set_tooltip(const std::string& tooltip) override {
    if (tooltip == tooltip_) return;
    tooltip_ = tooltip;
    emit_item("NewToolTip", nullptr);
    properties_changed("ToolTip", tooltip_variant());
  }

  // The body and the lines are compared separately, so a new body alone does not make the host
  // fetch the menu again. The body shares the ToolTip property with the heading from set_tooltip;
  // the lines become disabled entries at the top of the menu.
  void set_details(const std::string& body, const std::vector<std::string>& lines) override {
    if (body != tooltip_body_) {
      tooltip_body_ = body;
      emit_item("NewToolTip", nullptr);
      properties_changed("ToolTip", tooltip_variant());
    }
    if (lines != details_) {
      details_ = lines;
      if (details_.size() > kMaxDetails) details_.resize(kMaxDetails);
      // Raised before the signal so that a host calling GetLayout in response gets the number it
      // was told: the first change after start announces 2, and the layout then comes back with 2.
      // Parent 0 in the signal means the whole menu.
      ++revision_;
      g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, "com.canonical.dbusmenu",
                                    "LayoutUpdated", g_variant_new("(ui)", revision_, 0), nullptr);
    }
  }

  // The first entry with this id decides; an unknown id reads as unchecked.
  bool checked(const std::string& item_id) const override {
    for (const auto& item : menu_)
      if (item.id == item_id) return item.checked;
    return false;
  }

  // Changes the mark without running the handler, so the application can mirror its own state here
  // without setting off the action. Entries of another kind and marks that already match are
  // passed over, and no signal is sent for them.
  void set_checked(const std::string& item_id, bool checked) override {
    for (std::size_t i = 0; i < menu_.size(); ++i) {
      TrayMenuItem& it = menu_[i];
      if (it.id != item_id || it.kind != TrayMenuItem::Kind::check || it.checked == checked)
        continue;
      it.checked = checked;
      // Bus ids count from 1 while the vector counts from 0: the entry at index 2 is announced as
      // id 3.
      announce_toggle(static_cast<gint32>(i + 1), checked);
    }
  }

 private:
  // Takes over the error and frees it, so callers must not touch it afterwards. The message is
  // copied out first.
  static Failure<std::string> fail(GError* err) {
    std::string error = err ? err->message : "unknown D-Bus failure";
    if (err) g_error_free(err);
    return Fail(std::move(error));
  }

  void emit_item(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                  signal, params, nullptr);
  }

  // The item's own signals for the icon and the tooltip carry no value, while this standard signal
  // does, so a host that caches properties stays current without asking. The value is packed into
  // the message; the null at the end stands for an empty list of invalidated names.
  void properties_changed(const char* name, GVariant* value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name, value);
    g_dbus_connection_emit_signal(
        connection_, nullptr, kItemPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierItem", &changed, nullptr), nullptr);
  }

  GVariant* tooltip_variant() const {
    // Hosts may read the body as markup; the names and paths in it are text.
    gchar* body = g_markup_escape_text(tooltip_body_.c_str(), -1);
    // The order is icon name, icon pictures, heading, body. Only the body is escaped, so a<b goes
    // out as a&lt;b there, while the heading is sent as it stands. The strings are copied, which
    // is why body can be freed straight after.
    GVariant* tooltip = g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), body);
    g_free(body);
    return tooltip;
  }

  // Called from both the name and the watcher callback, because either can come last; the call
  // that finds both conditions met does the registering. No reply is awaited, so a refusal goes
  // unnoticed here.
  void register_with_watcher() {
    if (!name_acquired_ || !watcher_present_) return;
    g_dbus_connection_call(connection_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<DbusTray*>(self_ptr);
    self->name_acquired_ = true;
    // The name can be lost and acquired again. The guard keeps to a single watch, whose id the
    // destructor can then release.
    if (!self->watch_id_) {
      self->watch_id_ = g_bus_watch_name_on_connection(
          self->connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          &DbusTray::on_watcher_appeared, &DbusTray::on_watcher_vanished, self, nullptr);
    }
    self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<DbusTray*>(self_ptr);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  // With the flag cleared, a name acquired meanwhile registers nowhere. When a watcher comes back,
  // for instance after a panel restart, on_watcher_appeared registers the item anew.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    static_cast<DbusTray*>(self_ptr)->watcher_present_ = false;
  }

  // --- menu ---

  // Menu item ids on the bus: 0 is the root, items count from 1 in menu order. The detail
  // lines have ids of their own from kDetailBase on, and their separator kDetailSeparator,
  // so that the items' ids stay the same whatever the details are.
  static constexpr gint32 kDetailBase = 100000;
  // One below the first detail id, so it can't clash with a detail line however many there are.
  static constexpr gint32 kDetailSeparator = kDetailBase - 1;
  static constexpr std::size_t kMaxDetails = 64;

  // Gives null for the root, the detail lines and their separator as well as for ids past the end,
  // so callers can use it to single out real menu entries. With three entries, ids 1 to 3 map to
  // indexes 0 to 2.
  const TrayMenuItem* item(gint32 id) const {
    if (id < 1 || static_cast<std::size_t>(id) > menu_.size()) return nullptr;
    return &menu_[static_cast<std::size_t>(id - 1)];
  }
  // With two lines stored, 100000 and 100001 are found and 100002 is not. The lower bound is
  // tested first, so the subtraction can't go negative before the cast to an unsigned type.
  const std::string* detail(gint32 id) const {
    if (id < kDetailBase || static_cast<std::size_t>(id - kDetailBase) >= details_.size())
      return nullptr;
    return &details_[static_cast<std::size_t>(id - kDetailBase)];
  }
  // The separator counts only while there are detail lines, in step with layout(), which leaves it
  // out when there are none.
  bool exists(gint32 id) const {
    return id == 0 || item(id) || detail(id) || (id == kDetailSeparator && !details_.empty());
  }

  // A label as the menu protocol reads it: "_" marks a mnemonic, "__" is a plain "_".
  static std::string menu_label(const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      // So a path such as my_file goes out as my__file and is shown with its underscore.
      if (c == '_') out += '_';
    }
    return out;
  }

  // An empty list asks for all properties, as the menu protocol has it; a null list means the same
  // for calls from within the class.
  static bool wanted(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const gchar* n = nullptr;
      g_variant_get_child(names, i, "&s", &n);
      if (g_strcmp0(n, name) == 0) return true;
    }
    return false;
  }

  // Only detail lines go through menu_label. Labels of the application's own entries are sent
  // unchanged, so an underscore in them marks a mnemonic. An unknown id gives an empty dictionary.
  GVariant* item_properties(gint32 id, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* v) {
      if (wanted(names, key))
        g_variant_builder_add(&b, "{sv}", key, v);
      else
        g_variant_unref(g_variant_ref_sink(v));
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (const auto* line = detail(id)) {
      add("label", g_variant_new_string(menu_label(*line).c_str()));
      add("enabled", g_variant_new_boolean(FALSE));
    } else if (id == kDetailSeparator && !details_.empty()) {
      add("type", g_variant_new_string("separator"));
    } else if (const auto* it = item(id)) {
      switch (it->kind) {
        case TrayMenuItem::Kind::separator:
          add("type", g_variant_new_string("separator"));
          break;
        case TrayMenuItem::Kind::check:
          add("label", g_variant_new_string(it->label.c_str()));
          add("enabled", g_variant_new_boolean(TRUE));
          add("toggle-type", g_variant_new_string("checkmark"));
          add("toggle-state", g_variant_new_int32(it->checked ? 1 : 0));
          break;
        case TrayMenuItem::Kind::normal:
          add("label", g_variant_new_string(it->label.c_str()));
          add("enabled", g_variant_new_boolean(TRUE));
          break;
      }
    }
    return g_variant_builder_end(&b);
  }

  // Builds the node and, for the root only, its children, since the menu has a single level. With
  // two detail lines and three entries the children are 100000, 100001, 99999, 1, 2, 3.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the node alone and 1 for its children too. A depth of -1 means no limit: it
    // only moves further from 0 as it is passed down, so it never stops the descent.
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < details_.size(); ++i)
        g_variant_builder_add(&children, "v",
                              layout(kDetailBase + static_cast<gint32>(i), depth - 1, names));
      if (!details_.empty())
        g_variant_builder_add(&children, "v", layout(kDetailSeparator, depth - 1, names));
      for (std::size_t i = 0; i < menu_.size(); ++i)
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), depth - 1, names));
    }
    return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
  }

  // Sends just the changed mark, so the host need not fetch the layout again. The caller has
  // already stored the new state, which a later GetLayout will read.
  void announce_toggle(gint32 id, bool checked) {
    ++revision_;
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(checked ? 1 : 0));
    g_variant_builder_add(&updated, "(ia{sv})", id, &props);
    g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, "com.canonical.dbusmenu",
                                  "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
  }

  // Ids without a menu entry behind them, such as the root or a detail line, are ignored, and so
  // are separators.
  void choose(gint32 id) {
    auto* it = const_cast<TrayMenuItem*>(item(id));
    if (!it || it->kind == TrayMenuItem::Kind::separator) return;
    if (it->kind == TrayMenuItem::Kind::check) {
      // Flipped before the handler is queued, so a handler that calls checked() sees the state the
      // user has just chosen.
      it->checked = !it->checked;
      announce_toggle(id, it->checked);
    }
    // The handler runs once the caller's reply is on its way.
    auto* call = new std::pair<DbusTray*, std::string>(this, it->id);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<std::pair<DbusTray*, std::string>*>(data);
          // Waits until queued messages, the reply and the toggle signal among them, are written
          // out, so a handler that blocks or ends the process can't hold them back.
          g_dbus_connection_flush_sync(c->first->connection_, nullptr, nullptr);
          if (c->first->handler_) c->first->handler_(c->second);
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<std::pair<DbusTray*, std::string>*>(data); });
  }

  void menu_method(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    if (g_strcmp0(method, "GetLayout") == 0) {
      gint32 parent = 0;
      gint32 depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      GVariant* result = nullptr;
      if (exists(parent)) {
        // The revision and the tree are read together, so the host can match the answer to the
        // LayoutUpdated signal that prompted it. The new tree is still floating and is absorbed
        // into the reply.
        result = g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, names));
      }
      g_variant_unref(names);
      if (result)
        g_dbus_method_invocation_return_value(inv, result);
      else
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.InvalidId",
                                                   "no such menu item");
    } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = g_variant_n_children(ids);
      for (gsize i = 0; i < n; ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // Unknown ids are left out of the answer rather than failing the whole call, so a host
        // still holding ids of removed detail lines gets the rest.
        if (exists(id)) g_variant_builder_add(&b, "(i@a{sv})", id, item_properties(id, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (g_strcmp0(method, "GetProperty") == 0) {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // Builds the full set and picks one value from it, so defaults live in one place. An unknown
      // id gives an empty set and ends in the same error as an unknown property name.
      GVariant* props = g_variant_ref_sink(item_properties(id, nullptr));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (value)
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value)),
            g_variant_unref(value);
      else
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.InvalidId",
                                                   "no such property");
    } else if (g_strcmp0(method, "Event") == 0) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // Compared before the reply is sent: event points into params, and replying gives up the
      // invocation that keeps them alive.
      bool clicked = g_strcmp0(event, "clicked") == 0;
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (clicked) choose(id);
    } else if (g_strcmp0(method, "EventGroup") == 0) {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(a(isvu))", &iter);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Clicks are collected first and acted on after the reply. With three entries and no
      // details, clicks on 2 and 7 answer with 7 as an error and then choose 2.
      std::vector<gint32> clicked;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      while (g_variant_iter_loop(iter, "(i&svu)", &id, &event, &data, &ts)) {
        if (!exists(id))
          g_variant_builder_add(&errors, "i", id);
        else if (g_strcmp0(event, "clicked") == 0)
          clicked.push_back(id);
      }
      g_variant_iter_free(iter);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
      for (gint32 c : clicked) choose(c);
    } else if (g_strcmp0(method, "AboutToShow") == 0) {
      // No update is ever needed at this point, because changes to the menu are announced by
      // signal when they happen.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self_ptr) {
    auto* self = static_cast<DbusTray*>(self_ptr);
    if (g_strcmp0(interface, "com.canonical.dbusmenu") == 0) {
      self->menu_method(method, params, inv);
      return;
    }
    // A click on the icon opens the menu (ItemIsMenu); the item has no other handler.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Both interfaces have properties named Status and IconThemePath with different values, and for
  // IconThemePath different types, so the interface is tested before the name.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                   const gchar* interface, const gchar* name, GError** error,
                                   gpointer self_ptr) {
    auto* self = static_cast<DbusTray*>(self_ptr);
    auto is = [&](const char* n) { return g_strcmp0(name, n) == 0; };
    if (g_strcmp0(interface, "com.canonical.dbusmenu") == 0) {
      if (is("Version")) return g_variant_new_uint32(3);
      if (is("TextDirection")) return g_variant_new_string("ltr");
      if (is("Status")) return g_variant_new_string("normal");
      if (is("IconThemePath")) return g_variant_new_strv(nullptr, 0);
    } else {
      if (is("Category")) return g_variant_new_string("ApplicationStatus");
      if (is("Id")) return g_variant_new_string("kelvane");
      if (is("Title")) return g_variant_new_string("kelvane");
      if (is("Status")) return g_variant_new_string("Active");
      if (is("WindowId")) return g_variant_new_int32(0);
      if (is("IconThemePath") || is("IconName") || is("OverlayIconName") ||
          is("AttentionIconName") || is("AttentionMovieName") || is("XAyatanaLabelGuide"))
        return g_variant_new_string("");
      // GDBus takes over the reference it is given, so the stored picture needs an extra one;
      // without it the first read would release the tray's own.
      if (is("IconPixmap")) return self->pixmap_ ? g_variant_ref(self->pixmap_) : empty_pixmaps();
      if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return empty_pixmaps();
      if (is("ToolTip")) return self->tooltip_variant();
      if (is("ItemIsMenu")) return g_variant_new_boolean(TRUE);
      if (is("Menu")) return g_variant_new_object_path(kMenuPath);
      if (is("XAyatanaLabel")) return g_variant_new_string(self->label_.c_str());
      if (is("XAyatanaOrderingIndex")) return g_variant_new_uint32(0);
    }
    // GDBus requires an error to be set whenever null is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return nullptr;
  }

  GDBusConnection* connection_;
  std::string id_;
  std::vector<TrayMenuItem> menu_;
  Handler handler_;
  std::string bus_name_;
  GDBusNodeInfo* node_ = nullptr;
  guint item_reg_ = 0;
  guint menu_reg_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  guint32 revision_ = 1;
  GVariant* pixmap_ = nullptr;
  std::uint32_t pixmap_width_ = 0;
  std::uint32_t pixmap_height_ = 0;
  std::vector<std::uint8_t> pixmap_argb_;  // the image last sent, as sent
  std::string label_;
  std::string tooltip_;
  std::string tooltip_body_;
  std::vector<std::string> details_;
};

}  // namespace

// Moves alpha from the end of each pixel to the front, the byte order IconPixmap expects: 10, 20,
// 30, 255 becomes 255, 10, 20, 30. An empty result stands for an invalid picture, which set_image
// reports as false.
std::vector<std::uint8_t> rgba_to_argb32(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height) {
  // Widened before multiplying, so the product isn't cut to 32 bits. A 2 by 2 picture needs
  // exactly 16 bytes; any other length is refused, which keeps the loop within both buffers.
  std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (pixels == 0 || rgba.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i < pixels; ++i) {
    out[i * 4 + 0] = rgba[i * 4 + 3];
    out[i * 4 + 1] = rgba[i * 4 + 0];
    out[i * 4 + 2] = rgba[i * 4 + 1];
    out[i * 4 + 3] = rgba[i * 4 + 2];
  }
  return out;
}

Result<std::unique_ptr<Tray>> Tray::create(GDBusConnection* connection, std::string id,
                                           std::vector<TrayMenuItem> menu, Handler handler) {
  if (!connection) return Fail("no session bus");
  auto tray =
      std::make_unique<DbusTray>(connection, std::move(id), std::move(menu), std::move(handler));
  // On failure the half-started tray is destroyed on return, and its destructor withdraws whatever
  // had been registered.
  if (auto started = tray->start(); !started) return Fail(started.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace kelvane

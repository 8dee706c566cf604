// The command bridge: messages from page scripts (application commands and event
// subscriptions) and the folder chooser.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/strict_json.h"
#include "repository/repository.h"
#include "settings_window/protocol.h"
#include "settings_window/settings_window.h"

namespace kelvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Answers each page message with one JSON string and carries the tray process's events back to the
// pages. A message enters at on_script_message and is checked by handle_message. It is then
// answered at once, sent over the bus by invoke_in_host, or taken through pick_folder and
// open_folder_chooser. The last two finish after the handler has returned, so each holds its own
// references to the reply and the script context in a heap record. The callback that answers also
// releases them. Events take the separate path through deliver_event and expect no answer.
std::string dump(const ordered_json& value) {
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, such as those in a
  // folder name in another encoding. The default handler would throw, and the page would get no
  // reply.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Kept alive while the folder chooser is open. Both pointers are references of its own, released
// in the response handler; the struct has no destructor to do it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

// The page receives JSON text, not an object. The created JSCValue is a full reference, so it is
// dropped once it has been handed to the reply.
void SettingsWindow::reply_with(WebKitScriptMessageReply* reply, JSCContext* ctx,
                                const ordered_json& r) {
  std::string text = dump(r);
  JSCValue* value = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}
// The value key is present even for null, so a cancelled choice arrives as
// {"ok":true,"value":null} and stays distinct from an error.
void SettingsWindow::reply_ok(WebKitScriptMessageReply* reply, JSCContext* ctx,
                              ordered_json value) {
  ordered_json r;
  r["ok"] = true;
  r["value"] = std::move(value);
  reply_with(reply, ctx, r);
}
void SettingsWindow::reply_error(WebKitScriptMessageReply* reply, JSCContext* ctx,
                                 const std::string& e) {
  ordered_json r;
  r["ok"] = false;
  r["error"] = e;
  reply_with(reply, ctx, r);
}

namespace {

// Carries a folder request across the get_config call. The window is kept by label and looked up
// again when the answer comes, so no PageWindow pointer has to outlast the wait.
struct PendingPick {
  SettingsWindow* self;
  std::string label;  // the window that asked
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The working copy named by the settings' `repo_path`, when it is an absolute path to a
// folder; else empty.
std::string repo_folder_from_config(GVariant* answer) {
  gboolean ok = FALSE;
  const gchar* text = nullptr;
  // The & makes text point into the answer, so the caller may release the answer only after this
  // function has returned.
  g_variant_get(answer, "(b&s)", &ok, &text);
  if (!ok) return {};
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  const auto field = json_field<std::string>(*parsed, "repo_path", Need::optional);
  // The outer layer says whether the field was acceptable, the inner one whether it holds a value.
  // Both must be tested before the double dereference below.
  if (!field || !*field) return {};
  const std::string& path = **field;
  if (!g_path_is_absolute(path.c_str()) || !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
    return {};
  return path;
}

}  // namespace

// Works in two asynchronous steps: get_config is asked under the page's own label, then the
// chooser opens whatever came back. A failed call, a timeout or an unusable path only changes the
// starting folder, so the page sees no error from this step.
void SettingsWindow::pick_folder(PageWindow* from, WebKitScriptMessageReply* reply,
                                 JSCContext* ctx) {
  // The chooser opens on the current working copy: the settings are asked for first.
  auto* pending = new PendingPick{this, from->decl.label, webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(ctx))};
  g_dbus_connection_call(
      bus, host_name.c_str(), settings_link::kHostPath, settings_link::kHostInterface, "Invoke",
      g_variant_new("(sss)", from->decl.label.c_str(), "get_config", "{}"), G_VARIANT_TYPE("(bs)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, settings_link::kCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the record at the end of the callback, but not the two references inside it, which
        // are released by hand below.
        std::unique_ptr<PendingPick> p(static_cast<PendingPick*>(data));
        GVariant* answer =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        std::string start;
        if (answer) {
          start = repo_folder_from_config(answer);
          g_variant_unref(answer);
        }
        if (start.empty()) start = g_get_home_dir();
        // The chooser takes references of its own, so the ones held here can go as soon as this
        // returns, although the dialog is still open. find may give null, which the chooser
        // accepts as having no parent.
        p->self->open_folder_chooser(p->self->find(p->label), start, p->reply, p->context);
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
      },
      pending);
}

void SettingsWindow::open_folder_chooser(PageWindow* from, const std::string& start,
                                         WebKitScriptMessageReply* reply, JSCContext* ctx) {
  GtkWindow* parent = nullptr;
  // The window may have been closed, and so hidden, while the settings were being fetched; the
  // dialog then opens without a parent.
  if (from && gtk_widget_get_visible(from->window)) parent = GTK_WINDOW(from->window);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Choose the repository folder", parent,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx))};
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<PendingReply*>(data);
                     // Stays null unless a folder was accepted and has a local file name, so
                     // cancelling is a successful reply with a null value.
                     ordered_json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         result = working_copy_of_choice(path).string();
                         g_free(path);
                       }
                     }
                     reply_ok(p->reply, p->context, std::move(result));
                     webkit_script_message_reply_unref(p->reply);
                     g_object_unref(p->context);
                     delete p;
                     // GTK does not own a native dialog, so the reference from its creation lasts
                     // until the response and is dropped here.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Checks run from the general to the particular: the message's shape, the page it names, then its
// kind. Each refusal replies before returning, since the page is waiting for an answer.
void SettingsWindow::handle_message(const std::string& text, WebKitScriptMessageReply* reply,
                                    JSCContext* ctx) {
  auto parsed = parse_json(text);
  // Unparsable text becomes a null value, so it fails the same object test as valid JSON of
  // another shape, such as [1].
  json message = parsed ? std::move(*parsed) : json();
  if (!message.is_object()) {
    reply_error(reply, ctx, "malformed request");
    return;
  }
  const auto kind_field = json_field<std::string>(message, "kind", Need::required);
  const auto page_field = json_field<std::string>(message, "page", Need::optional);
  if (!kind_field || !page_field) {
    reply_error(reply, ctx, "malformed request");
    return;
  }
  const std::string& kind = **kind_field;
  std::string label = declarations.label_for_page(page_field->value_or(std::string()));
  // A label alone is not enough: windows declared without a page are never added to the window
  // list, so find gives null for them and the request is refused.
  PageWindow* from = label.empty() ? nullptr : find(label);
  if (!from) {
    reply_error(reply, ctx, "this page has no access to the application");
    return;
  }
  if (kind == "invoke") {
    const auto command_field = json_field<std::string>(message, "command", Need::required);
    if (!command_field) {
      reply_error(reply, ctx, "malformed request");
      return;
    }
    const std::string& command = **command_field;
    const auto args_it = message.find("args");
    json args = args_it != message.end() ? *args_it : json::object();
    // This command alone is served in this process, because the dialog belongs next to the window.
    // Other names go to the tray process without being checked here.
    if (command == "pick_folder") {
      if (!args.is_null() && !args.is_object()) {
        reply_error(reply, ctx,
                    "invalid args for command `pick_folder`: the arguments must be an object");
        return;
      }
      pick_folder(from, reply, ctx);
      return;
    }
    invoke_in_host(label, command, args, reply, ctx);
    return;
  }
  // Beside the application's commands a page only subscribes to events, which every page
  // of the application may: events reach all of them alike.
  if (kind != "listen") {
    reply_error(reply, ctx, kind + " not allowed on window " + label);
    return;
  }
  // Nothing is recorded for a subscription, because deliver_event does not look at who has
  // subscribed.
  reply_ok(reply, ctx, nullptr);
}

// Returning TRUE tells WebKit that the reply is taken care of, either already sent or held by a
// pending call. The context is borrowed from the value, which is why the slow paths add a
// reference.
gboolean SettingsWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<SettingsWindow*>(self_ptr);
  JSCContext* ctx = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    reply_error(reply, ctx, "malformed request");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  self->handle_message(message, reply, ctx);
  return TRUE;
}

namespace {

struct PendingInvoke {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Ends every forwarded command in one of three ways: no answer from the bus, an error text from
// the tray process, or a JSON result. The text is borrowed from the answer, so the answer is
// released only after the reply has been made.
void on_invoke_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<PendingInvoke*>(data);
  GError* err = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (!answer) {
    SettingsWindow::reply_error(p->reply, p->context, "kelvane is not answering");
    g_clear_error(&err);
  } else {
    gboolean ok = FALSE;
    const gchar* text = nullptr;
    g_variant_get(answer, "(b&s)", &ok, &text);
    if (!ok) {
      SettingsWindow::reply_error(p->reply, p->context, text);
    } else {
      // Parsing into ordered_json keeps the object keys in the order the tray process wrote them.
      auto value = parse_json<ordered_json>(text);
      if (!value)
        SettingsWindow::reply_error(p->reply, p->context, "kelvane sent an unreadable answer");
      else
        SettingsWindow::reply_ok(p->reply, p->context, std::move(*value));
    }
    g_variant_unref(answer);
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

}  // namespace

void SettingsWindow::invoke_in_host(const std::string& label, const std::string& command,
                                    const json& args, WebKitScriptMessageReply* reply,
                                    JSCContext* ctx) {
  std::string args_text = args.dump(-1, ' ', false, json::error_handler_t::replace);
  auto* pending =
      new PendingInvoke{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx))};
  // The "(bs)" reply type makes GDBus fail the call when the answer has another shape, so
  // on_invoke_done can unpack it without a check of its own.
  g_dbus_connection_call(bus, host_name.c_str(), settings_link::kHostPath,
                         settings_link::kHostInterface, "Invoke",
                         g_variant_new("(sss)", label.c_str(), command.c_str(), args_text.c_str()),
                         G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         settings_link::kCallTimeoutMs, nullptr, &on_invoke_done, pending);
}

void SettingsWindow::deliver_event(const std::string& event, const std::string& json_payload) {
  // Only text that parses as JSON goes further; an event with any other payload is dropped.
  auto parsed = parse_json(json_payload);
  if (!parsed) return;
  const json& payload = *parsed;
  // The payload is dumped to a string and then dumped again inside the array, so the page receives
  // it as JSON text. Event "saved" with payload {"n":1} becomes
  // __kelvaneEmit(...["saved","{\"n\":1}"]). Escaping all non-ASCII characters keeps the script
  // plain ASCII.
  json call = json::array({event, payload.dump(-1, ' ', true)});
  // "[event, payload]" spread into the page's event entry point.
  std::string script =
      "window.__kelvaneEmit && window.__kelvaneEmit(..." + call.dump(-1, ' ', true) + ");";
  for (auto& w : windows) {
    // A view that has no address yet, or one outside the application's origin, is passed over.
    if (!same_origin(webkit_web_view_get_uri(w->view))) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

}  // namespace kelvane

// The application's lifecycle (start, single instance, restart) and the Desktop
// interface the background tasks use from their own threads.
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell_internal.h"

namespace kelvane {

using nlohmann::json;

Shell::Impl::Impl(Shell* s)
    : shell(s),
      commands{s->state_, [] { return config_path(); },
               [s](const std::string& url) { s->open_url(url); }} {}

PageWindow* Shell::Impl::find(std::string_view label) {
  for (auto& w : windows)
    if (w->decl.label == label) return w.get();
  return nullptr;
}

void Shell::Impl::on_activate(GApplication* application, gpointer self_ptr) {
  auto* self = static_cast<Impl*>(self_ptr);
  if (self->launched) {
    // Another copy was started: it hands over and exits; this one comes forward.
    self->shell->show_settings();
    return;
  }
  self->launched = true;
  g_application_hold(application);
  std::string error;
  if (!self->create_windows(error)) self->fail_setup(error);
  if (self->shell->hooks_.setup) {
    error = self->shell->hooks_.setup();
    if (!error.empty()) self->fail_setup(error);
  }
  self->start_test_hook();
}

void Shell::Impl::fail_setup(const std::string& cause) {
  std::fprintf(stderr, "Failed to setup app: %s\n", cause.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void Shell::Impl::flush_all() {
  if (GDBusConnection* bus = app ? g_application_get_dbus_connection(G_APPLICATION(app)) : nullptr)
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  std::fflush(stdout);
  std::fflush(stderr);
}

void Shell::Impl::finish_restart() {
  std::string program;
  std::vector<std::string> args;
  {
    std::lock_guard lock(restart_mutex);
    program = restart_program;
    args = restart_args;
  }
  // Give up the single-instance name first, so that the new process becomes the
  // running instance instead of handing over to this one.
  if (GDBusConnection* bus =
          app ? g_application_get_dbus_connection(G_APPLICATION(app)) : nullptr) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", shell->declarations_.identifier.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  flush_all();
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  (void)posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  std::_Exit(0);
}

Shell::Shell(Declarations declarations, AppState& state, Hooks hooks)
    : declarations_(std::move(declarations)),
      state_(state),
      hooks_(std::move(hooks)),
      impl_(std::make_unique<Impl>(this)) {}

Shell::~Shell() = default;

void Shell::run(int argc, char** argv) {
  // The floating sign must stay above other windows; GTK 3 can only ask for that under
  // X11, so a Wayland session runs the application through XWayland when it can.
  gdk_set_allowed_backends("x11,*");
  impl_->prepare_graphics_environment();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running kelvane: cannot open a display\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (!g_application_id_is_valid(declarations_.identifier.c_str())) {
    std::fprintf(stderr, "error while running kelvane: invalid application identifier\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  impl_->app = gtk_application_new(declarations_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  // The application takes no command-line arguments of its own.
  char* program_only[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  int status = g_application_run(G_APPLICATION(impl_->app), argc > 0 ? 1 : 0, program_only);
  bool restarting = false;
  {
    std::lock_guard lock(impl_->restart_mutex);
    restarting = impl_->restart_requested;
  }
  if (restarting) impl_->finish_restart();
  // A second copy ends here, after handing over; nothing is left to clean up.
  impl_->flush_all();
  std::_Exit(status);
}

bool Shell::build_tray(bool float_on, std::span<const std::uint8_t> image, std::uint32_t width,
                       std::uint32_t height, std::string& error) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app));
  if (!bus) {
    error = "cannot create the tray icon: no session bus";
    return false;
  }
  std::vector<TrayMenuItem> menu = {
      {"settings", "Settings\u2026", TrayMenuItem::Kind::normal, false},
      {"board", "Open board", TrayMenuItem::Kind::normal, false},
      {"float", "Floating sign", TrayMenuItem::Kind::check, float_on},
      {"update", "Check for updates\u2026", TrayMenuItem::Kind::normal, false},
      {"", "", TrayMenuItem::Kind::separator, false},
      {"quit", "Quit kelvane", TrayMenuItem::Kind::normal, false},
  };
  auto tray = Tray::create(
      bus, "main", std::move(menu),
      [this](const std::string& id) {
        if (id == "quit") quit();
        if (hooks_.on_menu) hooks_.on_menu(id);
      },
      error);
  if (!tray) {
    error = "cannot create the tray icon: " + error;
    return false;
  }
  tray->set_tooltip("kelvane");
  if (!tray->set_image(image, width, height)) {
    error = "cannot create the tray icon: unusable image";
    return false;
  }
  impl_->tray = std::move(tray);
  return true;
}

void Shell::attach_settings_close_handler() {
  PageWindow* w = impl_->find("main");
  if (!w) return;
  g_signal_connect(w->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
}

void Shell::show_settings() {
  run_on_main([this] {
    PageWindow* w = impl_->find("main");
    if (!w) return;
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  });
}

void Shell::set_float(bool on) {
  run_on_main([this, on] {
    PageWindow* w = impl_->find("float");
    if (!w) return;
    if (!on) {
      gtk_widget_hide(w->window);
      return;
    }
    double width = 0;
    double height = 0;
    {
      std::lock_guard lock(state_.config_mutex);
      width = state_.config.float_w;
      height = state_.config.float_h;
    }
    if (width >= 56 && height >= 130 && width < 1e6 && height < 1e6)
      gtk_window_resize(GTK_WINDOW(w->window), static_cast<gint>(std::lround(width)),
                        static_cast<gint>(std::lround(height)));
    gtk_widget_show(w->window);
  });
}

void Shell::open_url(const std::string& url) {
  if (!is_web_url(url)) return;
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void Shell::quit() {
  impl_->flush_all();
  std::_Exit(0);
}

// Runs `fn` on the main thread with the tray icon `id`; false when there is none.
static bool with_tray(Shell& shell, const std::unique_ptr<Tray>& tray, std::string_view id,
                      const std::function<bool(Tray&)>& fn) {
  bool ok = false;
  shell.run_on_main([&] { ok = tray && tray->id() == id && fn(*tray); });
  return ok;
}

bool Shell::tray_exists(std::string_view id) {
  return with_tray(*this, impl_->tray, id, [](Tray&) { return true; });
}

bool Shell::set_tray_image(std::string_view id, std::span<const std::uint8_t> rgba,
                           std::uint32_t width, std::uint32_t height) {
  return with_tray(*this, impl_->tray, id,
                   [&](Tray& tray) { return tray.set_image(rgba, width, height); });
}

bool Shell::set_tray_title(std::string_view id, std::string_view title) {
  return with_tray(*this, impl_->tray, id, [&](Tray& tray) {
    tray.set_title(std::string(title));
    return true;
  });
}

bool Shell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return with_tray(*this, impl_->tray, id, [&](Tray& tray) {
    tray.set_tooltip(std::string(tooltip));
    return true;
  });
}

bool Shell::emit_event(std::string_view event, std::string_view json_payload) {
  json payload = json::parse(json_payload, nullptr, false);
  if (payload.is_discarded()) return false;
  json args = json::array({std::string(event), payload.dump(-1, ' ', true)});
  std::string call_args = args.dump(-1, ' ', true);
  // "[event, payload]" spread into the page's event entry point.
  std::string script = "window.__kelvaneEmit && window.__kelvaneEmit(..." + call_args + ");";
  bool ok = false;
  run_on_main([&] {
    for (auto& w : impl_->windows) {
      if (!same_origin(webkit_web_view_get_uri(w->view))) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
    ok = true;
  });
  return ok;
}

bool Shell::run_on_main(const std::function<void()>& work) {
  GMainContext* main_context = g_main_context_default();
  if (g_main_context_is_owner(main_context)) {
    work();
    return true;
  }
  struct Call {
    const std::function<void()>* work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  } call{&work, {}, {}, false};
  g_main_context_invoke(
      main_context,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->work)();
        {
          std::lock_guard lock(c->mutex);
          c->done = true;
        }
        c->done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  call.done_cv.wait(lock, [&] { return call.done; });
  return true;
}

void Shell::restart(const std::string& program, const std::vector<std::string>& args) {
  {
    std::lock_guard lock(impl_->restart_mutex);
    impl_->restart_requested = true;
    impl_->restart_program = program;
    impl_->restart_args = args;
  }
  if (g_main_context_is_owner(g_main_context_default()) || !impl_->app) impl_->finish_restart();
  GApplication* application = G_APPLICATION(impl_->app);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        g_application_release(G_APPLICATION(data));
        g_application_quit(G_APPLICATION(data));
        return G_SOURCE_REMOVE;
      },
      application);
  for (;;) pause();
}

}  // namespace kelvane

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
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_common/app_icon.h"
#include "base/log.h"
#include "shell/shell_internal.h"
#include "shell/url_opener.h"
#include "sign/tray_badge.h"

namespace kelvane {

using nlohmann::json;

namespace {

// A remembered position as whole pixels; none unless both coordinates are there and
// within the range any screen could have.
std::optional<SignPosition> sign_position(std::optional<double> x, std::optional<double> y) {
  constexpr double kFarthest = 1'000'000;
  if (!x || !y || !(std::abs(*x) <= kFarthest) || !(std::abs(*y) <= kFarthest)) return {};
  return SignPosition{static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y))};
}

SignLight sign_light(Light light) {
  switch (light) {
    case Light::green:
      return SignLight::green;
    case Light::yellow:
      return SignLight::yellow;
    case Light::red:
      return SignLight::red;
    case Light::offline:
      return SignLight::offline;
  }
  return SignLight::green;
}

}  // namespace

Shell::Impl::Impl(Shell* s)
    : shell(s),
      commands{s->state_,
               [s](const std::string& url) { s->open_url(url, "the link"); },
               {},
               s->hooks_.open_board} {}

FloatSign& Shell::Impl::float_window() {
  if (!float_sign) {
    FloatSignSizes sizes;
    if (const WindowDecl* decl = shell->declarations_.window("float")) {
      if (decl->width > 0) sizes.default_width = decl->width;
      if (decl->height > 0) sizes.default_height = decl->height;
      if (decl->min_width > 0) sizes.min_width = decl->min_width;
      if (decl->min_height > 0) sizes.min_height = decl->min_height;
      if (decl->max_width > 0) sizes.max_width = decl->max_width;
      if (decl->max_height > 0) sizes.max_height = decl->max_height;
    }
    Shell* s = shell;
    FloatSign::Requests requests{
        .menu_items = [s] { return s->impl_->sign_menu(); },
        .chosen = [s](const std::string& id) { s->impl_->menu_item_chosen(id, false); },
        // What a click on the tray icon does: the icon is a menu (ItemIsMenu), and a click
        // opens it, the status lines at its top.
        .activated =
            [s] {
              if (s->impl_->float_sign) s->impl_->float_sign->open_menu();
            },
    };
    float_sign = std::make_unique<FloatSign>(
        sizes,
        [s](double width, double height) {
          s->impl_->save_float_geometry({.size = FloatGeometry::Size{width, height}});
        },
        [s](SignPosition position) {
          s->impl_->save_float_geometry(
              {.position = FloatGeometry::Position{static_cast<double>(position.x),
                                                   static_cast<double>(position.y)}});
        },
        FloatSign::Closed{}, std::move(requests));
    StatusLight status = shell->state_.copy_status();
    float_sign->set_status(sign_light(status.light), status.count);
    float_sign->set_details(tooltip_title, tooltip_body);
  }
  return *float_sign;
}

std::vector<SignMenuItem> Shell::Impl::sign_menu() const {
  using Kind = SignMenuItem::Kind;
  std::vector<SignMenuItem> items;
  for (const std::string& line : menu_lines) items.push_back({"", line, Kind::line, false});
  if (!menu_lines.empty()) items.push_back({"", "", Kind::separator, false});
  for (const TrayMenuItem& item : menu_items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::separator:
        items.push_back({"", "", Kind::separator, false});
        break;
      case TrayMenuItem::Kind::check:
        items.push_back({item.id, item.label, Kind::check, item.checked});
        break;
      case TrayMenuItem::Kind::normal:
        items.push_back({item.id, item.label, Kind::normal, false});
        break;
    }
  }
  return items;
}

void Shell::Impl::menu_item_chosen(const std::string& id, bool on_tray) {
  for (TrayMenuItem& item : menu_items) {
    if (item.id != id || item.kind != TrayMenuItem::Kind::check) continue;
    if (on_tray && tray) {
      item.checked = tray->checked(id);
    } else {
      item.checked = !item.checked;
      if (tray) tray->set_checked(id, item.checked);
    }
  }
  auto handler = menu_handlers.find(id);
  if (handler != menu_handlers.end()) {
    handler->second();
  } else {
    log_line("shell", "no handler for the menu item \"" + id + "\"");
  }
}

void Shell::Impl::save_float_geometry(const FloatGeometry& geometry) {
  // Remembered for the next showing and the next start. A place that cannot be written
  // leaves a line in the log; the sign stays where it is for this session.
  auto saved = kelvane::save_float_geometry(shell->state_.settings, geometry);
  if (!saved) log_line("settings", "not saved: " + saved.error());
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
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (!bus) fail_setup("no session bus");
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  Shell* shell = self->shell;
  self->settings = std::make_unique<SettingsHost>(
      bus, SettingsHost::find_program(executable),
      [shell](const std::string&, const std::string& command, const json& args,
              SettingsHost::Reply reply) {
        start_command(shell->impl_->commands, command, args, std::move(reply));
      });
  if (auto started = self->settings->start(); !started) fail_setup(started.error());
  if (self->shell->hooks_.setup) {
    if (auto set_up = self->shell->hooks_.setup(); !set_up) fail_setup(set_up.error());
  }
  self->start_test_hook();
}

void Shell::Impl::fail_setup(const std::string& cause) {
  std::fprintf(stderr, "Failed to setup app: %s\n", cause.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void Shell::Impl::offer_status(std::string status_json) {
  if (status_json.empty()) return;
  if (!status_service && !status_service_failed) {
    GDBusConnection* bus = registered_bus();
    if (bus == nullptr) return;
    auto started = StatusService::start(bus);
    if (!started) {
      status_service_failed = true;
      log_line("shell", "the status interface could not be offered: " + started.error());
      return;
    }
    status_service = std::move(*started);
  }
  if (status_service) status_service->set(std::move(status_json));
}

GDBusConnection* Shell::Impl::registered_bus() const {
  // A copy that handed over, or an application already shut down, has no connection of
  // its own to ask for (GIO would complain on standard error).
  if (app == nullptr || !g_application_get_is_registered(G_APPLICATION(app))) return nullptr;
  return g_application_get_dbus_connection(G_APPLICATION(app));
}

void Shell::Impl::flush_all() {
  if (GDBusConnection* bus = registered_bus()) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  std::fflush(stdout);
  std::fflush(stderr);
}

void Shell::Impl::end_loop() {
  if (loop_ending || !app) return;
  loop_ending = true;
  g_application_release(G_APPLICATION(app));
  g_application_quit(G_APPLICATION(app));
}

void Shell::Impl::release_name() {
  GDBusConnection* bus = registered_bus();
  if (!bus) return;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", shell->declarations_.identifier.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

void Shell::Impl::close_down() {
  {
    std::lock_guard lock(loop_mutex);
    loop_ended = true;
  }
  loop_cv.notify_all();
  // The icon leaves the panel, the windows close and a new copy can start now, not once
  // the background tasks have ended (a request under way can take a while).
  tray.reset();
  if (float_sign) float_sign->hide();
  if (launched) release_name();
  flush_all();
}

void Shell::Impl::finish_restart() {
  std::string program;
  std::vector<std::string> args;
  {
    std::unique_lock lock(restart_mutex);
    if (restart_running) {
      // The main thread and the restarting one can both get here; one restart is enough.
      lock.unlock();
      for (;;) pause();
    }
    restart_running = true;
    program = restart_program;
    args = restart_args;
  }
  // Give up the single-instance name first, so that the new process becomes the
  // running instance instead of handing over to this one.
  release_name();
  flush_all();
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int failed = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
      failed != 0) {
    // Nothing runs in this one's place: said in the log, and the exit status says so too.
    log_line("shell", "could not start " + program + " again: " + std::strerror(failed));
    std::_Exit(1);
  }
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
  // Nothing here draws with GL; GTK would otherwise probe GLX as it opens the display.
  g_setenv("GDK_GL", "disable", FALSE);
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
  // Windows carry the identifier as their class (WM_CLASS, Wayland app id), which is what
  // the menu entry's StartupWMClass names.
  g_set_prgname(declarations_.identifier.c_str());
  set_default_window_icon(declarations_.identifier);
  impl_->app = gtk_application_new(declarations_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  // The application takes no command-line arguments of its own.
  char* program_only[] = {argc > 0 ? argv[0] : nullptr, nullptr};
  int status = g_application_run(G_APPLICATION(impl_->app), argc > 0 ? 1 : 0, program_only);
  impl_->close_down();
  bool restarting = false;
  {
    std::lock_guard lock(impl_->restart_mutex);
    restarting = impl_->restart_requested;
  }
  if (hooks_.on_exit) hooks_.on_exit(restarting);
  if (restarting) impl_->finish_restart();
  // The background tasks have ended (a second copy, after handing over, had none); the
  // toolkit's own threads are left to the end of the process.
  impl_->flush_all();
  std::_Exit(status);
}

Result<void> Shell::show_tray(std::string tray_id, std::vector<TrayMenuEntry> menu,
                              std::span<const std::uint8_t> image, std::uint32_t width,
                              std::uint32_t height) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app));
  if (!bus) return Fail("cannot create the tray icon: no session bus");
  // Kept here as well: the floating sign shows the same menu, with or without a panel that
  // shows the tray icon.
  impl_->menu_items.clear();
  for (auto& entry : menu) {
    if (entry.on_choose && !entry.item.id.empty())
      impl_->menu_handlers[entry.item.id] = std::move(entry.on_choose);
    impl_->menu_items.push_back(std::move(entry.item));
  }
  auto tray = Tray::create(
      bus, std::move(tray_id), impl_->menu_items,
      [impl = impl_.get()](const std::string& id) { impl->menu_item_chosen(id, true); });
  if (!tray) return Fail("cannot create the tray icon: " + tray.error());
  (*tray)->set_tooltip(impl_->tooltip_title);
  if (!(*tray)->set_image(image, width, height))
    return Fail("cannot create the tray icon: unusable image");
  impl_->tray = std::move(*tray);
  return Ok();
}

void Shell::show_settings(SettingsScreen screen) {
  run_on_main([this, screen] {
    if (!impl_->settings) return;
    if (screen == SettingsScreen::share) {
      impl_->commands.settings_screen = "share";
      impl_->settings->emit("screen", R"({"screen":"share"})");
    }
    impl_->settings->show();
  });
}

void Shell::set_float(bool on) {
  run_on_main([this, on] {
    if (!on) {
      if (impl_->float_sign) impl_->float_sign->hide();
      return;
    }
    const Config config = state_.settings.copy();
    // A remembered size below the minimum (0 x 0 in fresh settings) counts as none; without
    // a remembered position (settings from before it was kept) the window system places it.
    impl_->float_window().show(config.float_w, config.float_h,
                               sign_position(config.float_x, config.float_y));
  });
}

void Shell::open_url(const std::string& url, std::string_view what) {
  if (!is_web_url(url)) return;
  if (auto started = start_browser(url, what); !started)
    notify("Could not open " + std::string(what) + ": " + started.error());
}

Result<void> Shell::start_browser(const std::string& url, std::string_view what) {
  if (!is_web_url(url)) return Fail("not a web address");
  // Said on the desktop and in the log, never with the address (a board link carries a
  // token).
  auto failed = [this, what = std::string(what)](const std::string& why) {
    log_line("shell", "could not open " + what + ": " + why);
    notify("Could not open " + what + ": " + why);
  };
  auto opened = open_in_browser(url, failed);
  if (!opened) log_line("shell", "could not open " + std::string(what) + ": " + opened.error());
  return opened;
}

void Shell::quit() {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->end_loop();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

bool Shell::show_status(const StatusView& view) {
  return run_on_main([&] {
    if (Tray* tray = impl_->tray.get()) {
      const auto width = view.tray_image_width;
      const auto height = view.tray_image_height;
      if (view.badge == 0) {
        tray->set_image(view.tray_image, width, height);
      } else {
        tray->set_image(add_count_badge(view.tray_image, width, height, view.badge), width, height);
      }
      tray->set_title(view.title);
      tray->set_tooltip(view.tooltip);
      tray->set_details(view.tooltip_body, view.menu_lines);
    }
    impl_->tooltip_title = view.tooltip;
    impl_->tooltip_body = view.tooltip_body;
    impl_->menu_lines = view.menu_lines;
    if (impl_->float_sign) {
      impl_->float_sign->set_status(sign_light(view.status.light), view.status.count);
      impl_->float_sign->set_details(view.tooltip, view.tooltip_body);
    }
    // The pages get it as the "status" event they have always read; editors and scripts
    // as the status interface's JSON on the session bus.
    if (impl_->settings) impl_->settings->emit("status", status_event_payload(view));
    impl_->offer_status(view.interface_json);
  });
}

void Shell::set_tray_checked(const std::string& item_id, bool checked) {
  run_on_main([&] {
    for (TrayMenuItem& item : impl_->menu_items)
      if (item.id == item_id && item.kind == TrayMenuItem::Kind::check) item.checked = checked;
    if (impl_->tray) impl_->tray->set_checked(item_id, checked);
  });
}

bool Shell::notify(std::string_view text) {
  bool ok = false;
  run_on_main([&] {
    if (!impl_->notifier) {
      GDBusConnection* bus = impl_->registered_bus();
      if (bus == nullptr) return;
      impl_->notifier = std::make_unique<Notifier>(bus);
      impl_->notifier->set_image(notification_image_unless_installed(declarations_.identifier));
    }
    impl_->notifier->show(std::string(text));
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
  // Shared with the queued call, which may outlive this wait once the loop has ended (it
  // then never runs the work).
  struct Call {
    const std::function<void()>* work;
    Impl* impl;
    bool done = false;
  };
  auto call = std::make_shared<Call>(Call{&work, impl_.get()});
  {
    std::lock_guard lock(impl_->loop_mutex);
    if (impl_->loop_ended) return false;
  }
  g_main_context_invoke_full(
      main_context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        {
          // loop_ended is only set on this (the main) thread, so it cannot change while the
          // work runs.
          std::lock_guard lock(c->impl->loop_mutex);
          if (c->impl->loop_ended) return G_SOURCE_REMOVE;
        }
        (*c->work)();
        {
          std::lock_guard lock(c->impl->loop_mutex);
          c->done = true;
        }
        c->impl->loop_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call),
      [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  std::unique_lock lock(impl_->loop_mutex);
  impl_->loop_cv.wait(lock, [&] { return call->done || impl_->loop_ended; });
  return call->done;
}

void Shell::restart(const std::string& program, const std::vector<std::string>& args) {
  {
    std::lock_guard lock(impl_->restart_mutex);
    impl_->restart_requested = true;
    impl_->restart_program = program;
    impl_->restart_args = args;
  }
  bool loop_ended = false;
  {
    std::lock_guard lock(impl_->loop_mutex);
    loop_ended = impl_->loop_ended;
  }
  // On the main thread, before the loop runs, or once it has ended (an installation that
  // finished while the application was quitting), the restart happens right here.
  if (g_main_context_is_owner(g_main_context_default()) || !impl_->app || loop_ended)
    impl_->finish_restart();
  quit();
  for (;;) pause();
}

}  // namespace kelvane

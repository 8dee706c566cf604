// kelvane: the tray application. The entry point registers the shared state, the page
// commands and the setup step with the desktop shell and runs its event loop.
#ifndef KELVANE_WITH_SHELL

// Built without the desktop shell: the executable only loads its settings.
#include "settings.h"

int main() {
  (void)kelvane::load_config(kelvane::config_path());
  return 0;
}

#else

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "reporter/reporter.h"
#include "reporter/tray_images.h"
#include "settings.h"
#include "shell/declarations.h"
#include "shell/shell.h"
#include "shell/test_hook.h"
#include "shell_declarations.h"
#include "updates/updates.h"

namespace {

using kelvane::AppState;
using kelvane::Shell;

std::filesystem::path own_executable(const char* argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe;
  return std::filesystem::absolute(argv0 ? argv0 : "kelvane", ec);
}

// What the menu handler and the setup step share.
struct App {
  AppState state;
  Shell* shell = nullptr;
  kelvane::updates::UpdateContext update;
};

void start_update_check(App& app) {
  kelvane::updates::start_check_update(app.update);
}

void handle_menu_event(App& app, const std::string& id) {
  Shell& shell = *app.shell;
  if (id == "settings") {
    shell.show_settings();
  } else if (id == "board") {
    std::string url;
    {
      std::lock_guard lock(app.state.config_mutex);
      url = app.state.config.url;
    }
    if (url.empty()) url = shell.declarations().default_url;
    shell.open_url(url);
  } else if (id == "float") {
    bool on = false;
    {
      std::lock_guard lock(app.state.config_mutex);
      app.state.config.float_on = !app.state.config.float_on;
      kelvane::persist(kelvane::config_path(), app.state.config);
      on = app.state.config.float_on;
    }
    shell.set_float(on);
  } else if (id == "update") {
    start_update_check(app);
  }
}

std::string setup(App& app) {
  Shell& shell = *app.shell;
  kelvane::Config loaded = kelvane::load_config(kelvane::config_path());
  {
    std::lock_guard lock(app.state.config_mutex);
    app.state.config = loaded;
  }
  std::string error;
  auto green = kelvane::tray_image_green();
  if (!shell.build_tray(loaded.float_on, green, kelvane::kTrayImageSize, kelvane::kTrayImageSize,
                        error))
    return error;
  shell.attach_settings_close_handler();
  shell.show_settings();
  if (loaded.float_on) shell.set_float(true);
  kelvane::ReporterOptions reporting;
  // Test builds only: the end-to-end tests may shorten the pause between cycles.
  if (auto pause = kelvane::test_cycle_pause()) reporting.cycle_pause = *pause;
  std::thread([&app, reporting] {
    kelvane::reporter_loop(app.state, *app.shell, reporting);
  }).detach();
  start_update_check(app);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view text(reinterpret_cast<const char*>(kelvane_declarations),
                        kelvane_declarations_size);
  auto declared = kelvane::parse_declarations(text);
  if (!declared.declarations) {
    std::fprintf(stderr, "error while running kelvane: %s\n", declared.error.c_str());
    return 1;
  }
  auto updater = kelvane::updates::builtin_updater_settings();
  if (!updater) {
    std::fprintf(stderr, "error while running kelvane: %s\n", updater.error.c_str());
    return 1;
  }

  // Lives for the whole process: the background tasks keep using it until the end.
  static App app;
  app.update.settings = *updater.value;
  // Test builds only: the end-to-end tests keep update checks on the loopback interface.
  if (auto endpoint = kelvane::test_update_endpoint()) app.update.settings.endpoints = {*endpoint};
  app.update.current_version = declared.declarations->version;
  app.update.executable = own_executable(argc > 0 ? argv[0] : nullptr);
  for (int i = 1; i < argc; ++i) app.update.args.emplace_back(argv[i]);

  static Shell shell(std::move(*declared.declarations), app.state,
                     Shell::Hooks{[] { return setup(app); },
                                  [](const std::string& id) { handle_menu_event(app, id); }});
  app.shell = &shell;
  app.update.desktop = &shell;
  // Test builds only: the end-to-end tests install a package of their own into a folder
  // of their own, the way an update does.
  kelvane::set_test_installer([](const std::string& package, const std::string& folder) {
    std::ifstream in(package, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    kelvane::updates::UpdateClient client;
    client.bundle_location = folder;
    (void)kelvane::updates::install_package(client, bytes, *app.shell);
  });
  shell.run(argc, argv);
}

#endif  // KELVANE_WITH_SHELL

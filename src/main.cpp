// kelvane: the tray application. The entry point reads the built-in declarations and
// updater settings and runs the application (src/application.h).
#ifndef KELVANE_WITH_SHELL

// Built without the desktop shell: the executable only loads its settings.
#include <cstdio>

#include "base/log.h"
#include "settings.h"

int main() {
  kelvane::configure_log({kelvane::default_log_path(), true});
  auto settings_file = kelvane::config_path();
  if (!settings_file) {
    std::fprintf(stderr, "%s\n", settings_file.error().c_str());
    return 1;
  }
  (void)kelvane::load_config(*settings_file);
  return 0;
}

#else

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "app_common/declarations.h"
#include "application.h"
#include "base/build_info.h"
#include "base/log.h"
#include "settings.h"
#include "shell/test_hook.h"
#include "updates/updates.h"

namespace {

std::filesystem::path own_executable(const char* argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe;
  return std::filesystem::absolute(argv0 ? argv0 : "kelvane", ec);
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  for (int i = 1; i < argc; ++i) verbose = verbose || std::string_view(argv[i]) == "--verbose";
  kelvane::configure_log({kelvane::default_log_path(), verbose});

  // Where the settings live, named once for the whole run.
  auto settings_file = kelvane::config_path();
  if (!settings_file) {
    std::fprintf(stderr, "%s\n", settings_file.error().c_str());
    return 1;
  }
  auto declared = kelvane::parse_declarations(kelvane::declarations_text());
  if (!declared) {
    std::fprintf(stderr, "error while running kelvane: %s\n", declared.error().c_str());
    return 1;
  }
  auto updater = kelvane::updates::builtin_updater_settings();
  if (!updater) {
    std::fprintf(stderr, "error while running kelvane: %s\n", updater.error().c_str());
    return 1;
  }

  kelvane::updates::UpdateContext update;
  update.settings = *updater;
  // Test builds only: the end-to-end tests keep update checks on the loopback interface.
  if (auto endpoint = kelvane::test_update_endpoint()) update.settings.endpoints = {*endpoint};
  // Test builds only: the end-to-end tests may ask for a package-manager build's updater.
  if (kelvane::test_package_manager_updater())
    update.updater = kelvane::updates::Updater::package_manager;
  update.current_version = declared->version;
  update.executable = own_executable(argc > 0 ? argv[0] : nullptr);
  for (int i = 1; i < argc; ++i) update.args.emplace_back(argv[i]);

  // Lives until the process ends: run() never returns.
  kelvane::Application app(std::move(*declared), std::move(update), std::move(*settings_file));
  app.run(argc, argv);
}

#endif  // KELVANE_WITH_SHELL

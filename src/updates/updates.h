// Self-updates, as the application starts them: the built-in updater settings and the
// whole silent flow (check, download with verification, install, relaunch). Each stage
// has its own header beside this one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "updates/install.h"
#include "updates/updater_settings.h"

namespace kelvane::updates {

struct UpdateContext {
  UpdaterSettings settings;
  std::string current_version{kVersion};
  std::filesystem::path executable;
  std::vector<std::string> args;  // without the program path
  Desktop* desktop = nullptr;
  std::string ca_file;     // tests only
  InstallOptions install;  // tests only
  // Held from the start of an installation until it fails; after a successful one it
  // stays held through the relaunch, so that no later run installs over the new
  // application while the process exits. Copies of a context share it.
  std::shared_ptr<std::mutex> install_lock = std::make_shared<std::mutex>();
};

// What a run came to (for tests; the application ignores it).
enum class CheckOutcome { failed, no_update, busy, install_failed, relaunched, stopped };

// Check, download with verification, install, relaunch; silent. Only one run at a time
// may install: a run that reaches the install step while another run is installing (or
// relaunching) ends without installing. A stop request ends the run before its next step
// (download, install). Blocks; the application runs it on a thread it owns.
CheckOutcome check_update(const UpdateContext& context, std::stop_token stop = {});

}  // namespace kelvane::updates

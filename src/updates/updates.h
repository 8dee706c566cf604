// Self-updates, as the application starts them: the built-in updater settings and the
// whole silent flow (check, download with verification, install, relaunch). Each stage
// has its own header beside this one.
#pragma once

#include <filesystem>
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
};

// What a run came to (for tests; the application ignores it).
enum class CheckOutcome { failed, no_update, busy, install_failed, relaunched };

// Check, download with verification, install, relaunch; silent. Only one run at a time
// may install: a run that reaches the install step while another run is installing (or
// relaunching) ends without installing. Blocks; run it on a background thread.
CheckOutcome check_update(const UpdateContext& context);

// Starts check_update on a detached thread.
void start_check_update(UpdateContext context);

}  // namespace kelvane::updates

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
  Updater updater = builtin_updater();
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

// What a run came to. `package_manager`: nothing was checked, because the package manager
// updates this installation.
enum class CheckOutcome {
  failed,
  no_update,
  busy,
  install_failed,
  relaunched,
  stopped,
  package_manager
};

inline constexpr std::string_view kPackageManagerMessage =
    "kelvane is updated by your package manager.";

// A run's outcome and, for `failed` and `install_failed`, why.
struct CheckReport {
  CheckOutcome outcome = CheckOutcome::failed;
  std::string reason;
};

// What a check the user asked for tells them: "kelvane is up to date (X.Y.Z)", "Could not
// check for updates: REASON", "Could not install the update: REASON", or the package
// manager's message. Empty for a run that was stopped, that left the installation to a run
// already at it, or that relaunched.
std::string manual_check_message(const CheckReport& report, std::string_view current_version);

// Check, download with verification, install, relaunch; silent. With the package manager as
// updater it ends at once, without any request. Only one run at a time
// may install: a run that reaches the install step while another run is installing (or
// relaunching) ends without installing. A stop request ends the run before its next step
// (download, install). Blocks; the application runs it on a thread it owns. The outcome,
// with the reason of a failure.
CheckReport run_update_check(const UpdateContext& context, const std::stop_token& stop = {});

}  // namespace kelvane::updates

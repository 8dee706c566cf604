// Release builds: no test hook.
#include "shell/shell_internal.h"
#include "shell/test_hook.h"

namespace kelvane {

// The queries here answer as the real hook does when it is not enabled in the environment, so
// callers need no build checks.
std::optional<std::string> test_update_endpoint() {
  return std::nullopt;
}

bool test_package_manager_updater() {
  return false;
}

std::optional<std::chrono::milliseconds> test_cycle_pause() {
  return std::nullopt;
}

void set_test_installer(TestInstaller /*installer*/) {}

void Shell::Impl::start_test_hook() {}

}  // namespace kelvane

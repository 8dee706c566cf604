// The test hook's entry points outside the shell. Without KELVANE_TEST_HOOKS they are
// built from test_hook_off.cpp and do nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kelvane {

// The update endpoint the end-to-end tests ask for (a loopback server), or nullopt.
std::optional<std::string> test_update_endpoint();

// Whether the end-to-end tests ask for the package manager as the updater, as a build for a
// distribution's package has it.
bool test_package_manager_updater();

// The reporter's pause between cycles the end-to-end tests ask for, or nullopt.
std::optional<std::chrono::milliseconds> test_cycle_pause();

// What the hook's Install method (package file, application folder) runs, on the D-Bus
// handler's own thread: the application installs the package there as an update would.
using TestInstaller = std::function<void(const std::string& package, const std::string& folder)>;
void set_test_installer(TestInstaller installer);

}  // namespace kelvane

// The test hook's entry points outside the shell. Without KELVANE_TEST_HOOKS they are
// built from test_hook_off.cpp and do nothing.
#pragma once

#include <optional>
#include <string>

namespace kelvane {

// The update endpoint the end-to-end tests ask for (a loopback server), or nullopt.
std::optional<std::string> test_update_endpoint();

}  // namespace kelvane

// Release builds: no test hook.
#include "shell/shell_internal.h"
#include "shell/test_hook.h"

namespace kelvane {

std::optional<std::string> test_update_endpoint() {
  return std::nullopt;
}

void Shell::Impl::start_test_hook() {}

}  // namespace kelvane

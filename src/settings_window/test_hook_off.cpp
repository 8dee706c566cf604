// Without test hooks the Settings window process exports nothing for tests.
#include "settings_window/settings_window.h"

namespace kelvane {

void SettingsWindow::start_test_hook() {}

}  // namespace kelvane

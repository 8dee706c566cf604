// The application's icon on the windows of a process.
#pragma once

#include <string>

namespace kelvane {

// Makes every window of this process carry the application's icon: the icon theme's icon
// named `identifier` when the theme has it (an installed application), else the icon built
// into the executable. Call after GTK is initialised, on the main thread.
void set_default_window_icon(const std::string& identifier);

}  // namespace kelvane

// The application's icon on the windows of a process.
#pragma once

#include <glib.h>

#include <string>

namespace kelvane {

// Makes every window of this process carry the application's icon: the icon theme's icon
// named `identifier` when the theme has it (an installed application), else the icon built
// into the executable. Call after GTK is initialised, on the main thread.
void set_default_window_icon(const std::string& identifier);

// The built-in icon as a notification's "image-data" (a floating GVariant of type
// (iiibiiay)) when the icon theme has no icon named `identifier`; null when it has one (an
// installed application is named by its icon) or the picture could not be made.
GVariant* notification_image_unless_installed(const std::string& identifier);

}  // namespace kelvane

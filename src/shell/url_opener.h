// Opening a web address in the user's web browser, with word back when no browser starts.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace kelvane {

// How long a started browser may take to fail before it counts as started: a browser that
// opened the address keeps running, or hands it to a running one and ends well.
inline constexpr unsigned kBrowserGraceMs = 3000;

// Called on the main loop's thread when the program started for the address ended with a
// failure within kBrowserGraceMs; the text says what did not start.
using BrowserFailed = std::function<void(const std::string& why)>;

// Starts the web browser on `url` without waiting for it: the program the desktop names as
// the handler of the address's scheme, else xdg-open. Fails at once, saying why, when
// neither can be started; a program that fails soon after is reported to `on_failed`. The
// caller passes only http(s) addresses (no other scheme, nothing that reads as an option).
// Texts never hold the address. Call on the thread that runs the main loop.
Result<void> open_in_browser(const std::string& url, BrowserFailed on_failed);

}  // namespace kelvane

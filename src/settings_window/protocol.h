// How the tray process and its Settings window process talk over the session bus. The
// tray process owns the settings, the shared state and the reporter; the Settings window
// process only hosts the web page and passes the page's commands on.
//
// The tray process starts the window process with `--host <its unique bus name>`. The
// window process then calls Attach on the tray's host object; the tray accepts it only
// from the process it started (checked by the caller's process id), and from then on
// takes Invoke calls from that bus name alone. Events for the page come back as the
// Event signal, sent to the window process's name only. The window process takes
// Present calls only from the bus name it was started with.
#pragma once

namespace kelvane::settings_link {

inline constexpr const char* kHostPath = "/com/tallowmere/kelvane/SettingsHost";
inline constexpr const char* kHostInterface = "com.tallowmere.kelvane.SettingsHost";
inline constexpr const char* kWindowPath = "/com/tallowmere/kelvane/SettingsWindow";
inline constexpr const char* kWindowInterface = "com.tallowmere.kelvane.SettingsWindow";

// Invoke(label, command, args as JSON) -> (ok, the result as JSON or the error text)
inline constexpr const char* kHostXml =
    "<node><interface name='com.tallowmere.kelvane.SettingsHost'>"
    "<method name='Attach'/>"
    "<method name='Invoke'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='b' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='Event'><arg type='s'/><arg type='s'/></signal>"
    "</interface></node>";

inline constexpr const char* kWindowXml =
    "<node><interface name='com.tallowmere.kelvane.SettingsWindow'>"
    "<method name='Present'/>"
    "</interface></node>";

// The option that carries the tray process's bus name.
inline constexpr const char* kHostOption = "--host";

// How long the window process waits for an answer from the tray process, and the tray
// process for one from the window process.
inline constexpr int kCallTimeoutMs = 30'000;
inline constexpr int kPresentTimeoutMs = 5'000;

// The end-to-end tests' hook, in test builds only: both processes export it at the same
// path, with these methods in common (the tray process's hook passes them on to the
// window process's). KELVANE_TEST_HOOK=1 in the environment turns it on.
inline constexpr const char* kTestHookPath = "/com/tallowmere/kelvane/TestHook";
inline constexpr const char* kTestHookInterface = "com.tallowmere.kelvane.TestHook";
inline constexpr const char* kTestHookEnvironment = "KELVANE_TEST_HOOK";
// Eval(window label, script body) -> the result as JSON; WindowId(label) -> X11 id.
inline constexpr const char* kTestHookCommonMethods =
    "<method name='Eval'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='WindowId'><arg type='s' direction='in'/><arg type='t' "
    "direction='out'/></method>";

}  // namespace kelvane::settings_link

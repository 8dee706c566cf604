// The application's own small log: one line for each failure that is handled quietly (the
// light or a message may say nothing of it), so that "why was it grey at ten?" has an
// answer. A file in the user's state folder, kept small by rotation; `kelvane --verbose`
// also mirrors every line to standard error.
//
// A line never holds a token, a URL's credentials or a path the privacy patterns hide:
// callers pass what they would show the user, and the sink removes URL credentials and
// control characters on its own as well.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane {

// Where the log goes: $XDG_STATE_HOME/kelvane/kelvane.log, or ~/.local/state/kelvane/...
std::filesystem::path default_log_path();

struct LogOptions {
  std::filesystem::path path;  // empty: no file
  bool mirror_to_stderr = false;
  // Past this size the file becomes `path` + ".1" (the one before is dropped).
  std::size_t max_bytes = std::size_t{256} * 1024;
};

// Sets where lines go from now on. Until it is called, lines go nowhere.
void configure_log(const LogOptions& options);

// Writes "2026-12-17T19:05:02Z unit: text" as one line. Never throws, never blocks on
// anything but the write of one short line; a failure to write is dropped.
void log_line(std::string_view unit, std::string_view text);

// `text` without URL credentials ("https://user:secret@host" → "https://***@host").
std::string scrub_credentials(std::string_view text);

}  // namespace kelvane

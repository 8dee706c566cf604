#include "autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "settings.h"

namespace kelvane {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Runs the program named by the shell's $0 with the remaining arguments. The program's
// path is an argument of the shell, never part of this command text.
constexpr std::string_view kRelay = R"(exec "$0" "$@")";

}  // namespace

std::optional<std::filesystem::path> autostart_file() {
  auto home = config_home();
  if (home)
    *home /= std::filesystem::path("autostart") / (std::string(kAppIdentifier) + ".desktop");
  return home;
}

bool autostart_enabled() {
  const auto file = autostart_file();
  std::error_code ignored;
  return file && std::filesystem::exists(*file, ignored);
}

Result<std::string> exec_argument(std::string_view argument) {
  for (const char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return Fail("it holds a control character");
  }
  if (!is_utf8(argument)) return Fail("it is not UTF-8 text");

  const bool quote =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  // First the Exec key's own quoting, then the escaping of every string value, which
  // doubles each backslash the quoting added.
  std::string quoted;
  if (quote) quoted += '"';
  for (const char c : argument) {
    if (c == '%') {
      quoted += "%%";  // a field code otherwise
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      quoted += '\\';
      quoted += c;
    } else {
      quoted += c;
    }
  }
  if (quote) quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> autostart_entry(const std::filesystem::path& executable) {
  if (!executable.is_absolute()) return Fail("the executable's path is not absolute");
  auto program = exec_argument(executable.native());
  if (!program)
    return Fail("the executable's path cannot go into a desktop entry: " + program.error());
  std::string exec = *program + " " + std::string(kBackgroundOption);
  // GLib, and with it the sessions that start autostart entries through it, looks for the
  // Exec key's program before it turns "%%" back into "%": a program whose path holds "%"
  // is never found and the entry is dropped. Such a program is started by /bin/sh, which
  // GLib finds, with the path as an argument.
  if (executable.native().find('%') != std::string::npos) {
    exec = "/bin/sh -c " + exec_argument(kRelay).value() + " " + exec;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=kelvane\n"
         "Comment=A kelvane sign for git, in your menu bar\n"
         "Exec=" +
         exec +
         "\n"
         "Icon=" +
         std::string(kAppIdentifier) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Fail("cannot name the running executable: " + error.message());
  // After an update has replaced the file, the link names the old one as deleted; the
  // same path holds the new version.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = path.native();
  if (text.ends_with(kDeleted) && !std::filesystem::exists(path, error)) {
    text.resize(text.size() - kDeleted.size());
    path = text;
  }
  return path;
}

Result<void> set_autostart(bool on, const std::filesystem::path& executable) {
  const auto file = autostart_file();
  if (!file) return Fail("no home folder");
  std::error_code error;
  if (!on) {
    if (!std::filesystem::remove(*file, error) && error) {
      return Fail("cannot remove " + file->string() + ": " + error.message());
    }
    return Ok();
  }
  auto entry = autostart_entry(executable);
  if (!entry) return Fail(entry.error());
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) {
    return Fail("cannot create " + file->parent_path().string() + ": " + error.message());
  }
  if (auto written = write_config_text(*file, *entry); !written) {
    return Fail("cannot write " + file->string() + ": " + written.error());
  }
  return Ok();
}

}  // namespace kelvane

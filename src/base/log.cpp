#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/text.h"

namespace kelvane {
namespace {

// A line's text is cut to this many characters.
constexpr std::size_t kLineChars = 600;

struct Sink {
  std::mutex mutex;
  LogOptions options;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Appends to the file, moving it aside first when it has grown past its bound. Called
// with the sink's lock held.
void append(const LogOptions& options, const std::string& line) {
  const auto& path = options.path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) + line.size() > options.max_bytes) {
    const auto old = path.string() + ".1";
    (void)::rename(path.c_str(), old.c_str());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

}  // namespace

std::filesystem::path default_log_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local/state";
  } else {
    return {};
  }
  return base / "kelvane" / "kelvane.log";
}

void configure_log(const LogOptions& options) {
  std::lock_guard lock(sink().mutex);
  sink().options = options;
  if (!options.path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.path.parent_path(), ec);
  }
}

std::string scrub_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t scheme_end = text.find("://", i);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t authority = scheme_end + 3;
    out.append(text.substr(i, authority - i));
    // The authority ends at the first of "/?#" or white space; credentials end at its
    // last "@".
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '"') {
      ++end;
    }
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) {
      out += "***";
      out.append(text.substr(authority + at, end - authority - at));
    } else {
      out.append(text.substr(authority, end - authority));
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

void log_line(std::string_view unit, std::string_view text) {
  try {
    std::string line = timestamp() + " " + std::string(unit) + ": " +
                       display_text(scrub_credentials(text), kLineChars) + "\n";
    std::lock_guard lock(sink().mutex);
    const auto& options = sink().options;
    if (options.mirror_to_stderr) write_all(STDERR_FILENO, line);
    if (!options.path.empty()) append(options, line);
  } catch (...) {  // out of memory: the line is dropped
  }
}

}  // namespace kelvane

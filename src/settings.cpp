/*
 * Turns the settings record into JSON text and back, keeps it in a file, and shares one copy of it
 * between threads. Reading goes from the file's bytes through a strict parse to a check of each
 * known field; writing goes from the record to text, then to a temporary file that is renamed over
 * the old one. Both directions first clear away temporary files that earlier writes left. Settings
 * guards the record and its revision counter with one mutex, held during the file work as well,
 * and wakes waiting threads whenever the counter moves.
 */
#include "settings.h"

#include "base/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/strict_json.h"

namespace kelvane {
namespace {

using nlohmann::json;

// One JSON value and nothing after it; also refuses a byte-order mark (which nlohmann's
// parser would skip) and keys given twice in one object.
Result<json> parse_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return Fail("byte-order mark");
  auto parsed = parse_json_strict(text);
  if (!parsed) return Fail(parsed.error().text);
  return std::move(*parsed);
}

// The field's value by the file's rules, or the file's message for why it is unusable.
template <class T>
Result<std::optional<T>> read_field(const json& obj, const char* key, Need need,
                                    const char* expected) {
  auto field = json_field<T>(obj, key, need);
  if (field) return std::move(*field);
  // The two cases that return name the key; out_of_range leaves the switch for the last return, so
  // no path ends without a message.
  switch (field.error()) {
    case FieldProblem::missing:
      return Fail(std::string("missing field `") + key + "`");
    case FieldProblem::wrong_type:
      return Fail(std::string("invalid type for `") + key + "`: expected " + expected);
    case FieldProblem::out_of_range:
      break;
  }
  return Fail(std::string("invalid value for `") + key + "`: out of range");
}

// A write's temporary file: ".config.json.tmp-XXXXXX" beside the file. Earlier versions
// named it ".config.json.XXXXXX"; those are recognised too.
bool is_temp_name(const std::string& name, const std::string& file) {
  // For "config.json" the prefix is ".config.json.", so ".config.json.tmp-a1B2c3" leaves
  // "tmp-a1B2c3", then "a1B2c3": six letters or digits, a match. The settings file itself has no
  // leading dot and never matches.
  const std::string prefix = "." + file + ".";
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  if (rest.starts_with("tmp-")) rest.remove_prefix(4);
  return rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// Removes the temporary files that interrupted writes left beside `path` (each holds a
// whole record, token included). A write in progress holds a lock on its file and keeps it.
void remove_leftover_temp_files(const std::filesystem::path& path) {
  // A bare file name has an empty parent path, which cannot be listed, so the current folder
  // stands in for it.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string file = path.filename().string();
  std::error_code ec;
  // The checks in the body write to the same `ec`, but increment() sets it anew before the loop
  // condition reads it. An entry that cannot be inspected is therefore skipped without ending the
  // scan.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temp_name(name, file) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // is_regular_file() follows links, hence the separate is_symlink() test above; O_NOFOLLOW also
    // refuses a link put there after that test.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // flock locks belong to the open file, not to the process, so this attempt also fails against
    // a writer in another thread of the same program. LOCK_NB makes it give up at once instead of
    // waiting for that writer.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over and HOME decides: with "conf" and HOME
  // "/home/u" the result is "/home/u/.config".
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".config";
}

std::optional<std::filesystem::path> config_dir() {
  auto home = config_home();
  if (home) *home /= kAppIdentifier;
  return home;
}

Result<std::filesystem::path> config_path() {
  auto dir = config_dir();
  if (!dir) return Fail("no app config dir");
  return *dir / "config.json";
}

// Looks up the known keys one by one and stops at the first bad one, so the message names a single
// field and keys not listed here are ignored. The tables pair each key with a pointer into `c`,
// which is returned only once every field has passed.
Result<Config> config_from_json(const json& value) {
  if (!value.is_object()) return Fail("invalid type: expected an object");
  Config c;
  const std::tuple<const char*, std::string*, Need> texts[] = {
      {"url", &c.url, Need::required},
      {"token", &c.token, Need::required},
      {"user", &c.user, Need::required},
      {"repo_path", &c.repo_path, Need::required},
      {"ignore", &c.ignore, Need::optional}};
  for (const auto& [key, target, need] : texts) {
    auto text = read_field<std::string>(value, key, need, "a string");
    if (!text) return Fail(text.error());
    // An absent optional key leaves the member as Config set it up, here an empty `ignore`.
    if (*text) *target = std::move(**text);
  }
  auto float_on = read_field<bool>(value, "float_on", Need::optional, "a boolean");
  if (!float_on) return Fail(float_on.error());
  c.float_on = float_on->value_or(false);
  const std::pair<const char*, double*> sizes[] = {{"float_w", &c.float_w},
                                                   {"float_h", &c.float_h}};
  for (const auto& [key, target] : sizes) {
    auto size = read_field<double>(value, key, Need::optional, "a number");
    if (!size) return Fail(size.error());
    if (*size) *target = **size;
  }
  const std::pair<const char*, std::optional<double>*> position[] = {{"float_x", &c.float_x},
                                                                     {"float_y", &c.float_y}};
  // Assigned even when the key is absent, so a missing coordinate stays nullopt instead of
  // becoming 0, which would be a real position.
  for (const auto& [key, target] : position) {
    auto coordinate = read_field<double>(value, key, Need::optional, "a number");
    if (!coordinate) return Fail(coordinate.error());
    *target = *coordinate;
  }
  auto notify = read_field<bool>(value, "notify", Need::optional, "a boolean");
  if (!notify) return Fail(notify.error());
  c.notify = notify->value_or(true);
  // The third entry is the value for an absent key. For share_lines it differs from Config's own
  // default: a file without the key gives false, while a missing file gives Config{} and so true.
  const std::tuple<const char*, bool*, bool> choices[] = {
      {"share_lines", &c.share_lines, false}, {"red_for_lines_only", &c.red_for_lines_only, false}};
  for (const auto& [key, target, absent] : choices) {
    auto choice = read_field<bool>(value, key, Need::optional, "a boolean");
    if (!choice) return Fail(choice.error());
    *target = choice->value_or(absent);
  }
  return c;
}

Result<Config> config_from_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return Fail(value.error());
  return config_from_json(*value);
}

nlohmann::ordered_json config_to_json(const Config& c) {
  // ordered_json keeps the order of insertion, so these assignments fix the order of keys in the
  // file; plain json would sort them.
  nlohmann::ordered_json obj;
  obj["url"] = c.url;
  obj["token"] = c.token;
  obj["user"] = c.user;
  obj["repo_path"] = c.repo_path;
  obj["ignore"] = c.ignore;
  obj["float_on"] = c.float_on;
  obj["float_w"] = c.float_w;
  obj["float_h"] = c.float_h;
  if (c.float_x) obj["float_x"] = *c.float_x;
  if (c.float_y) obj["float_y"] = *c.float_y;
  obj["notify"] = c.notify;
  obj["share_lines"] = c.share_lines;
  obj["red_for_lines_only"] = c.red_for_lines_only;
  return obj;
}

Result<std::string> config_to_text(const Config& c) {
  // Checked before dumping because nlohmann writes NaN and infinity as null without any error, and
  // the number would be lost silently.
  if (!std::isfinite(c.float_w) || !std::isfinite(c.float_h)) {
    return Fail("a floating sign size is not a finite number");
  }
  if ((c.float_x && !std::isfinite(*c.float_x)) || (c.float_y && !std::isfinite(*c.float_y))) {
    return Fail("a floating sign position is not a finite number");
  }
  // With its default settings dump() throws on a string that is not valid UTF-8; the exception is
  // turned into a failure here.
  try {
    return config_to_json(c).dump(2);  // shortest digits that read back as the same double
  } catch (const nlohmann::json::exception&) {
    return Fail("a text is not valid UTF-8");
  }
}

Result<Config> read_config(const std::filesystem::path& path) {
  remove_leftover_temp_files(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Having no file yet is the normal first start, not a failure; any other reason for not
    // opening it is reported.
    if (errno == ENOENT) return Config{};
    return Fail(std::string("cannot open the settings file (") + std::strerror(errno) + ")");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(std::string("cannot read the settings file (") + std::strerror(err) + ")");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto config = config_from_text(text);
  if (!config) return Fail("the settings file is not valid (" + config.error() + ")");
  return std::move(*config);
}

Config load_config(const std::filesystem::path& path) {
  auto config = read_config(path);
  if (!config) {
    log_line("settings", config.error() + "; starting without settings");
    return Config{};
  }
  return std::move(*config);
}

Result<void> write_config_text(const std::filesystem::path& path, std::string_view text) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  remove_leftover_temp_files(path);
  // In the same folder so that the rename stays within one file system. The name must keep a form
  // that is_temp_name() recognises, or leftovers would pile up. mkstemp replaces the X's in place,
  // so `tmpl` then holds the real name.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600 from the first byte.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(std::strerror(errno));
  // Held until the file is renamed or removed, so that no other writer takes it for a
  // leftover; a process that dies releases it.
  (void)::flock(fd, LOCK_EX);
  // Takes the error number by value, so it is read from errno before close() and unlink() can
  // change it. Only for use while `fd` is still open.
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::strerror(err));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
  const char* p = text.data();
  std::size_t left = text.size();
  // write() may take less than it was given: if 4096 of 5000 bytes go out, `p` moves on by 4096
  // and the loop writes the remaining 904.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // From here on failures are handled without fail(), which would close the descriptor a second
  // time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(std::strerror(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(std::strerror(err));
  }
  return Ok();
}

Result<void> save_config(const std::filesystem::path& path, const Config& config) {
  if (path.filename().empty()) return Fail("no settings file is named");
  // Converted before anything on disk is touched, so a record that cannot be written creates no
  // folder either.
  auto text = config_to_text(config);
  if (!text) return Fail(text.error());
  if (path.has_parent_path()) {
    // The folder holds the token's file: a folder made here is its owner's only.
    const auto dir = path.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      // Returns true only when it made a folder, so the mode of a folder that already exists is
      // left alone. `ec` then holds the outcome of whichever call ran last.
      if (std::filesystem::create_directories(dir, ec))
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      if (ec) return Fail(ec.message());
    }
  }
  return write_config_text(path, *text);
}

Settings::Settings(std::filesystem::path file, Config config)
    : file_(std::move(file)), config_(std::move(config)) {}

Config Settings::copy() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// Counts as a change even when the file holds the same record as before, and also when
// load_config() fell back to the defaults.
Config Settings::load() {
  std::lock_guard lock(mutex_);
  config_ = load_config(file_);
  ++revision_;
  changed_.notify_all();
  return config_;
}

std::uint64_t Settings::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

void Settings::wait_for_change(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                               const std::stop_token& stop) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a change made after the caller read `seen` returns
  // at once: with `seen` 3 and revision_ already 4 there is no wait. The mutex is released while
  // waiting. Nothing tells the caller why the wait ended; comparing revision() again does.
  changed_.wait_until(lock, stop, until, [&] { return revision_ != seen; });
}

// `change` works on a copy, so a dropped change leaves the record, the revision and the waiting
// threads untouched. It must not call back into this object, whose mutex is not recursive. A
// failed save is returned even when the record keeps the change.
Result<void> Settings::update(const std::function<void(Config&)>& change, Unsaved unsaved) {
  std::lock_guard lock(mutex_);
  Config next = config_;
  change(next);
  auto saved = save_config(file_, next);
  if (saved || unsaved == Unsaved::kept) {
    config_ = std::move(next);
    ++revision_;
    changed_.notify_all();
  }
  return saved;
}

// Checks the numbers before update() because update() runs here with Unsaved::kept:
// config_to_text() would refuse a NaN, but the record in memory would keep it and every later save
// would fail.
Result<void> save_float_geometry(Settings& settings, const FloatGeometry& geometry) {
  if (const auto& size = geometry.size;
      size && (!std::isfinite(size->width) || !std::isfinite(size->height))) {
    return Fail("a floating sign size is not a finite number");
  }
  if (const auto& position = geometry.position;
      position && (!std::isfinite(position->x) || !std::isfinite(position->y))) {
    return Fail("a floating sign position is not a finite number");
  }
  // With nothing to remember, the file is not rewritten and no waiting thread is woken.
  if (!geometry.size && !geometry.position) return Ok();
  return settings.update([&](Config& c) {
    if (const auto& size = geometry.size) {
      c.float_w = size->width;
      c.float_h = size->height;
    }
    if (const auto& position = geometry.position) {
      c.float_x = position->x;
      c.float_y = position->y;
    }
  });
}

}  // namespace kelvane

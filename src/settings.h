// The settings record and its file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace kelvane {

// Reverse-DNS identifier: names the configuration folder and the application.
inline constexpr std::string_view kAppIdentifier = "com.tallowmere.kelvane";

struct Config {
  std::string url{};
  std::string token{};
  std::string user{};
  std::string repo_path{};
  std::string ignore{};
  bool float_on = false;
  double float_w = 0;
  double float_h = 0;
  // Where the floating sign was last left (its top-left corner on the whole screen, in
  // logical pixels); none until it has been moved, and the window system places it.
  std::optional<double> float_x{};
  std::optional<double> float_y{};
  // Desktop notifications when a teammate starts changing a path the user changed.
  bool notify = true;
  // Line numbers of changed regions and the base version's id travel with the paths. On
  // for a record this version starts; a file written before there was a choice (no key)
  // reads as off, since its user was promised paths only.
  bool share_lines = true;
  // A shared file whose changes are on other lines than the user's turns the light yellow
  // instead of red.
  bool red_for_lines_only = false;

  bool operator==(const Config&) const = default;
};

// The user's configuration folder: $XDG_CONFIG_HOME (when absolute), else ~/.config.
// nullopt when no home folder can be named.
std::optional<std::filesystem::path> config_home();
// The folder that holds config.json: config_home() joined with kAppIdentifier.
std::optional<std::filesystem::path> config_dir();

// config_dir()/config.json, or "no app config dir" when no folder can be named. Creates
// nothing: the folder is made when the file is first saved.
Result<std::filesystem::path> config_path();

// Reads a record from a parsed JSON value by the file's reading rules; on failure the
// text says what is wrong (used by the page command bridge as well).
Result<Config> config_from_json(const nlohmann::json& value);

// Parses the whole text strictly (one JSON value, no comments, no byte-order mark, no
// duplicate keys, valid UTF-8) and reads the record from it.
Result<Config> config_from_text(std::string_view text);

// The record as one JSON object with its keys in the record's order; the floating sign's
// position (float_x, float_y) comes after the size only when one is known.
nlohmann::ordered_json config_to_json(const Config& config);

// The file form: the keys of config_to_json in order, two-space indent, no trailing newline.
// Fails when the record cannot be written (a text that is not UTF-8, a size or position
// that is not finite).
Result<std::string> config_to_text(const Config& config);

// The record stored at `path`, or the default record when there is no file. Fails, saying
// why, when the file is there but cannot be read or holds no valid record.
Result<Config> read_config(const std::filesystem::path& path);

// The record stored at `path`, or the default record when the file is missing,
// unreadable or malformed (the last two leave a line in the log).
Config load_config(const std::filesystem::path& path);

// Replaces the file at `path` with `text` atomically (temporary file in the same folder,
// then rename), readable and writable by its owner only. Temporary files that interrupted
// writes left behind are removed first (load_config removes them too). A failure carries the
// operating system's description; the old file is untouched then.
Result<void> write_config_text(const std::filesystem::path& path, std::string_view text);

// Writes the record to `path` (config_to_text, then write_config_text), first making its
// folder, for its owner only, when there is none. The failure says why; the old file is
// untouched then.
Result<void> save_config(const std::filesystem::path& path, const Config& config);

// The settings of the running program: the file, and the record it holds, shared by the
// main thread and the background tasks. Every change goes through update(), which writes
// the file under the same lock, so no two changes ever overtake each other on their way
// to it.
class Settings {
 public:
  // `file`: where the record is saved (config_path() in the programs); `config`: the
  // record until load() or update() changes it.
  explicit Settings(std::filesystem::path file, Config config = {});
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // The record as it is now.
  Config copy() const;

  // Replaces the record with the file's (load_config) and returns it.
  Config load();

  // What the record does with a change that the file could not take.
  enum class Unsaved {
    kept,     // the record has it for the rest of the run (a choice made in the menu)
    dropped,  // the record stays as it was (a save the user is told the outcome of)
  };

  // Applies `change` to the record and saves the result (save_config), under one lock, so
  // that no other change comes between. The failure says why; the file then stays as it
  // was, and the record as `unsaved` says. `change` runs under the lock: it must not wait
  // for anything.
  Result<void> update(const std::function<void(Config&)>& change, Unsaved unsaved = Unsaved::kept);

  // Counts the changes of the record (load and update): read it before copy(), and a
  // change made after the copy is never missed.
  std::uint64_t revision() const;
  // Waits until the record changed since `seen` (a revision()), `until` or `stop`.
  void wait_for_change(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                       const std::stop_token& stop) const;

 private:
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Config config_;
  std::uint64_t revision_ = 0;
};

// Where the floating sign was left: a new position, a new size, or both; what is not given
// stays as remembered. Logical pixels, as in Config.
struct FloatGeometry {
  struct Position {
    double x = 0;
    double y = 0;
  };
  struct Size {
    double width = 0;
    double height = 0;
  };
  std::optional<Position> position{};
  std::optional<Size> size{};
};

// Remembers the floating sign's position and size for the next showing and the next start
// (the one way they are written, by the page command and by the sign itself). Numbers that
// are not finite are refused and change nothing; a record the file could not take stays
// for the rest of the run, as the sign stays where the user left it.
Result<void> save_float_geometry(Settings& settings, const FloatGeometry& geometry);

}  // namespace kelvane

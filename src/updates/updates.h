// Self-updates: the updater settings, the update check against the update server, the
// signed package download and its verification, installation over the application
// folder, and the relaunch into the new version.
//
// Every operation returns its failure as a value; `check_update` drops them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop.h"
#include "updates/version.h"

namespace kelvane::updates {

// The application's own version.
inline constexpr std::string_view kCurrentVersion = "0.1.0";

// A value or the text of a failure.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result fail(std::string e) { return Result{std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
};

// Success, or the text of a failure.
struct Status {
  std::string error;
  bool ok() const { return error.empty(); }
  static Status success() { return {}; }
  static Status fail(std::string e) { return Status{std::move(e)}; }
};

// ---------------------------------------------------------------------------------------
// Updater settings: the "updater" section of the build-time declarations.

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // each https; may hold {{...}} placeholders
  std::string pubkey;                  // base64 of a minisign public-key file
};

// Reads the section ({"endpoints": [...], "pubkey": "..."}). Fails when a field is missing
// or of the wrong type, when there is no endpoint, or when an endpoint is not an https
// URL.
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& section);

// The settings built into this executable: the declarations file's section, with the
// endpoint and key replaced by the build options KELVANE_UPDATER_ENDPOINT and
// KELVANE_UPDATER_PUBKEY when those are set.
Result<UpdaterSettings> builtin_updater_settings();

// ---------------------------------------------------------------------------------------
// Update client and check.

struct UpdateClient {
  UpdaterSettings settings;
  Version current_version;
  std::string target;       // operating-system name: "linux", "darwin"
  std::string arch;         // "x86_64", "aarch64"
  std::string bundle_type;  // "app"
  std::filesystem::path bundle_location;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  // A PEM file of authorities to trust instead of the system's (tests only; empty means
  // the system's store).
  std::string ca_file;
};

// The operating-system and architecture names of the machine this was built for.
std::string build_target();
std::string build_arch();

// The installed application folder for a running executable:
//  - a directory whose path holds "Contents/MacOS": the folder two levels up (the .app);
//  - a directory named "bin": its parent (an application prefix such as /opt/kelvane
//    holding bin/kelvane);
//  - otherwise the executable's own directory.
// nullopt when the path is not absolute or has no directory, or when the result is a
// shared system or home folder (/, a top-level folder such as /usr or /opt, /usr/local, the
// home folder or ~/.local): an executable installed there is updated by its package
// manager, not by us.
std::optional<std::filesystem::path> bundle_location_for(const std::filesystem::path& executable);

Result<UpdateClient> create_update_client(const UpdaterSettings& settings,
                                          std::string_view current_version,
                                          const std::filesystem::path& executable);

// The endpoint with its eight placeholders replaced (percent-encoded forms first).
std::string expand_endpoint(const UpdateClient& client, std::string_view endpoint);

// The platform keys tried in order: "<target>-<arch>-<bundle_type>", "<target>-<arch>".
std::vector<std::string> platform_keys(const UpdateClient& client);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {  // NOLINT(bugprone-exception-escape)
  Version version;
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> flat;  // flat form only
  nlohmann::json raw;
};

// Decodes a parsed manifest. `duplicate_key` says whether the text gave a key twice in
// one object (which makes it invalid, as does giving both "version" and "name").
Result<Manifest> decode_manifest(const nlohmann::json& value, bool duplicate_key = false);

// Whether `text` is an absolute URL that libcurl accepts.
bool is_absolute_url(const std::string& text);

// Parses a reply body as JSON and decodes it. `not_json` is set when the body is not JSON
// at all (as opposed to JSON that is not a manifest).
Result<Manifest> parse_manifest(std::string_view body, bool* not_json = nullptr);

// The entry this machine uses, or nullopt.
std::optional<PlatformEntry> choose_platform(const Manifest& manifest,
                                             const std::vector<std::string>& keys);

struct PendingUpdate {  // NOLINT(bugprone-exception-escape)
  std::string current_version;
  std::string version;  // without leading "v"s
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  std::string download_url;
  std::string signature;
  nlohmann::json manifest;
};

struct FindResult {
  enum class Kind { no_update, update, failure };
  Kind kind = Kind::failure;
  std::optional<PendingUpdate> update;
  std::string error;
};

// Asks each endpoint in turn for the manifest and decides whether it offers a newer
// version for this machine.
FindResult find_update(const UpdateClient& client);

// Called after each received chunk with its length and the announced total (nullopt when
// the reply announces none).
using ChunkNotification = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using FinishedNotification = std::function<void()>;

// Downloads the package and returns its bytes once verify_package accepts them.
Result<std::vector<std::uint8_t>> download_package(const UpdateClient& client,
                                                   const PendingUpdate& update,
                                                   const ChunkNotification& on_chunk = {},
                                                   const FinishedNotification& on_finished = {});

// Checks a package against a signature text and a public-key text (both base64 of the
// minisign file). No side effects.
Status verify_package(std::span<const std::uint8_t> package, std::string_view signature_text,
                      std::string_view pubkey_text);

// ---------------------------------------------------------------------------------------
// Installation and relaunch.

// Runs the privileged replace command; true when it succeeded. Called on the installing
// thread, never on the main thread, so that a prompt left open freezes nothing.
using PrivilegedRunner = std::function<bool(const std::string& command)>;

struct InstallOptions {
  // Where the staging and backup folders are made; empty means the system's temporary
  // folder.
  std::filesystem::path temp_dir;
  // Runs the privileged command; empty means `pkexec /bin/sh -c COMMAND`.
  PrivilegedRunner privileged;
  // Called between moving the old folder aside and moving the new one in (tests use it to
  // make the second move fail).
  std::function<void()> before_final_rename;
};

inline constexpr std::string_view kPrivilegedFailure = "Failed to move the new app into place";

// Unpacks the package (gzip-compressed tar) into a staging folder and swaps it in for the
// bundle location. On failure the bundle location holds the old application.
Status install_package(const UpdateClient& client, std::span<const std::uint8_t> package,
                       Desktop& desktop, const InstallOptions& options = {});

// One word for /bin/sh that stands for exactly `text`.
std::string shell_quote(std::string_view text);

// `text` as an AppleScript string literal.
std::string applescript_string(std::string_view text);

// The privileged replace. Moves the old bundle into the backup folder, moves the staged
// bundle into its place, and only then removes the old one; when the second move fails
// the old bundle is moved back. `polkit` gives the /bin/sh command that
// `pkexec /bin/sh -c` runs; `applescript` gives an AppleScript statement running that
// command with administrator privileges.
enum class PrivilegedForm { polkit, applescript };
std::string privileged_replace_command(PrivilegedForm form, const std::filesystem::path& bundle,
                                       const std::filesystem::path& staging,
                                       const std::filesystem::path& backup);

// The program a relaunch starts: for an executable in "Contents/MacOS", the
// "CFBundleExecutable" named by "Contents/Info.plist" in the same folder; otherwise (or
// when the property list cannot be read or names nothing) the executable itself.
std::filesystem::path relaunch_program(const std::filesystem::path& executable);

// Hands the shell an orderly exit and restart into relaunch_program(executable) with
// `args` (the command-line arguments without the program path). Never returns.
[[noreturn]] void relaunch(Desktop& desktop, const std::filesystem::path& executable,
                           const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------
// The whole flow.

struct UpdateContext {
  UpdaterSettings settings;
  std::string current_version{kCurrentVersion};
  std::filesystem::path executable;
  std::vector<std::string> args;  // without the program path
  Desktop* desktop = nullptr;
  std::string ca_file;     // tests only
  InstallOptions install;  // tests only
  // Held from the start of an installation until it fails; after a successful one it
  // stays held through the relaunch, so that no later run installs over the new
  // application while the process exits. Copies of a context share it.
  std::shared_ptr<std::mutex> install_lock = std::make_shared<std::mutex>();
};

// What a run came to (for tests; the application ignores it).
enum class CheckOutcome { failed, no_update, busy, install_failed, relaunched, stopped };

// Check, download with verification, install, relaunch; silent. Only one run at a time
// may install: a run that reaches the install step while another run is installing (or
// relaunching) ends without installing. A stop request ends the run before its next step
// (download, install). Blocks; the application runs it on a thread it owns.
CheckOutcome check_update(const UpdateContext& context, std::stop_token stop = {});

// ---------------------------------------------------------------------------------------
// `kelvane-cli verify-package PACKAGE --signature FILE --pubkey FILE`: `args` are the
// arguments after the subcommand name. Returns the exit status: 0 when the package would
// install, 1 (with a one-line reason on standard error) when it would not, 2 on unusable
// arguments.
int run_verify_package(const std::vector<std::string>& args);

}  // namespace kelvane::updates

// The update client: which machine asks, where, and with what; the update check against
// the update server and the signed package download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "updates/manifest.h"
#include "updates/updater_settings.h"
#include "updates/version.h"

namespace kelvane::updates {

struct UpdateClient {
  UpdaterSettings settings;
  Version current_version;
  std::string target;       // operating-system name: "linux"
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

struct PendingUpdate {  // NOLINT(bugprone-exception-escape)
  std::string current_version;
  std::string version;  // without leading "v"s
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  std::string download_url;
  std::string signature;
  nlohmann::json manifest;
};

// Asks each endpoint in turn for the manifest and decides whether it offers a newer
// version for this machine: the update, nullopt when there is none, or why the check
// failed.
// A stop request ends the check within about a second ("stopped").
Result<std::optional<PendingUpdate>> find_update(const UpdateClient& client,
                                                 const std::stop_token& stop = {});

// Called after each received chunk with its length and the announced total (nullopt when
// the reply announces none).
using ChunkNotification = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using FinishedNotification = std::function<void()>;

// Downloads the package and returns its bytes once verify_package accepts them. A server
// that sends nothing for a minute ends it; a stop request ends it within about a second
// ("stopped").
Result<std::vector<std::uint8_t>> download_package(const UpdateClient& client,
                                                   const PendingUpdate& update,
                                                   const std::stop_token& stop = {},
                                                   const ChunkNotification& on_chunk = {},
                                                   const FinishedNotification& on_finished = {});

}  // namespace kelvane::updates

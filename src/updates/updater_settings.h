// The updater settings: the "updater" section of the build-time declarations, with the
// endpoint and key a build may set instead.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace kelvane::updates {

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

}  // namespace kelvane::updates

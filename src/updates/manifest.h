// The update manifest: what the update server answers, decoded and checked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "updates/version.h"

namespace kelvane::updates {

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

// Why a reply is not a usable manifest.
struct ManifestError {
  std::string text;
  bool not_json = false;  // the body is not JSON at all (rather than JSON that is no manifest)
};

// Decodes a parsed manifest (giving both "version" and "name" makes it invalid).
Result<Manifest> decode_manifest(const nlohmann::json& value);

// Parses a reply body strictly as JSON (a key given twice in one object makes it
// invalid) and decodes it.
Result<Manifest, ManifestError> parse_manifest(std::string_view body);

// Whether `text` is an absolute URL that libcurl accepts.
bool is_absolute_url(const std::string& text);

// The entry this machine uses, or nullopt.
std::optional<PlatformEntry> choose_platform(const Manifest& manifest,
                                             const std::vector<std::string>& keys);

}  // namespace kelvane::updates

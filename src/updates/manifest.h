// The update manifest: what the update server answers, decoded and checked.
#pragma once

#include <cstddef>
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

// The largest manifest read; a longer reply is refused before it is parsed (the update
// client stops reading there).
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// Why a reply is not a usable manifest.
struct ManifestError {
  std::string text;
  bool not_json = false;  // the body is not JSON at all (rather than JSON that is no manifest)
};

// Decodes a parsed manifest (giving both "version" and "name" makes it invalid).
Result<Manifest> decode_manifest(const nlohmann::json& value);

// Parses a reply body strictly as JSON (a key given twice in one object makes it
// invalid) and decodes it. A body longer than kMaxManifestBytes, or whose arrays and
// objects nest deeper than kMaxJsonDepth, is refused before parsing.
Result<Manifest, ManifestError> parse_manifest(std::string_view body);

// The error text for a reply longer than kMaxManifestBytes.
std::string manifest_too_large();

// Whether `text` is an absolute URL that libcurl accepts.
bool is_absolute_url(const std::string& text);

// The entry this machine uses, or nullopt.
std::optional<PlatformEntry> choose_platform(const Manifest& manifest,
                                             const std::vector<std::string>& keys);

}  // namespace kelvane::updates

/*
 * Turns an update server's reply into a checked Manifest and picks the download entry from it.
 * parse_manifest bounds the size, parses strictly and passes the JSON value to decode_manifest,
 * which stops at the first rule broken, so a caller gets a complete Manifest or one error.
 * Decoding fills exactly one of `platforms` and `flat`, and choose_platform relies on that.
 */
#include "updates/manifest.h"

#include "base/curl_handle.h"
#include "base/json_fields.h"
#include "base/strict_json.h"

namespace kelvane::updates {
namespace {

using json = nlohmann::json;

// An optional text field: absent or null gives nullopt; another type is an error.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
  auto field = json_field<std::string>(obj, key, Need::optional_or_null);
  if (!field) return Fail(std::string("manifest: `") + key + "` must be a text");
  return std::move(*field);
}

// Both types are checked before presence, so a mistyped field is reported ahead of a missing one,
// and null counts as missing. The signature only has to be present here; its content is not
// examined.
Result<PlatformEntry> decode_entry(const json& obj, const std::string& where) {
  if (!obj.is_object()) return Fail("manifest: " + where + " must be an object");
  auto url = optional_text(obj, "url");
  if (!url) return Fail(url.error());
  auto signature = optional_text(obj, "signature");
  if (!signature) return Fail(signature.error());
  if (!*url) return Fail("manifest: " + where + " has no `url`");
  if (!*signature) return Fail("manifest: " + where + " has no `signature`");
  if (!is_absolute_url(**url)) return Fail("manifest: " + where + " `url` is not a URL");
  return PlatformEntry{std::move(**url), std::move(**signature)};
}

}  // namespace

Result<Manifest> decode_manifest(const json& value) {
  if (!value.is_object()) return Fail("manifest: expected an object");
  // `name` is read as another spelling of `version`, so giving both is refused even when the
  // values agree or one is null.
  if (value.contains("version") && value.contains("name")) {
    return Fail("manifest: duplicate key `version` (given as `name`)");
  }
  Manifest m;
  m.raw = value;
  auto version_it = value.find("version");
  if (version_it == value.end()) version_it = value.find("name");
  if (version_it == value.end() || !version_it->is_string()) {
    return Fail("manifest: missing `version`");
  }
  std::string version_text = version_it->get<std::string>();
  // Skips every leading "v": "v1.2.3" gives vs = 1 and "1.2.3". Text that is empty or only "v"
  // gives npos, which substr would throw on, so an empty string is parsed instead.
  std::size_t vs = version_text.find_first_not_of('v');
  auto version = parse_version(vs == std::string::npos ? "" : version_text.substr(vs));
  if (!version) return Fail("manifest: `version` is not a semantic version: " + version_text);
  m.version = std::move(*version);

  auto notes = optional_text(value, "notes");
  if (!notes) return Fail(notes.error());
  m.notes = std::move(*notes);
  auto pub_date = optional_text(value, "pub_date");
  if (!pub_date) return Fail(pub_date.error());
  if (*pub_date) {
    m.pub_date = parse_rfc3339(**pub_date);
    if (!m.pub_date) return Fail("manifest: `pub_date` is not an RFC 3339 date-time");
  }

  auto platforms = value.find("platforms");
  // A null `platforms` selects the flat form, but an empty object still counts as the platform
  // form, with nothing to choose. Each entry is decoded, so one bad entry rejects the manifest for
  // every platform.
  if (platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Fail("manifest: `platforms` must be an object");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, entry] : platforms->items()) {
      auto decoded = decode_entry(entry, "platform \"" + key + "\"");
      if (!decoded) return Fail(decoded.error());
      entries.emplace(key, std::move(*decoded));
    }
    m.platforms = std::move(entries);
  } else {
    auto flat = decode_entry(value, "manifest");
    if (!flat) return Fail(flat.error());
    m.flat = std::move(*flat);
  }
  return m;
}

Result<Manifest, ManifestError> parse_manifest(std::string_view body) {
  if (body.size() > kMaxManifestBytes) {
    return Fail(ManifestError{manifest_too_large()});
  }
  auto parsed = parse_json_strict(body);
  if (!parsed) {
    if (parsed.error().duplicate_key) return Fail(ManifestError{"manifest: duplicate key"});
    if (parsed.error().too_deep) {
      return Fail(ManifestError{"manifest: arrays and objects nested deeper than " +
                                std::to_string(kMaxJsonDepth) + " levels"});
    }
    // Only this error sets not_json; the size, duplicate key, depth and decoding errors leave it
    // false.
    return Fail(ManifestError{"reply is not JSON", true});
  }
  auto manifest = decode_manifest(*parsed);
  if (!manifest) return Fail(ManifestError{manifest.error()});
  return std::move(*manifest);
}

std::string manifest_too_large() {
  // The shift drops any fraction, so the text is exact only while the limit is a whole number of
  // MiB (1 << 20 gives "1 MiB").
  return "manifest: the reply is larger than " + std::to_string(kMaxManifestBytes >> 20) + " MiB";
}

bool is_absolute_url(const std::string& text) {
  return url_scheme(text).ok();
}

// The first of `keys` with an entry wins, so callers list the preferred key first. The flat form
// ignores `keys`.
std::optional<PlatformEntry> choose_platform(const Manifest& manifest,
                                             const std::vector<std::string>& keys) {
  if (!manifest.platforms) return manifest.flat;
  for (const auto& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace kelvane::updates


#include <curl/curl.h>

#include "strict_json.h"
#include "updates/updates.h"

namespace kelvane::updates {
namespace {

using json = nlohmann::json;

// An optional text field: absent or null gives nullopt; another type is an error.
bool optional_text(const json& obj, const char* key, std::optional<std::string>& out,
                   std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("manifest: `") + key + "` must be a text";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

Result<PlatformEntry> decode_entry(const json& obj, const std::string& where) {
  using R = Result<PlatformEntry>;
  if (!obj.is_object()) return R::fail("manifest: " + where + " must be an object");
  std::string error;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  if (!optional_text(obj, "url", url, error) ||
      !optional_text(obj, "signature", signature, error)) {
    return R::fail(error);
  }
  if (!url) return R::fail("manifest: " + where + " has no `url`");
  if (!signature) return R::fail("manifest: " + where + " has no `signature`");
  if (!is_absolute_url(*url)) return R::fail("manifest: " + where + " `url` is not a URL");
  return R::ok(PlatformEntry{std::move(*url), std::move(*signature)});
}

}  // namespace

Result<Manifest> decode_manifest(const json& value, bool duplicate_key) {
  using R = Result<Manifest>;
  if (!value.is_object()) return R::fail("manifest: expected an object");
  if (duplicate_key) return R::fail("manifest: duplicate key");
  if (value.contains("version") && value.contains("name")) {
    return R::fail("manifest: duplicate key `version` (given as `name`)");
  }
  Manifest m;
  m.raw = value;
  auto version_it = value.find("version");
  if (version_it == value.end()) version_it = value.find("name");
  if (version_it == value.end() || !version_it->is_string()) {
    return R::fail("manifest: missing `version`");
  }
  std::string version_text = version_it->get<std::string>();
  std::size_t vs = version_text.find_first_not_of('v');
  auto version = parse_version(vs == std::string::npos ? "" : version_text.substr(vs));
  if (!version) return R::fail("manifest: `version` is not a semantic version: " + version_text);
  m.version = std::move(*version);

  std::string error;
  std::optional<std::string> pub_date;
  if (!optional_text(value, "notes", m.notes, error) ||
      !optional_text(value, "pub_date", pub_date, error)) {
    return R::fail(error);
  }
  if (pub_date) {
    m.pub_date = parse_rfc3339(*pub_date);
    if (!m.pub_date) return R::fail("manifest: `pub_date` is not an RFC 3339 date-time");
  }

  auto platforms = value.find("platforms");
  if (platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return R::fail("manifest: `platforms` must be an object");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, entry] : platforms->items()) {
      auto decoded = decode_entry(entry, "platform \"" + key + "\"");
      if (!decoded) return R::fail(decoded.error);
      entries.emplace(key, std::move(*decoded.value));
    }
    m.platforms = std::move(entries);
  } else {
    auto flat = decode_entry(value, "manifest");
    if (!flat) return R::fail(flat.error);
    m.flat = std::move(*flat.value);
  }
  return R::ok(std::move(m));
}

Result<Manifest> parse_manifest(std::string_view body, bool* not_json) {
  if (not_json != nullptr) *not_json = false;
  StrictJson parsed = parse_json_strict(body);
  if (!parsed.value) {
    if (not_json != nullptr) *not_json = true;
    return Result<Manifest>::fail("reply is not JSON");
  }
  return decode_manifest(*parsed.value, parsed.duplicate_key);
}

bool is_absolute_url(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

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

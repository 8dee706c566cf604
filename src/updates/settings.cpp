/*
 * Turns JSON declarations compiled into the program into a checked UpdaterSettings.
 * builtin_updater_settings parses the embedded bytes, takes their "updater" section, lays the
 * build options over it and hands the result to parse_updater_settings, so overrides pass the same
 * checks as declared values. Each failure returns a Result with a message, and the first one found
 * ends the parse.
 */
#include <string>

#include <curl/curl.h>

#include "updates/updates.h"
#include "updates_declarations.h"

namespace kelvane::updates {
namespace {

// Build options; empty when not set.
constexpr const char* kEndpointOverride = KELVANE_UPDATER_ENDPOINT;
constexpr const char* kPubkeyOverride = KELVANE_UPDATER_PUBKEY;
constexpr bool kPackageManager = KELVANE_UPDATER_PACKAGE_MANAGER;

// Lets libcurl parse the text and compares the scheme it found. With flags 0 curl guesses no
// scheme, so "example.org/x" is rejected rather than completed.
bool is_https_url(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  if (ok && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    ok = std::string(scheme) == "https";
    // curl allocated the scheme string, so curl_free must release it; the handle itself is
    // released below on both branches.
    curl_free(scheme);
  } else {
    ok = false;
  }
  curl_url_cleanup(url);
  return ok;
}

}  // namespace

Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& section) {
  using R = Result<UpdaterSettings>;
  if (!section.is_object()) return R::fail("updater settings: expected an object");
  UpdaterSettings settings;
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array()) {
    return R::fail("updater settings: `endpoints` must be a list of URLs");
  }
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return R::fail("updater settings: `endpoints` must be a list of URLs");
    settings.endpoints.push_back(e.get<std::string>());
  }
  // An empty list passes the type checks above, so it needs its own test.
  if (settings.endpoints.empty()) return R::fail("updater settings: no endpoint");
  for (const auto& e : settings.endpoints) {
    if (!is_https_url(e)) return R::fail("updater settings: endpoint is not an https URL: " + e);
  }
  auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string()) {
    return R::fail("updater settings: `pubkey` must be a text");
  }
  settings.pubkey = pubkey->get<std::string>();
  return R::ok(std::move(settings));
}

Result<UpdaterSettings> builtin_updater_settings() {
  std::string_view text(reinterpret_cast<const char*>(kelvane_declarations),
                        kelvane_declarations_size);
  // With exceptions off, malformed JSON gives a discarded value, which the next line tests.
  nlohmann::json declarations = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (declarations.is_discarded() || !declarations.is_object()) {
    return Result<UpdaterSettings>::fail("declarations are not a JSON object");
  }
  nlohmann::json section = declarations.value("updater", nlohmann::json::object());
  // A section of the wrong type counts as empty, so a build that sets both options still gets
  // valid settings.
  if (!section.is_object()) section = nlohmann::json::object();
  const std::string_view endpoint_override = kEndpointOverride;
  const std::string_view pubkey_override = kPubkeyOverride;
  // The braces make a one-element array, so the override replaces the whole declared list.
  if (!endpoint_override.empty()) section["endpoints"] = {std::string(endpoint_override)};
  if (!pubkey_override.empty()) section["pubkey"] = std::string(pubkey_override);
  return parse_updater_settings(section);
}

Updater builtin_updater() {
  return kPackageManager ? Updater::package_manager : Updater::self;
}

}  // namespace kelvane::updates

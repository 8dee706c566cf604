/*
 * Builds the updater settings from the declarations text and the build options, using the shared
 * JSON and URL helpers. The "updater" section is copied out, overridden where an option is set,
 * and then validated by parse_updater_settings, which therefore sees declared and overridden
 * values alike. A failed step returns at once with its message.
 */
#include "updates/updater_settings.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/curl_handle.h"
#include "base/json_fields.h"
#include "base/strict_json.h"

namespace kelvane::updates {
namespace {

// Build options; empty when not set.
constexpr const char* kEndpointOverride = KELVANE_UPDATER_ENDPOINT;
constexpr const char* kPubkeyOverride = KELVANE_UPDATER_PUBKEY;
constexpr bool kPackageManager = KELVANE_UPDATER_PACKAGE_MANAGER;

// A text from which no scheme can be read counts as not https; the test must come before the
// dereference.
bool is_https_url(const std::string& text) {
  auto scheme = url_scheme(text);
  return scheme && *scheme == "https";
}

}  // namespace

Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& section) {
  if (!section.is_object()) return Fail("updater settings: expected an object");
  UpdaterSettings settings;
  auto endpoints = json_field<std::vector<std::string>>(section, "endpoints", Need::required);
  if (!endpoints) return Fail("updater settings: `endpoints` must be a list of URLs");
  // The outer dereference opens the result tested above. The inner one is not tested, so it relies
  // on Need::required making a successful read hold a value.
  settings.endpoints = std::move(**endpoints);
  if (settings.endpoints.empty()) return Fail("updater settings: no endpoint");
  for (const auto& e : settings.endpoints) {
    if (!is_https_url(e)) return Fail("updater settings: endpoint is not an https URL: " + e);
  }
  auto pubkey = json_field<std::string>(section, "pubkey", Need::required);
  if (!pubkey) return Fail("updater settings: `pubkey` must be a text");
  settings.pubkey = std::move(**pubkey);
  return settings;
}

Result<UpdaterSettings> builtin_updater_settings() {
  auto parsed = parse_json(declarations_text());
  if (!parsed || !parsed->is_object()) return Fail("declarations are not a JSON object");
  const nlohmann::json& declarations = *parsed;
  // This is a copy, so the overrides below leave the parsed declarations as they were. value()
  // needs an object, which the check above ensures.
  nlohmann::json section = declarations.value("updater", nlohmann::json::object());
  if (!section.is_object()) section = nlohmann::json::object();
  const std::string_view endpoint_override = kEndpointOverride;
  const std::string_view pubkey_override = kPubkeyOverride;
  // Becomes a one-element array, the form parse_updater_settings expects; declared endpoints are
  // dropped, not appended to.
  if (!endpoint_override.empty()) section["endpoints"] = {std::string(endpoint_override)};
  if (!pubkey_override.empty()) section["pubkey"] = std::string(pubkey_override);
  return parse_updater_settings(section);
}

// Decided by a build option, so the answer is the same for the whole life of the program.
Updater builtin_updater() {
  return kPackageManager ? Updater::package_manager : Updater::self;
}

}  // namespace kelvane::updates

/*
 * Finds a newer release and fetches its package. create_update_client gathers the version, machine
 * names and install folder into an UpdateClient; find_update uses it to build each endpoint's URL,
 * read a manifest and pick this machine's entry; download_package then fetches that entry's URL
 * and checks the signature. Both requests are built by get_request, so they share headers,
 * redirect limit and authorities.
 */
#include "updates/client.h"

#include <chrono>
#include <cstdlib>

#include "base/build_info.h"
#include "base/http_client.h"
#include "base/text.h"
#include "updates/verify.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;

const std::string& user_agent() {
  static const std::string ua = "kelvane-updater/" + std::string(kVersion);
  return ua;
}

// The bounds of a package download: packages are far smaller than this, and a server
// that stops sending for a minute is given up (a slow one may take as long as it needs).
constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
constexpr std::chrono::seconds kStallTimeout{60};

// One GET: redirects followed (at most 10), certificates verified. The extra headers are
// sent, plus `accept` unless they hold an Accept header.
HttpRequest get_request(const UpdateClient& client, const std::string& url, const char* accept) {
  HttpRequest request;
  request.url = url;
  bool has_accept = false;
  for (const auto& [name, value] : client.headers) {
    // Header names are case-insensitive, so "ACCEPT" from the caller also suppresses the default.
    if (ascii_lower(name) == "accept") has_accept = true;
    request.headers.push_back(name + ": " + value);
  }
  if (!has_accept) request.headers.push_back(std::string("Accept: ") + accept);
  request.user_agent = user_agent();
  request.max_redirects = 10;
  request.ca_file = client.ca_file;
  return request;
}

// "+" and control characters percent-encoded; nothing else.
std::string encode_version(const std::string& v) {
  // The predicate names the characters to keep. Version 1.2.0+5 becomes 1.2.0%2B5, since a bare
  // "+" in a query is commonly read as a space.
  return percent_encode(v, [](unsigned char c) { return c != '+' && c >= 0x20 && c != 0x7f; });
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that itself contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string build_target() {
  return "linux";
}

// Decided when compiling, not by asking the kernel: a 32-bit x86 build reports i686 even on a
// 64-bit system.
std::string build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

std::optional<fs::path> bundle_location_for(const fs::path& executable) {
  if (!executable.is_absolute()) return std::nullopt;
  fs::path dir = executable.parent_path();
  if (dir.empty()) return std::nullopt;
  fs::path bundle;
  if (dir.filename() == "bin") {
    bundle = dir.parent_path();
  } else {
    bundle = dir;
  }
  fs::path normal = bundle.lexically_normal();
  // Normalising "/usr/." gives "/usr/", whose parent_path is "/usr" rather than "/". Trailing
  // slashes are stripped so that the top-level test below still recognises such a folder.
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  normal = text;
  if (text.empty() || normal == normal.root_path()) return std::nullopt;
  // Catches the folders directly under the root: /usr/bin/kelvane gives /usr, whose parent is the
  // root.
  if (normal.is_absolute() && normal.parent_path() == normal.root_path()) return std::nullopt;
  if (normal == "/usr/local") return std::nullopt;
  // The home tests are skipped when HOME is unset or empty. With it set, ~/.local/bin/kelvane is
  // refused, while ~/.local/kelvane/bin/kelvane yields ~/.local/kelvane. Paths are compared as
  // text, without resolving symbolic links.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    fs::path h = fs::path(home).lexically_normal();
    if (normal == h || normal == h / ".local" || normal == h / ".local/") return std::nullopt;
  }
  // The folder as derived, not the normalised copy used for the tests; run_update_check normalises
  // it again before comparing paths.
  return bundle;
}

Result<UpdateClient> create_update_client(const UpdaterSettings& settings,
                                          std::string_view current_version,
                                          const fs::path& executable) {
  if (settings.endpoints.empty()) return Fail("no update endpoint configured");
  auto version = parse_version(current_version);
  if (!version) return Fail("current version is not a semantic version");
  auto bundle = bundle_location_for(executable);
  if (!bundle) return Fail("no bundle location for " + executable.string());
  // Extra headers and ca_file stay empty here; a caller that needs them sets them afterwards, as
  // run_update_check does with ca_file.
  UpdateClient client;
  client.settings = settings;
  client.current_version = std::move(*version);
  client.target = build_target();
  client.arch = build_arch();
  client.bundle_type = "app";
  client.bundle_location = std::move(*bundle);
  return client;
}

std::string expand_endpoint(const UpdateClient& client, std::string_view endpoint) {
  std::string url(endpoint);
  std::string version = encode_version(client.current_version.to_string());
  // Only the version is encoded; the other values go in as they are. "/{{target}}/{{arch}}"
  // becomes "/linux/x86_64" on a 64-bit x86 build, and a name not in this table stays in the URL
  // unchanged.
  const std::pair<std::string_view, const std::string*> vars[] = {
      {"current_version", &version},
      {"target", &client.target},
      {"arch", &client.arch},
      {"bundle_type", &client.bundle_type},
  };
  for (const auto& [name, value] : vars) {
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
  }
  for (const auto& [name, value] : vars) {
    replace_all(url, "{{" + std::string(name) + "}}", *value);
  }
  return url;
}

std::vector<std::string> platform_keys(const UpdateClient& client) {
  std::string base = client.target + "-" + client.arch;
  // The more specific key comes first, for example linux-x86_64-app before linux-x86_64;
  // find_update also quotes the first one in its error.
  return {base + "-" + client.bundle_type, base};
}

Result<std::optional<PendingUpdate>> find_update(const UpdateClient& client,
                                                 const std::stop_token& stop) {
  std::optional<Manifest> manifest;
  // The latest failure that still let the loop go on. A reply with a status outside 2xx does not
  // touch it, so the final message may come from an earlier endpoint.
  std::string remembered;
  HttpClient http;
  for (const auto& endpoint : client.settings.endpoints) {
    std::string url = expand_endpoint(client, endpoint);
    if (!is_absolute_url(url)) return Fail("endpoint is not a valid URL: " + url);
    auto request = get_request(client, url, "application/json");
    request.max_body = kMaxManifestBytes;
    const auto reply = http.send(request, stop);
    if (!reply) {
      const auto& error = reply.error();
      if (error.kind == HttpError::Kind::stopped) return Fail(std::string("stopped"));
      // A 2xx status on a failed request means the server had started a good reply. That ends the
      // whole check, while a request that failed earlier moves on to the next endpoint.
      const bool began = error.status >= 200 && error.status <= 299;
      if (began && error.kind == HttpError::Kind::too_large) return Fail(manifest_too_large());
      // The reply began but its body could not be read to its end.
      if (began) return Fail("cannot read the reply: " + error.text);
      remembered = "request failed: " + error.text;
      continue;
    }
    // 204 is a full answer, "no update", so later endpoints are not asked.
    if (reply->status == 204) return std::optional<PendingUpdate>();
    if (reply->status < 200 || reply->status > 299) continue;
    auto decoded = parse_manifest(reply->text());
    // A body that is not JSON ends the check; JSON that is not a usable manifest only passes the
    // turn to the next endpoint.
    if (!decoded && decoded.error().not_json) return Fail(decoded.error().text);
    if (!decoded) {
      remembered = decoded.error().text;
      continue;
    }
    manifest = std::move(*decoded);
    break;
  }
  if (!manifest) return Fail(remembered.empty() ? "no release found at any endpoint" : remembered);
  bool newer = std::is_gt(compare_versions(manifest->version, client.current_version));
  auto entry = choose_platform(*manifest, platform_keys(client));
  // Tested before `newer`, so a manifest without an entry for this machine is a failure even when
  // its version is not newer.
  if (!entry) return Fail("no platform entry for " + platform_keys(client).front());
  if (!newer) return std::optional<PendingUpdate>();
  PendingUpdate update;
  update.current_version = client.current_version.to_string();
  update.version = manifest->version.to_string();
  update.notes = manifest->notes;
  update.pub_date = manifest->pub_date;
  update.download_url = entry->url;
  update.signature = entry->signature;
  update.manifest = manifest->raw;
  return std::optional<PendingUpdate>(std::move(update));
}

Result<std::vector<std::uint8_t>> download_package(const UpdateClient& client,
                                                   const PendingUpdate& update,
                                                   const std::stop_token& stop,
                                                   const ChunkNotification& on_chunk,
                                                   const FinishedNotification& on_finished) {
  auto request = get_request(client, update.download_url, "application/octet-stream");
  request.timeout = std::chrono::milliseconds(0);
  request.stall_timeout = kStallTimeout;
  request.max_body = kMaxPackageBytes;
  request.on_chunk = on_chunk;
  HttpClient http;
  auto reply = http.send(request, stop);
  if (!reply) {
    if (reply.error().kind == HttpError::Kind::stopped) return Fail(std::string("stopped"));
    return Fail("download failed: " + reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299) {
    return Fail("Download request failed with status: " + std::to_string(reply->status));
  }
  // Fires once the body is complete but before the signature is checked, so it does not mean the
  // package was accepted.
  if (on_finished) on_finished();
  std::vector<std::uint8_t> bytes = std::move(reply->body);
  // The check covers the same bytes in memory that are returned, and a package that fails it never
  // reaches the caller.
  auto verified = verify_package(bytes, update.signature, client.settings.pubkey);
  if (!verified) return Fail(verified.error());
  return bytes;
}

}  // namespace kelvane::updates

#include "updates/client.h"

#include <cstdlib>

#include "base/build_info.h"
#include "base/curl_handle.h"
#include "base/text.h"
#include "updates/verify.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;

const std::string& user_agent() {
  static const std::string ua = "kelvane-updater/" + std::string(kVersion);
  return ua;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

struct Reply {
  bool transport_ok = false;
  std::string transport_error;
  long status = 0;
  std::vector<std::uint8_t> body;
  bool too_large = false;  // the body went past the bound and was not read to its end
};

struct Transfer {
  std::vector<std::uint8_t>* body;
  const ChunkNotification* on_chunk;
  std::optional<std::uint64_t> content_length;
  std::size_t max_body;  // 0: no bound
  bool* too_large;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->content_length.reset();  // a new reply (after a redirect)
  } else if (line.size() > 15) {
    if (starts_with_ascii_ci(line, "content-length:")) {
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
        v.remove_suffix(1);
      }
      std::uint64_t n = 0;
      bool ok = !v.empty() && v.size() <= 19;
      for (char c : v) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) t->content_length = n;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t->max_body != 0 && size * count > t->max_body - t->body->size()) {
    *t->too_large = true;
    return 0;  // libcurl ends the transfer
  }
  t->body->insert(t->body->end(), bytes, bytes + size * count);
  if (t->on_chunk != nullptr && *t->on_chunk) (*t->on_chunk)(size * count, t->content_length);
  return size * count;
}

// One GET with a fresh handle: redirects followed (at most 10), certificates verified, no
// time-out. The extra headers are sent, plus `accept` unless they hold an Accept header.
// With `max_body` other than 0 the transfer ends as soon as the body would grow past that
// many bytes (`too_large`).
Reply http_get(const UpdateClient& client, const std::string& url, const char* accept,
               const ChunkNotification* on_chunk, std::size_t max_body = 0) {
  Reply reply;
  CurlHandle handle;
  CURL* curl = handle.get();
  if (curl == nullptr) {
    reply.transport_error = "cannot create an HTTP client";
    return reply;
  }
  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& [name, value] : client.headers) {
    if (ascii_lower(name) == "accept") has_accept = true;
    std::string line = name;
    line += ": ";
    line += value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!has_accept) headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());

  Transfer transfer{&reply.body, on_chunk, std::nullopt, max_body, &reply.too_large};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, client.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc == CURLE_OK) {
    reply.transport_ok = true;
  } else {
    reply.transport_error = error[0] != '\0' ? error : curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  return reply;
}

// "+" and control characters percent-encoded; nothing else.
std::string encode_version(const std::string& v) {
  return percent_encode(v, [](unsigned char c) { return c != '+' && c >= 0x20 && c != 0x7f; });
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string build_target() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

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
  if (dir.string().find("Contents/MacOS") != std::string::npos) {
    bundle = dir.parent_path().parent_path();
  } else if (dir.filename() == "bin") {
    bundle = dir.parent_path();
  } else {
    bundle = dir;
  }
  fs::path normal = bundle.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  normal = text;
  if (text.empty() || normal == normal.root_path()) return std::nullopt;
  if (normal.is_absolute() && normal.parent_path() == normal.root_path()) return std::nullopt;
  if (normal == "/usr/local") return std::nullopt;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    fs::path h = fs::path(home).lexically_normal();
    if (normal == h || normal == h / ".local" || normal == h / ".local/") return std::nullopt;
  }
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
  return {base + "-" + client.bundle_type, base};
}

Result<std::optional<PendingUpdate>> find_update(const UpdateClient& client) {
  std::optional<Manifest> manifest;
  std::string remembered;
  for (const auto& endpoint : client.settings.endpoints) {
    std::string url = expand_endpoint(client, endpoint);
    if (!is_absolute_url(url)) return Fail("endpoint is not a valid URL: " + url);
    Reply reply = http_get(client, url, "application/json", nullptr, kMaxManifestBytes);
    if (reply.too_large && reply.status >= 200 && reply.status <= 299) {
      return Fail(manifest_too_large());
    }
    if (!reply.transport_ok && reply.status >= 200 && reply.status <= 299) {
      // The reply began but its body could not be read to its end.
      return Fail("cannot read the reply: " + reply.transport_error);
    }
    if (!reply.transport_ok) {
      remembered = "request failed: " + reply.transport_error;
      continue;
    }
    if (reply.status == 204) return std::optional<PendingUpdate>();
    if (reply.status < 200 || reply.status > 299) continue;
    auto decoded = parse_manifest(
        std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size()));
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
                                                   const ChunkNotification& on_chunk,
                                                   const FinishedNotification& on_finished) {
  Reply reply = http_get(client, update.download_url, "application/octet-stream", &on_chunk);
  if (!reply.transport_ok) return Fail("download failed: " + reply.transport_error);
  if (reply.status < 200 || reply.status > 299) {
    return Fail("Download request failed with status: " + std::to_string(reply.status) + " " +
                reason_phrase(reply.status));
  }
  if (on_finished) on_finished();
  std::vector<std::uint8_t> bytes = std::move(reply.body);
  auto verified = verify_package(bytes, update.signature, client.settings.pubkey);
  if (!verified) return Fail(verified.error());
  return bytes;
}

}  // namespace kelvane::updates

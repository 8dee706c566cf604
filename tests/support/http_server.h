// A small HTTP(S) server on 127.0.0.1 for tests: every request goes to a handler callback
// and is recorded. Answers can be delayed or withheld, connections are kept alive, and TLS
// can be switched on with a certificate made by TestCa (see below).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::testing {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query exactly as sent, e.g. "/radar?user=a%20b&repo=x"
  std::string path;    // target up to "?"
  std::string query;   // target after "?" (empty when there is none)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::uint64_t connection = 0;  // serial number of the TCP connection that carried it

  // The header's value, or the empty text.
  std::string header(const std::string& lower_case_name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer: the connection stays open and silent until the server stops.
  bool never_answer = false;
  // Close the connection after this answer instead of keeping it alive.
  bool close = false;
  // Send only this many bytes of the body, then close the connection: the reply still
  // announces the whole body's length, so it arrives cut short.
  std::optional<std::size_t> cut_body_at;
};

struct TlsFiles {
  std::filesystem::path certificate_chain;  // PEM
  std::filesystem::path private_key;        // PEM
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on 127.0.0.1 at a free port; with `tls` it speaks HTTPS only.
  // Throws std::runtime_error when it cannot listen or the TLS files cannot be used.
  explicit HttpServer(Handler handler = {}, std::optional<TlsFiles> tls = std::nullopt);
  ~HttpServer();  // stops: closes every connection, joins every thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing "/").
  std::string url() const;

  // Replaces the handler; requests already being handled keep the old one. Without a
  // handler every request is answered 200 with "{}".
  void set_handler(Handler handler);

  // Every request received so far, in arrival order (recorded before the handler runs).
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests have arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // TCP connections accepted so far (shows whether a client reuses its connection).
  std::uint64_t connections_accepted() const;

  // Stops early (the destructor does the same). Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A certificate authority made with the openssl tool in `folder`, and certificates it
// signs. Throws std::runtime_error when openssl fails.
class TestCa {
 public:
  explicit TestCa(std::filesystem::path folder);

  // The authority's certificate (PEM), to be trusted by a client under test.
  const std::filesystem::path& ca_certificate() const { return ca_cert_; }

  // A server certificate signed by this authority for the given subject alternative
  // names, e.g. {"IP:127.0.0.1", "DNS:localhost"}. `name` names the files.
  TlsFiles issue(const std::string& name, const std::vector<std::string>& alt_names) const;

  // A self-signed server certificate that no authority vouches for.
  TlsFiles self_signed(const std::string& name, const std::vector<std::string>& alt_names) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_cert_;
  std::filesystem::path ca_key_;
};

}  // namespace kelvane::testing

// The one HTTP client of the application: a libcurl handle that keeps its connection
// between requests, with a connect time-out, a transfer time-out or stall limit, a bound on
// the reply's body, and cancellation by a stop token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvane {

class CurlHandle;  // libcurl's headers stay with the client's own source

struct HttpRequest {
  std::string url;
  // With a body the request is a POST, otherwise a GET.
  const std::string* body = nullptr;
  // Whole header lines ("Name: value"); none may hold a line break.
  std::vector<std::string> headers;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange; zero leaves it to `stall_timeout` (long downloads).
  std::chrono::milliseconds timeout{20'000};
  // Fewer than one byte a second for this long ends the transfer; zero: no stall limit.
  std::chrono::seconds stall_timeout{0};
  // The body may not grow past this many bytes (the transfer ends when it would).
  std::size_t max_body = 1 << 20;
  int max_redirects = 0;
  // Authorities to trust instead of the system's (tests only).
  std::string ca_file;
  // Called after each received piece of the body with its length and the announced total.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
  // Asked about once a second while the transfer runs: true ends it as a stop request does
  // (an exception counts as true).
  std::function<bool()> cut_short;
};

struct HttpReply {
  long status = 0;
  std::vector<std::uint8_t> body;
  // The reply's Retry-After in whole seconds (at most a day), when it gave one as a number.
  std::optional<std::uint32_t> retry_after;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

struct HttpError {
  enum class Kind {
    failed,     // no reply, or a reply cut short: `text` says why
    too_large,  // the body went past `max_body`
    stopped     // the stop token or `cut_short` asked the transfer to end
  };
  Kind kind = Kind::failed;
  std::string text;
  long status = 0;  // the reply's status when one had arrived
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its reply; a stop request ends it within about a
  // second. Only http and https, certificates always verified.
  Result<HttpReply, HttpError> send(const HttpRequest& request, const std::stop_token& stop = {});

 private:
  std::unique_ptr<CurlHandle> curl_;
};

}  // namespace kelvane

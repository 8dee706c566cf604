// The reporter's client for the board server: POST /report and GET /radar over HTTP(S),
// one connection kept for the client's whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/curl_handle.h"
#include "base/result.h"

namespace kelvane {

struct BoardClientOptions {
  // Time allowed to set up a connection, and for a whole request from start to the last
  // byte of the reply. A request cut off by either counts as failed.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // Tests only: a PEM file of authorities to trust instead of the system's store.
  // Empty (the default) means the system's trust store.
  std::string test_only_ca_file;
};

// A reply to one request. The status is never examined by the client itself. A request
// to which no reply arrived (no connection, TLS failure, time limit, unusable URL) fails
// with the reason, which never holds the token.
struct BoardReply {
  long status = 0;
  std::string body;
};

// `url` without any trailing "/".
std::string base_url(std::string_view url);

// The report body: {"branch":...,"files":[...],"repo":...,"user":...}, compact.
std::string report_body(std::string_view branch, const std::vector<std::string>& files,
                        std::string_view repo, std::string_view user);

class BoardClient {
 public:
  explicit BoardClient(BoardClientOptions options = {});
  ~BoardClient();
  BoardClient(const BoardClient&) = delete;
  BoardClient& operator=(const BoardClient&) = delete;

  // POST `base` + "/report" with the body and the token. The reply body is not kept.
  Result<BoardReply> post_report(std::string_view base, std::string_view token,
                                 std::string_view body);

  // GET `base` + "/radar?user=U&repo=R" with the token; U and R percent-encoded.
  Result<BoardReply> get_radar(std::string_view base, std::string_view token, std::string_view user,
                               std::string_view repo);

 private:
  Result<BoardReply> perform(const std::string& url, std::string_view token,
                             const std::string* body, bool keep_body);

  BoardClientOptions options_;
  CurlHandle curl_;  // reused for every request so the connection stays open
};

}  // namespace kelvane

// The test server itself: requests are recorded and answered, connections are kept
// alive, a withheld answer is released by stop(), and TLS works with a test authority.
#include "http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kelvane::testing {
namespace {

// libcurl may call this several times for one reply, so it appends. Returning anything but the
// full size would make the transfer fail with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Options stay on the handle between calls, and so does its open connection, which a later fetch
// can reuse. The write target is a local, so it is set anew before each transfer. A `ca` given
// once also holds for later calls on the same handle.
Fetched fetch(CURL* curl, const std::string& url, const std::string& post = {},
              const std::string& ca = {}, long timeout_ms = 5000) {
  Fetched f;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // A handle that has sent a POST would send one again, so a call without `post` switches it back
  // to GET. libcurl does not copy the POSTFIELDS text; `post` outlives the transfer, which ends
  // within this function.
  if (post.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
  }
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  return f;
}

struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() { curl_easy_cleanup(h); }
};

TEST(TestHttpServer, RecordsAndAnswersOnOneKeptAliveConnection) {
  HttpServer server([](const HttpRequest& r) {
    HttpResponse a;
    a.status = r.path == "/missing" ? 404 : 200;
    a.body = "echo:" + r.body;
    return a;
  });
  Curl curl;
  auto first = fetch(curl.h, server.url() + "/a?x=1", "hello");
  auto second = fetch(curl.h, server.url() + "/missing");
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "echo:hello");
  EXPECT_EQ(second.status, 404);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[1].method, "GET");
  // An equal serial number means that the POST and the GET travelled on one TCP connection.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(TestHttpServer, WithheldAnswerTimesOutAndStopDoesNotHang) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse a;
    a.never_answer = true;
    return a;
  });
  Curl curl;
  // The client gives up after 300 ms, while the server keeps the connection open without a word.
  auto f = fetch(curl.h, server.url() + "/", {}, {}, 300);
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(server.wait_for_requests(1, std::chrono::milliseconds(100)));
  server.stop();  // must return although a connection thread is still waiting
}

TEST(TestHttpServer, HttpsWithTestAuthority) {
  TempDir dir;
  TestCa ca(dir / "ca");
  HttpServer trusted({}, ca.issue("server", {"IP:127.0.0.1"}));
  HttpServer untrusted({}, ca.self_signed("rogue", {"IP:127.0.0.1"}));
  Curl curl;
  auto ok = fetch(curl.h, trusted.url() + "/", {}, ca.ca_certificate().string());
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.body, "{}");
  // A new handle starts with no open connection and no options from the first fetch.
  Curl other;
  auto bad = fetch(other.h, untrusted.url() + "/", {}, ca.ca_certificate().string());
  EXPECT_NE(bad.code, CURLE_OK);
  // The client breaks off in the TLS handshake, before any HTTP request is sent, so nothing is
  // recorded.
  EXPECT_EQ(untrusted.request_count(), 0u);
}

}  // namespace
}  // namespace kelvane::testing

// A small blocking HTTP(S) client for the board tests (one connection per request).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvane::testing {

struct HttpReply {
  unsigned status = 0;                         // 0 when the request failed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;

  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The lookup is exact, so pass the name in lower case; an absent header and an empty one both
  // give "".
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpRequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::map<std::string, std::string> headers;
};

// `source` is the client's own address on loopback (e.g. "127.0.0.2"); any when empty.
inline HttpReply http_request(unsigned short port, const HttpRequestSpec& spec,
                              boost::asio::ssl::context* tls = nullptr,
                              const std::string& source = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  HttpReply reply;
  try {
    asio::io_context ioc;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    http::request<http::string_body> req;
    req.method_string(spec.method);
    req.target(spec.target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : spec.headers) req.set(k, v);
    req.body() = spec.body;
    // Must follow the body assignment, since it derives Content-Length from the body's size.
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD response may announce a length but carries no body; without this the read would wait
    // for one.
    if (spec.method == "HEAD") parser.skip(true);
    beast::flat_buffer buffer;
    if (tls != nullptr) {
      beast::ssl_stream<beast::tcp_stream> stream(ioc, *tls);
      beast::get_lowest_layer(stream).connect(endpoint);
      stream.handshake(asio::ssl::stream_base::client);
      http::write(stream, req);
      http::read(stream, buffer, parser);
    } else {
      beast::tcp_stream stream(ioc);
      if (!source.empty()) {
        stream.socket().open(endpoint.protocol());
        // Port 0 lets the system pick a free port; the bind has to come between open and connect.
        stream.socket().bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
      }
      stream.expires_after(std::chrono::seconds(30));
      stream.connect(endpoint);
      http::write(stream, req);
      http::read(stream, buffer, parser);
    }
    auto res = parser.release();
    reply.status = res.result_int();
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a header repeats, the last value wins.
      reply.headers[name] = std::string(field.value());
    }
    reply.body = std::move(res.body());
  } catch (const std::exception& e) {
    reply.status = 0;
    reply.error = e.what();
  }
  return reply;
}

}  // namespace kelvane::testing

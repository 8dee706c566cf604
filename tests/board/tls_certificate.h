// A self-signed certificate for 127.0.0.1 made with openssl for a test, and a client context
// that trusts it.
#pragma once

#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelvane::testing {

struct TlsCertificate {
  std::string cert;  // PEM files in the folder given
  std::string key;
  std::shared_ptr<boost::asio::ssl::context> client;

  explicit TlsCertificate(const std::filesystem::path& dir)
      : cert((dir / "cert.pem").string()), key((dir / "key.pem").string()) {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a cert");
    client = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    client->load_verify_file(cert);
    client->set_verify_mode(boost::asio::ssl::verify_peer);
  }
};

}  // namespace kelvane::testing

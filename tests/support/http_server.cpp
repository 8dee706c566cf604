/*
 * Runs a real HTTP or HTTPS server on a loopback port inside the test process, and makes
 * short-lived certificates with the openssl tool. One thread accepts connections, and each
 * connection gets a thread of its own that records requests, asks the handler for an answer and
 * sends it. One mutex guards what these threads share with the caller, and one condition variable
 * announces both new requests and the stop. Certificate files must exist before an HTTPS server is
 * built, because its constructor loads them.
 */
#include "http_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h hides it

namespace kelvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// serve() stores names in lower case, so a lookup of "Content-Type" finds nothing. An absent
// header and an empty one both give an empty string.
std::string HttpRequest::header(const std::string& lower_case_name) const {
  auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

// mu guards handler, requests, connections, stopping, open_fds and threads once the accept thread
// runs. tls and port are set before that and then only read, so they need no lock.
struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;
  std::vector<HttpRequest> requests;
  std::uint64_t connections = 0;
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void accept_loop();
  void connection(tcp::socket socket, std::uint64_t serial);
  template <class Stream>
  void serve(Stream& stream, std::uint64_t serial);
  // Waits for `delay` or until the server stops; true when stopping.
  bool wait_or_stop(std::optional<std::chrono::milliseconds> delay) {
    // New requests notify cv as well, so the predicate sends the waiter back to sleep unless the
    // server is stopping.
    std::unique_lock lock(mu);
    if (delay) {
      cv.wait_for(lock, *delay, [&] { return stopping; });
    } else {
      cv.wait(lock, [&] { return stopping; });
    }
    return stopping;
  }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl_->tls->use_certificate_chain_file(tls->certificate_chain.string(), ec);
    if (!ec)
      impl_->tls->use_private_key_file(tls->private_key.string(), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("test server: cannot load TLS files: " + ec.message());
  }
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, so servers running side by side do not collide. The
  // number is read back after listening.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("test server: cannot listen: " + ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, so a throw above leaves no running thread behind. The thread uses the raw Impl
  // pointer, which stays valid because the destructor's stop() joins it first.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpServer::~HttpServer() {
  stop();
}

// Setting the flag and shutting down the sockets happen under one lock, so a new connection is
// either dropped by accept_loop() or already listed in open_fds. A repeated call, such as the
// destructor's after an explicit stop, returns at once.
void HttpServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wake the blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // Once the accept thread has ended, no connection thread can be added, so the list taken next is
  // complete.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  // Joined without the lock, because each connection thread takes mu to remove its descriptor
  // before it ends.
  for (auto& t : threads) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts the requests recorded since the last clear_requests(). A request is recorded before its
// answer is made, so the client may still be waiting when this returns true.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::uint64_t HttpServer::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void HttpServer::Impl::accept_loop() {
  for (;;) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    // Taken only after the blocking accept, then held until the connection is registered, so
    // stop() cannot slip in between the check and the registration.
    std::lock_guard lock(mu);
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::try_again) continue;
      return;
    }
    std::uint64_t serial = ++connections;
    // Must be read before the socket is moved into the thread, which leaves this one without a
    // descriptor.
    open_fds.insert(socket.native_handle());
    threads.emplace_back(
        [this, s = std::move(socket), serial]() mutable { connection(std::move(s), serial); });
  }
}

void HttpServer::Impl::connection(tcp::socket socket, std::uint64_t serial) {
  const int fd = socket.native_handle();
  if (tls) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serve(stream, serial);
    // The descriptor is forgotten and closed under one lock. Otherwise the system could reuse its
    // number and stop() would shut down an unrelated socket.
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    stream.next_layer().close(ec);
  } else {
    serve(socket, serial);
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    boost::system::error_code ec;
    socket.close(ec);
  }
}

template <class Stream>
void HttpServer::Impl::serve(Stream& stream, std::uint64_t serial) {
  // Lives across the loop, because one read may already take in bytes of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 30);
    parser.header_limit(1u << 20);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();

    HttpRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    // Splits at the first '?': "/a?x=1" gives path "/a" and query "x=1". Without one, npos makes
    // substr take the whole target.
    const auto q = record.target.find('?');
    record.path = record.target.substr(0, q);
    record.query = q == std::string::npos ? std::string() : record.target.substr(q + 1);
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      record.headers[name] = std::string(field.value());
    }
    record.body = req.body();
    record.connection = serial;

    Handler h;
    {
      std::lock_guard lock(mu);
      requests.push_back(record);
      // Copied so that it runs without the lock: a slow handler does not hold up other
      // connections, and it may itself call set_handler() or requests(). Handlers can therefore
      // run on several threads at once.
      h = handler;
    }
    cv.notify_all();

    HttpResponse answer;
    answer.body = "{}";
    if (h) {
      try {
        answer = h(record);
      } catch (const std::exception& e) {
        answer = HttpResponse{};
        answer.status = 500;
        answer.body = std::string("test handler threw: ") + e.what();
      }
    }
    if (answer.never_answer) {
      wait_or_stop(std::nullopt);
      return;
    }
    if (answer.delay.count() > 0 && wait_or_stop(answer.delay)) return;

    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::server, "kelvane-test");
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    // Set after the defaults, so a handler's header replaces the server name or content type
    // above.
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = answer.body;
    res.keep_alive(req.keep_alive() && !answer.close);
    // Writes Content-Length from the body, so it must follow the body's assignment.
    res.prepare_payload();
    // With a 100-byte body cut at 40, the client is promised 100 bytes and gets 40. A cut at or
    // past the end falls through to the normal answer.
    if (answer.cut_body_at && *answer.cut_body_at < answer.body.size()) {
      // The head as it is, then part of the body, then the connection ends.
      http::response<http::empty_body> head{res.result(), res.version()};
      for (const auto& field : res) head.set(field.name_string(), field.value());
      http::response_serializer<http::empty_body> sr{head};
      http::write_header(stream, sr, ec);
      if (!ec) asio::write(stream, asio::buffer(answer.body.data(), *answer.cut_body_at), ec);
      return;
    }
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

// ---- TestCa ----

namespace {

// Runs openssl in `folder` and throws with its log unless it exits with 0. The log is appended to,
// so the text can include output of earlier runs in the same folder.
void run_openssl(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv_store{"openssl"};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Empty input keeps openssl from waiting for an answer on the terminal's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = (folder / "openssl.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Changes the directory of the child only; the test process and its other threads keep theirs.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start openssl");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    throw std::runtime_error("openssl failed: " + text);
  }
}

std::string join_alt_names(const std::vector<std::string>& alt_names) {
  std::string out;
  for (const auto& n : alt_names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// -nodes leaves the key unencrypted, so neither openssl nor the server needs a passphrase.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCa::TestCa(std::filesystem::path folder)
    : folder_(std::move(folder)), ca_cert_(folder_ / "ca.pem"), ca_key_(folder_ / "ca.key") {
  std::filesystem::create_directories(folder_);
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kEcKey.begin(), kEcKey.end());
  args.insert(args.end(),
              {"-keyout", ca_key_.string(), "-out", ca_cert_.string(), "-days", "2", "-subj",
               "/CN=kelvane test authority", "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl(folder_, args);
}

// Makes a key and a request, then has the authority sign it. The files are named after `name`, so
// a repeated name overwrites the earlier pair, and "ca" would overwrite the authority's own.
TlsFiles TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
  TlsFiles files{folder_ / (name + ".pem"), folder_ / (name + ".key")};
  const auto csr = folder_ / (name + ".csr");
  const auto ext = folder_ / (name + ".ext");
  {
    std::ofstream out(ext);
    out << "subjectAltName=" << join_alt_names(alt_names) << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  std::vector<std::string> req{"req"};
  req.insert(req.end(), kEcKey.begin(), kEcKey.end());
  req.insert(req.end(),
             {"-keyout", files.private_key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  run_openssl(folder_, req);
  // By default x509 -req does not take extensions over from the request, so they are supplied at
  // signing from the file written above.
  run_openssl(folder_, {"x509", "-req", "-in", csr.string(), "-CA", ca_cert_.string(), "-CAkey",
                        ca_key_.string(), "-CAcreateserial", "-out",
                        files.certificate_chain.string(), "-days", "2", "-extfile", ext.string()});
  return files;
}

// Signed with its own key, so a client that trusts only ca.pem will not accept it. It uses the
// same file names as issue(), so the two need different names within one folder.
TlsFiles TestCa::self_signed(const std::string& name,
                             const std::vector<std::string>& alt_names) const {
  TlsFiles files{folder_ / (name + ".pem"), folder_ / (name + ".key")};
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kEcKey.begin(), kEcKey.end());
  args.insert(args.end(), {"-keyout", files.private_key.string(), "-out",
                           files.certificate_chain.string(), "-days", "2", "-subj", "/CN=" + name,
                           "-addext", "subjectAltName=" + join_alt_names(alt_names)});
  run_openssl(folder_, args);
  return files;
}

}  // namespace kelvane::testing

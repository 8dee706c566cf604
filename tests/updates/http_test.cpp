// The update check, the download and the whole update run against real HTTPS servers on
// 127.0.0.1 whose certificates come from a test authority.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <stop_token>
#include <thread>

#include "base/text.h"
#include "http_server.h"
#include "update_support.h"
#include "updates/client.h"
#include "updates/install.h"
#include "updates/updates.h"

namespace kelvane::updates {
namespace {

// What a check came to, and its error text (empty on success), for the tables below.
enum class Kind { no_update, update, failure };
// A Result that holds an empty optional is a successful check with nothing to install; only a
// Result without a value is a failure.
Kind kind_of(const Result<std::optional<PendingUpdate>>& r) {
  if (!r) return Kind::failure;
  return *r ? Kind::update : Kind::no_update;
}
// Success gives the empty text, so a table row can state "" for it and be compared in the same way
// as a failure.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::MinisignKey;
using testing::RecordingDesktop;
using testing::TempDir;

using Routes = std::map<std::string, HttpResponse>;

HttpResponse reply(unsigned status, const std::string& body,
                   const std::string& type = "application/json") {
  HttpResponse r;
  r.status = status;
  r.body = body;
  r.content_type = type;
  return r;
}
// The handler owns its routes, so the caller's table may go away while the server runs. Routes
// match on the path without the query, and each request gets a fresh copy of the reply. A path not
// listed gets 404, which makes a wrongly built URL show up as a failure.
HttpServer::Handler serve(Routes routes) {
  return [routes = std::move(routes)](const HttpRequest& r) {
    auto it = routes.find(r.path);
    if (it == routes.end()) return reply(404, "missing", "text/plain");
    return it->second;
  };
}

HttpResponse json_reply(const std::string& body) {
  return reply(200, body);
}
HttpResponse redirect(const std::string& to) {
  HttpResponse r = reply(302, "", "text/plain");
  r.headers.emplace_back("Location", to);
  return r;
}

// Keys, certificates and the signed package are made once per suite and shared through static
// members, while the two servers are ordinary members and start afresh for each test. UpdateRun
// inherits the static set-up and tear-down, so its suite makes a set of its own.
class UpdateServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ca_ = new testing::TestCa(dir_->path() / "ca");
    tls_ = new testing::TlsFiles(ca_->issue("server", {"IP:127.0.0.1"}));
    key_ = new MinisignKey(MinisignKey::make(dir_->path(), "maker"));
    other_ = new MinisignKey(MinisignKey::make(dir_->path(), "other"));
    auto app = testing::make_app(dir_->path() / "build", "Kelvane-0.2.0", "0.2.0");
    package_ = testing::pack(app, "Kelvane-0.2.0");
    // Signing works on a file, so the packed bytes are also written to disk. Both signatures cover
    // these same bytes; they differ only in the key, which lets a test tell a wrong key from a
    // changed package.
    testing::write_file(dir_->path() / "package.tar.gz", package_);
    signature_ = key_->sign(dir_->path() / "package.tar.gz");
    foreign_signature_ = other_->sign(dir_->path() / "package.tar.gz");
  }
  // The folder goes last because the keys and certificates were made inside it. The pointers are
  // assigned again before another suite uses them.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete tls_;
    delete ca_;
    delete dir_;
  }

  // The client stands for an installed 0.1.0, so a manifest offering 0.2.0 is an update. It trusts
  // the test authority through `ca_file`; without that, requests to `https_` would fail on the
  // certificate.
  UpdateClient client(std::vector<std::string> endpoints) {
    UpdaterSettings settings{std::move(endpoints), key_->pubkey_text()};
    auto c = create_update_client(settings, "0.1.0", "/opt/kelvane/bin/kelvane");
    EXPECT_TRUE(c) << c.error();
    c->ca_file = ca_->ca_certificate().string();
    return *c;
  }

  // The only platform entry is linux-x86_64, so the tests that expect an update count on the
  // client running as that target.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature) {
    nlohmann::json m = {
        {"version", version},
        {"notes", "n"},
        {"pub_date", "2026-12-17T00:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    return m.dump();
  }

  // The certificate files exist by now: gtest runs SetUpTestSuite before it constructs the first
  // fixture object.
  HttpServer https_{{}, *tls_};
  HttpServer http_;  // plain HTTP, for package URLs

  static TempDir* dir_;
  static testing::TestCa* ca_;
  static testing::TlsFiles* tls_;
  static MinisignKey* key_;
  static MinisignKey* other_;
  static std::string package_;
  static std::string signature_;
  static std::string foreign_signature_;
};
TempDir* UpdateServer::dir_ = nullptr;
testing::TestCa* UpdateServer::ca_ = nullptr;
testing::TlsFiles* UpdateServer::tls_ = nullptr;
MinisignKey* UpdateServer::key_ = nullptr;
MinisignKey* UpdateServer::other_ = nullptr;
std::string UpdateServer::package_;
std::string UpdateServer::signature_;
std::string UpdateServer::foreign_signature_;

TEST_F(UpdateServer, EndpointRepliesDecideWhetherToAskTheNext) {
  const std::string good = manifest("0.2.0", "https://x.example/p.tar.gz", "sig");
  // `paths` is the order in which the client is given its endpoints, and `routes` is what the
  // server answers at each. `requests` shows whether a later endpoint was asked at all, which the
  // kind alone cannot show.
  struct Case {
    const char* name;
    Routes routes;
    std::vector<std::string> paths;
    Kind kind;
    std::size_t requests;  // how many requests reached the server
  };
  // A reply that is not JSON ends the check, while JSON that is no valid manifest, here with the
  // version "latest", passes on to the next endpoint. With 0.1.0 installed, "v0.1.0+build.2"
  // counts as newer: the leading v is accepted and the build metadata decides between otherwise
  // equal versions. A missing platform entry is a failure even though 0.1.0 is not newer. The
  // redirect row has one endpoint but two requests, because the followed request to /b is recorded
  // too.
  const Case cases[] = {
      {"204 stops",
       {{"/a", reply(204, "")}, {"/b", json_reply(good)}},
       {"/a", "/b"},
       Kind::no_update,
       1},
      {"500 moves on",
       {{"/a", reply(500, "oops")}, {"/b", json_reply(good)}},
       {"/a", "/b"},
       Kind::update,
       2},
      {"500 alone fails", {{"/a", reply(500, "oops")}}, {"/a"}, Kind::failure, 1},
      {"not JSON fails at once",
       {{"/a", json_reply("<html>")}, {"/b", json_reply(good)}},
       {"/a", "/b"},
       Kind::failure,
       1},
      {"bad manifest moves on",
       {{"/a", json_reply(R"({"version":"latest"})")}, {"/b", json_reply(good)}},
       {"/a", "/b"},
       Kind::update,
       2},
      {"bad manifest alone fails",
       {{"/a", json_reply(R"({"version":"latest"})")}},
       {"/a"},
       Kind::failure,
       1},
      {"same version",
       {{"/a", json_reply(manifest("0.1.0", "https://x.example/p", "s"))}},
       {"/a"},
       Kind::no_update,
       1},
      {"build metadata breaks the tie",
       {{"/a", json_reply(manifest("v0.1.0+build.2", "https://x.example/p", "s"))}},
       {"/a"},
       Kind::update,
       1},
      {"no entry for this machine, even when not newer",
       {{"/a", json_reply(R"({"version":"0.1.0","platforms":{"darwin-aarch64":)"
                          R"({"url":"https://x.example/p","signature":"s"}}})")}},
       {"/a"},
       Kind::failure,
       1},
      {"redirects are followed",
       {{"/a", redirect("/b")}, {"/b", json_reply(good)}},
       {"/a"},
       Kind::update,
       2},
  };
  for (const auto& c : cases) {
    https_.set_handler(serve(c.routes));
    // All rows share one server, so the count has to start from zero for each.
    https_.clear_requests();
    std::vector<std::string> endpoints;
    for (const auto& p : c.paths) endpoints.push_back(https_.url() + p);
    auto r = find_update(client(endpoints));
    EXPECT_EQ(kind_of(r), c.kind) << c.name << ": " << error_of(r);
    EXPECT_EQ(https_.request_count(), c.requests) << c.name;
  }
}

// An update host can send anything: a manifest nested to exhaust the stack, or one far
// larger than any manifest. Both end the check with an error; this process goes on.
TEST_F(UpdateServer, DeepAndOversizedManifestsAreRefused) {
  const std::string good = manifest("0.2.0", "https://x.example/p.tar.gz", "sig");
  // Takes the closing brace off a valid manifest and adds one more member, "x", to hold the
  // nesting. The rest stays valid, so the depth is the only reason to refuse it.
  std::string deep = good.substr(0, good.size() - 1) + ",\"x\":";
  for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
  // Closes the 100,000 objects opened by the loop and then the manifest itself. The text is
  // complete JSON, so the expected error is about depth and not about syntax.
  deep += "1" + std::string(100'000, '}') + "}";
  // Announces 8 MiB and sends 2 MiB before closing: a client that read the whole body
  // before judging its size would fail on the cut instead.
  HttpResponse endless = json_reply(good + std::string(8u << 20, ' '));
  // The cut comes at 2,097,152 bytes, twice the 1 MiB named in the expected error, so the limit is
  // passed before the connection closes. The padding is spaces, which JSON allows after the value,
  // so only the size is wrong.
  endless.cut_body_at = 2u << 20;
  const std::string deep_error = "manifest: arrays and objects nested deeper than 64 levels";
  const std::string large_error = "manifest: the reply is larger than 1 MiB";
  struct Case {
    const char* name;
    Routes routes;
    std::vector<std::string> paths;
    Kind kind;
    std::string error;
  };
  // Too deep a manifest is treated like a bad one and the next endpoint is asked. An oversized
  // reply ends the check, although /b has a good manifest.
  const Case cases[] = {
      {"deep alone", {{"/a", json_reply(deep)}}, {"/a"}, Kind::failure, deep_error},
      {"deep moves on",
       {{"/a", json_reply(deep)}, {"/b", json_reply(good)}},
       {"/a", "/b"},
       Kind::update,
       ""},
      {"oversized",
       {{"/a", endless}, {"/b", json_reply(good)}},
       {"/a", "/b"},
       Kind::failure,
       large_error},
  };
  for (const auto& c : cases) {
    https_.set_handler(serve(c.routes));
    std::vector<std::string> endpoints;
    for (const auto& p : c.paths) endpoints.push_back(https_.url() + p);
    auto r = find_update(client(endpoints));
    EXPECT_EQ(kind_of(r), c.kind) << c.name << ": " << error_of(r);
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
}

// The only route is the fully expanded path: target becomes linux, arch x86_64, bundle_type app
// and current_version 0.1.0. The arch placeholder is written with percent-encoded braces and must
// be expanded too. Any placeholder left as it was would miss the route and get a 404.
TEST_F(UpdateServer, CheckRequestCarriesHeadersAndExpandedPlaceholders) {
  https_.set_handler(serve({{"/linux/x86_64/app/0.1.0/latest.json",
                             json_reply(manifest("0.2.0", "https://x.example/p", "sig"))}}));
  auto r = find_update(
      client({https_.url() + "/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}/"
                             "latest.json"}));
  ASSERT_EQ(kind_of(r), Kind::update) << error_of(r);
  EXPECT_EQ((*r)->version, "0.2.0");
  EXPECT_EQ((*r)->current_version, "0.1.0");
  EXPECT_EQ((*r)->download_url, "https://x.example/p");
  EXPECT_EQ((*r)->signature, "sig");
  EXPECT_EQ((*r)->notes, "n");
  // Stops the test here if nothing was recorded, since front() on an empty vector is undefined.
  ASSERT_EQ(https_.request_count(), 1u);
  HttpRequest req = https_.requests().front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("accept"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "kelvane-updater/0.1.0");
}

TEST_F(UpdateServer, TransportFailuresMoveOnAndUntrustedServersFail) {
  https_.set_handler(serve({{"/m", json_reply(manifest("0.2.0", "https://x.example/p", "s"))}}));
  // Started only to learn a port number. Once it is stopped nothing listens there, so the first
  // endpoint fails to connect and the check has to go on to the second.
  HttpServer closed;
  std::string closed_url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/m";
  closed.stop();
  auto r = find_update(client({closed_url, https_.url() + "/m"}));
  EXPECT_EQ(kind_of(r), Kind::update) << error_of(r);

  // A certificate no trusted authority signed.
  testing::TlsFiles self = ca_->self_signed("self", {"IP:127.0.0.1"});
  HttpServer untrusted(serve({{"/m", json_reply(manifest("0.2.0", "https://x.example/p", "s"))}}),
                       self);
  r = find_update(client({untrusted.url() + "/m"}));
  EXPECT_EQ(kind_of(r), Kind::failure);

  // Too many redirects.
  Routes loop;
  // /r0 leads to /r1 and so on up to /r11, which leads to /r12: twelve redirects ending at a valid
  // manifest. The failure can therefore only come from the client's limit on redirects, not from a
  // dead end.
  for (int i = 0; i < 12; ++i)
    loop["/r" + std::to_string(i)] = redirect("/r" + std::to_string(i + 1));
  loop["/r12"] = json_reply(manifest("0.2.0", "https://x.example/p", "s"));
  https_.set_handler(serve(loop));
  r = find_update(client({https_.url() + "/r0"}));
  EXPECT_EQ(kind_of(r), Kind::failure);
  // A position of 0 means that the error begins with this text; what follows it is left open.
  EXPECT_EQ(error_of(r).find("request failed"), 0u) << error_of(r);
}

// Answers one connection with a 200 whose body stops before its announced length.
class CutShortServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client that connects before accept() runs waits
  // in the queue.
  CutShortServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // Announces 500 bytes but sends only the 19 of this opening fragment. The close that follows
      // tells the client that no more will come.
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
          "{\"version\":\"0.2.0\",";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // On Linux, shutdown wakes an accept() that is still blocked, so the join returns even when no
  // client ever connected. The descriptor is closed only after the join, because the thread uses
  // it until then.
  ~CutShortServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/m"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A refused connection lets the check try the next endpoint, but a reply that began and broke off
// ends it. The good manifest on `https_` is therefore never requested, as the count of 0 shows.
TEST_F(UpdateServer, ReplyCutShortFailsAtOnce) {
  https_.set_handler(serve({{"/m", json_reply(manifest("0.2.0", "https://x.example/p", "s"))}}));
  CutShortServer cut;
  auto r = find_update(client({cut.url(), https_.url() + "/m"}));
  EXPECT_EQ(kind_of(r), Kind::failure);
  EXPECT_EQ(error_of(r).find("cannot read the reply"), 0u) << error_of(r);
  EXPECT_EQ(https_.request_count(), 0u);
}

TEST_F(UpdateServer, DownloadReturnsOnlyVerifiedBytes) {
  HttpResponse pkg = reply(200, package_, "application/gzip");
  http_.set_handler(serve({{"/pkg.tar.gz", pkg}, {"/moved", redirect("/pkg.tar.gz")}}));
  UpdateClient c = client({https_.url() + "/m"});
  PendingUpdate update;
  update.download_url = http_.url() + "/pkg.tar.gz";  // plain HTTP: the signature decides
  update.signature = signature_;

  // The progress callback gets the size of each chunk, not a running sum, so the chunks are added
  // up here and must come to the package's size.
  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  auto bytes = download_package(
      c, update, {},
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        received += n;
        total = t;
      },
      [&] { finished = true; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package_);
  EXPECT_EQ(received, package_.size());
  // An empty optional never equals a number, so this also checks that a total was reported.
  EXPECT_EQ(total, package_.size());
  EXPECT_TRUE(finished);
  HttpRequest req = http_.requests().back();
  EXPECT_EQ(req.header("accept"), "application/octet-stream");
  EXPECT_EQ(req.header("user-agent"), "kelvane-updater/0.1.0");

  update.download_url = http_.url() + "/moved";
  EXPECT_TRUE(download_package(c, update)) << "redirect followed";

  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    std::string error;
  };
  // The first row downloads the right bytes with a signature by the other key. The second has the
  // right signature but no file, so the HTTP status is the error.
  const Case cases[] = {
      {"another key", "/pkg.tar.gz", foreign_signature_, "signature was made with a different key"},
      {"missing", "/nothing", signature_, "Download request failed with status: 404"},
  };
  for (const auto& k : cases) {
    update.download_url = http_.url() + k.path;
    update.signature = k.signature;
    auto r = download_package(c, update);
    EXPECT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name;
  }
  // One byte more than was signed, with the signature from the right key: the error now has to
  // name the package and not the key.
  http_.set_handler(serve({{"/pkg.tar.gz", reply(200, package_ + "x", "application/gzip")}}));
  update.download_url = http_.url() + "/pkg.tar.gz";
  update.signature = signature_;
  EXPECT_EQ(download_package(c, update).error(), "signature does not match the package");
}

// The whole run: check, download, install, relaunch.
class UpdateRun : public UpdateServer {
 protected:
  // Installs 0.1.0 in a folder of its own and offers the signed 0.2.0. The manifest is built here
  // and not once per suite because it contains the port of `http_`, which belongs to this test's
  // server.
  void SetUp() override {
    bundle_ = testing::make_app(root_ / "apps", "kelvane", "0.1.0");
    fs::create_directories(root_ / "tmp");
    http_.set_handler(serve({{"/pkg.tar.gz", reply(200, package_, "application/gzip")}}));
    https_.set_handler(
        serve({{"/latest.json",
                json_reply(manifest("0.2.0", http_.url() + "/pkg.tar.gz", signature_))}}));
    context_.settings = {{https_.url() + "/latest.json"}, key_->pubkey_text()};
    context_.executable = bundle_ / "bin/kelvane";
    // The space in "a b" would show up if the arguments were joined and split again on the way to
    // the restart.
    context_.args = {"--from", "a b"};
    // Copies of the context share this pointer, so restarts from all runs in a test end up in one
    // list.
    context_.desktop = &desktop_;
    context_.ca_file = ca_->ca_certificate().string();
    context_.install.temp_dir = root_ / "tmp";
  }

  // The test desktop signals a restart by throwing Restarted. Turning that into an outcome lets
  // the tests compare it like the others.
  CheckOutcome run(const UpdateContext& context) {
    try {
      return run_update_check(context).outcome;
    } catch (const RecordingDesktop::Restarted&) {
      return CheckOutcome::relaunched;
    }
  }

  TempDir root_;
  fs::path bundle_;
  RecordingDesktop desktop_;
  UpdateContext context_;
};

TEST_F(UpdateRun, InstallsAndRelaunchesWithTheSameArguments) {
  EXPECT_EQ(run(context_), CheckOutcome::relaunched);
  EXPECT_EQ(testing::read_file(bundle_ / "VERSION"), "0.2.0");
  ASSERT_EQ(desktop_.restarts.size(), 1u);
  EXPECT_EQ(desktop_.restarts[0].program, (bundle_ / "bin/kelvane").string());
  EXPECT_EQ(desktop_.restarts[0].args, context_.args);

  // The new version's own start-up check finds nothing newer: no restart loop.
  context_.current_version = "0.2.0";
  EXPECT_EQ(run(context_), CheckOutcome::no_update);
  EXPECT_EQ(desktop_.restarts.size(), 1u);
}

TEST_F(UpdateRun, PackageManagerInstallationsAskNothing) {
  context_.updater = Updater::package_manager;
  CheckOutcome outcome = run(context_);
  EXPECT_EQ(outcome, CheckOutcome::package_manager);
  EXPECT_EQ(manual_check_message({outcome, {}}, "0.1.0"),
            "kelvane is updated by your package manager.");
  EXPECT_EQ(https_.request_count(), 0u);
  EXPECT_EQ(http_.request_count(), 0u);
  // Zero connections is stricter than zero requests: the servers were not even contacted.
  EXPECT_EQ(https_.connections_accepted(), 0u);
  EXPECT_EQ(testing::read_file(bundle_ / "VERSION"), "0.1.0");
  EXPECT_TRUE(desktop_.restarts.empty());

  // The same installation updating itself asks the server and installs.
  context_.updater = Updater::self;
  EXPECT_EQ(run(context_), CheckOutcome::relaunched);
  EXPECT_EQ(https_.request_count(), 1u);
}

TEST_F(UpdateRun, EndsSilentlyOnEveryFailure) {
  https_.set_handler(
      serve({{"/latest.json",
              json_reply(manifest("0.2.0", http_.url() + "/pkg.tar.gz", foreign_signature_))}}));
  // The package itself can be fetched; the run fails because the signature comes from the other
  // key.
  EXPECT_EQ(run(context_), CheckOutcome::failed);
  https_.stop();
  EXPECT_EQ(run(context_), CheckOutcome::failed);
  UpdateContext no_bundle = context_;
  no_bundle.executable = "kelvane";
  EXPECT_EQ(run(no_bundle), CheckOutcome::failed);
  EXPECT_EQ(testing::read_file(bundle_ / "VERSION"), "0.1.0");
  EXPECT_TRUE(desktop_.restarts.empty());
  // The failed runs must leave nothing behind in the folder given to them for temporary files.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// A server that never sends the package holds nothing up: a stop request (Quit) ends the
// run at once, nothing installed.
TEST_F(UpdateRun, StopEndsAStalledDownload) {
  HttpResponse silent;
  silent.never_answer = true;
  http_.set_handler([silent](const HttpRequest&) { return silent; });
  std::stop_source stop;
  auto running =
      std::async(std::launch::async, [&] { return run_update_check(context_, stop.get_token()); });
  // The request's arrival proves that the run has reached the download. A stop requested earlier
  // could end it before that and would not test the stalled transfer.
  ASSERT_TRUE(http_.wait_for_requests(1, std::chrono::seconds(20)));
  stop.request_stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the download went on after the stop request";
  EXPECT_EQ(running.get().outcome, CheckOutcome::stopped);
  EXPECT_EQ(testing::read_file(bundle_ / "VERSION"), "0.1.0");
  EXPECT_TRUE(desktop_.restarts.empty());
}

// A check the user asked for always says what came of it, with the reason of a failure.
TEST_F(UpdateRun, ManualCheckAnswersSayWhatCameOfIt) {
  // The installed version now equals the offered 0.2.0, so there is nothing to update.
  context_.current_version = "0.2.0";
  auto report = run_update_check(context_);
  EXPECT_EQ(manual_check_message(report, "0.2.0"), "kelvane is up to date (0.2.0)");

  context_.current_version = "0.1.0";
  https_.set_handler(
      serve({{"/latest.json",
              json_reply(manifest("0.2.0", http_.url() + "/pkg.tar.gz", foreign_signature_))}}));
  report = run_update_check(context_);
  EXPECT_EQ(report.outcome, CheckOutcome::failed);
  EXPECT_FALSE(report.reason.empty());
  EXPECT_EQ(manual_check_message(report, "0.1.0"),
            "Could not check for updates: " + trim(report.reason));

  https_.stop();
  report = run_update_check(context_);
  EXPECT_EQ(report.outcome, CheckOutcome::failed);
  EXPECT_FALSE(report.reason.empty());
  EXPECT_TRUE(manual_check_message(report, "0.1.0").starts_with("Could not check for updates: "));

  context_.updater = Updater::package_manager;
  EXPECT_EQ(manual_check_message(run_update_check(context_), "0.1.0"),
            "kelvane is updated by your package manager.");
  EXPECT_EQ(manual_check_message({CheckOutcome::install_failed, "disk full\n"}, "0.1.0"),
            "Could not install the update: disk full");
  // A reason may quote the update server: shown as one line, in its own order, bounded.
  EXPECT_EQ(manual_check_message({CheckOutcome::failed, "manifest: `version` is 1\u202E0.2\nsee " +
                                                            std::string(400, 'x')},
                                 "0.1.0"),
            "Could not check for updates: manifest: `version` is 10.2 see " +
                std::string(300 - 33, 'x') + "\u2026");
  // These outcomes give an empty message, meaning that there is nothing to tell the user.
  for (CheckOutcome quiet : {CheckOutcome::busy, CheckOutcome::stopped, CheckOutcome::relaunched}) {
    EXPECT_EQ(manual_check_message({quiet, {}}, "0.1.0"), "");
  }
  EXPECT_TRUE(desktop_.restarts.empty());
  EXPECT_EQ(testing::read_file(bundle_ / "VERSION"), "0.1.0");
}

TEST_F(UpdateRun, ARunThatFindsAnotherInstallingEndsWithoutInstalling) {
  std::mutex m;
  std::condition_variable cv;
  bool first_installing = false;
  bool second_done = false;
  UpdateContext first = context_;
  // Holds the first run just before its final rename until the second run has ended, so the two
  // are certain to overlap. The wait releases the mutex, which the main thread needs in order to
  // set `second_done`.
  first.install.before_final_rename = [&] {
    std::unique_lock lock(m);
    first_installing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return second_done; });
  };
  CheckOutcome first_outcome = CheckOutcome::failed;
  std::thread t([&] { first_outcome = run(first); });
  {
    std::unique_lock lock(m);
    // The predicate covers the case where the first run has already sent its notification before
    // this wait begins.
    cv.wait(lock, [&] { return first_installing; });
  }
  CheckOutcome second = run(context_);
  {
    // Changing the flag under the mutex keeps the change from falling between the other thread's
    // test of it and its going to sleep, where the wake-up would be lost.
    std::lock_guard lock(m);
    second_done = true;
  }
  cv.notify_all();
  // The join comes before `first_outcome` is read, because the other thread writes it without a
  // lock.
  t.join();
  EXPECT_EQ(second, CheckOutcome::busy);
  EXPECT_EQ(first_outcome, CheckOutcome::relaunched);
  EXPECT_EQ(desktop_.restarts.size(), 1u);
  EXPECT_EQ(testing::read_file(bundle_ / "VERSION"), "0.2.0");
}

// The application asks its update checks to stop when it quits: a run that finds an
// update after that installs nothing.
TEST_F(UpdateRun, AStoppedRunEndsBeforeDownloadingAndInstalling) {
  std::stop_source stop;
  // The stop is requested before the run starts, so even an available update must leave the
  // bundle, the restart list and the temporary folder untouched.
  stop.request_stop();
  EXPECT_EQ(run_update_check(context_, stop.get_token()).outcome, CheckOutcome::stopped);
  EXPECT_EQ(testing::read_file(bundle_ / "VERSION"), "0.1.0");
  EXPECT_TRUE(desktop_.restarts.empty());
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
}  // namespace kelvane::updates

// A normal member's requests while the board is under attack: each attack, at a small scale,
// against a real server, while the member asks for /health and its radar all along.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "temp_dir.h"
#include "tls_certificate.h"

namespace kelvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks /health and the member's radar over and over from its own thread until stopped, and
// notes the slowest reply and any that was not 200.
class NormalMember {
 public:
  NormalMember(unsigned short port, std::string token, asio::ssl::context* tls)
      : thread_([this, port, token = std::move(token), tls] {
          const HttpRequestSpec asks[] = {
              {"GET", "/health", "", {}},
              {"GET", "/radar", "", {{"authorization", "Bearer " + token}}},
          };
          std::unique_lock lock(mutex_);
          while (!stop_) {
            lock.unlock();
            for (const auto& ask : asks) {
              const auto started = Clock::now();
              const auto reply = http_request(port, ask, tls);
              const auto took = Clock::now() - started;
              lock.lock();
              ++served_;
              slowest_ = std::max(slowest_, took);
              if (reply.status != 200) failures_.push_back(ask.target + ": " + reply.error);
              lock.unlock();
            }
            lock.lock();
            wake_.wait_for(lock, 20ms, [this] { return stop_; });
          }
        }) {}
  ~NormalMember() { stop(); }
  NormalMember(const NormalMember&) = delete;
  NormalMember& operator=(const NormalMember&) = delete;

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }
  Clock::duration slowest() const { return slowest_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  int served_ = 0;
  Clock::duration slowest_{};
  std::vector<std::string> failures_;
  std::thread thread_;
};

// Waits for `condition`, checking every 10 ms; false after 20 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::unique_ptr<beast::tcp_stream> connect_from(asio::io_context& ioc, const std::string& source,
                                                unsigned short port) {
  auto s = std::make_unique<beast::tcp_stream>(ioc);
  s->socket().open(tcp::v4());
  s->socket().bind(tcp::endpoint(asio::ip::make_address(source), 0));
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Whether the server has closed the connection (or sent something on it), without waiting.
bool closed_by_server(beast::tcp_stream& s) {
  char c = 0;
  beast::error_code ec;
  s.socket().non_blocking(true, ec);
  s.socket().read_some(asio::buffer(&c, 1), ec);
  return ec != asio::error::would_block;
}

// What an attack works with: the server, the normal member's project and more members.
struct Scene {
  BoardServer& server;
  Project project;
  std::vector<std::string> members;  // besides the normal member (the owner)
};

struct Attack {
  const char* what;
  bool tls;
  std::function<void(board::BoardOptions&, board::ServerOptions&)> configure;
  // Runs the attack to its end, checking that it landed.
  std::function<void(Scene&)> run;
};

// Members' held radar requests, each closed by its client soon after, past the most held.
void held_and_closed(Scene& scene) {
  asio::io_context ioc;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<beast::tcp_stream>> open;
    for (const auto& token : scene.members) {
      const std::string version = radar(scene.server, token).value("version", "");
      open.push_back(connect_from(ioc, "127.0.0.1", scene.server.port));
      asio::write(
          open.back()->socket(),
          asio::buffer("GET /radar?wait=30&version=" + version +
                       " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
    }
    ASSERT_TRUE(eventually([&] { return scene.server.held() == scene.server.max_waiting() / 2; }))
        << "the network's share is held";
    open.clear();
    ASSERT_TRUE(eventually([&] { return scene.server.held() == 0; })) << "their places are free";
  }
}

// One keep-alive connection from each of many networks, idle after a request, past the total.
void idle_keep_alive_from_many_networks(Scene& scene) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> crowd;
  for (int address = 2; address <= 81; ++address) {
    auto s = connect_from(ioc, "127.0.0." + std::to_string(address), scene.server.port);
    beast::error_code ec;
    asio::write(s->socket(), asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")),
                ec);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> reply;
    s->expires_after(10s);
    beast::http::read(*s, buffer, reply, ec);
    crowd.push_back(std::move(s));
  }
  ASSERT_TRUE(eventually([&] {
    return std::any_of(crowd.begin(), crowd.end(), [](auto& s) { return closed_by_server(*s); });
  })) << "idle ones made room";
}

// Large report bodies sent a few bytes at a time, cut off at the body's deadline.
void trickled_bodies(Scene& scene) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connect_from(ioc, "127.0.0.2", scene.server.port));
    asio::write(slow.back()->socket(),
                asio::buffer("POST /report HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             scene.members[0] + "\r\nContent-Length: 1000000\r\n\r\n{\"files\":["));
  }
  const auto all_closed = [&] {
    return std::all_of(slow.begin(), slow.end(), [](auto& s) { return closed_by_server(*s); });
  };
  for (int i = 0; i < 2000 && !all_closed(); ++i) {
    for (auto& s : slow) {
      beast::error_code ignored;
      asio::write(s->socket(), asio::buffer(std::string("\"a\",")), ignored);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(all_closed()) << "the trickled bodies were cut off";
}

// A member's reports as fast as it can send them: most are answered 429.
void report_flood(Scene& scene) {
  int refused = 0;
  for (int i = 0; i < 100 && refused < 20; ++i) {
    const auto r = scene.server.post(
        "/report", {{"branch", "main"}, {"files", {"f"}}, {"repo", "r"}, {"user", "m0"}},
        scene.members[0]);
    if (r.status == 429) ++refused;
  }
  EXPECT_GE(refused, 20);
}

// Connections to the HTTPS port that never send a byte, closed at the head's deadline.
void idle_tls(Scene& scene) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(connect_from(ioc, "127.0.0." + std::to_string(2 + i % 8), scene.server.port));
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(silent.begin(), silent.end(), [](auto& s) { return closed_by_server(*s); });
  })) << "the silent connections were closed";
}

TEST(BoardProbe, ANormalMemberIsServedWithinASecondThroughEachAttack) {
  const Attack attacks[] = {
      {"held radar requests past the most held, closed by their clients", false,
       [](board::BoardOptions&, board::ServerOptions& o) {
         o.max_waiting = 8;
         o.max_connections = 4096;
       },
       held_and_closed},
      {"one idle keep-alive connection from each of many networks", false,
       [](board::BoardOptions&, board::ServerOptions& o) {
         o.max_connections = 64;
         o.ipv4_prefix = 32;
       },
       idle_keep_alive_from_many_networks},
      {"trickled large bodies", false,
       [](board::BoardOptions&, board::ServerOptions& o) { o.body_timeout = 2s; }, trickled_bodies},
      {"a report flood", false,
       [](board::BoardOptions& b, board::ServerOptions&) {
         b.reports_per_minute = 60;
         b.reports_burst = 5;
       },
       report_flood},
      {"idle TLS connections", true,
       [](board::BoardOptions&, board::ServerOptions& o) { o.header_timeout = 2s; }, idle_tls},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.what);
    TempDir dir;
    std::optional<TlsCertificate> tls;
    board::BoardOptions board_options = generous_limits();
    board_options.issue_burst = 100;
    board::ServerOptions options;
    if (attack.tls) {
      tls.emplace(dir.path());
      options.tls_cert = tls->cert;
      options.tls_key = tls->key;
    }
    attack.configure(board_options, options);
    // The scene is set up over plain HTTP; an HTTPS server is probed over HTTPS only.
    BoardServer server(dir / "data", board_options, options);
    Scene scene{server, {}, {}};
    if (!attack.tls) {
      scene.project = make_project(server);
      report(server, scene.project.token, {"a"});
      for (int i = 0; i < 20; ++i) {
        const std::string code =
            server.post("/invites", json::object(), scene.project.token).json()["code"];
        scene.members.push_back(join(server, code, "m" + std::to_string(i)));
        report(server, scene.members.back(), {"a"});
      }
    } else {
      HttpRequestSpec create{"POST", "/projects", R"({"repo":"r","user":"ana"})", {}};
      const auto created = http_request(server.port, create, tls->client.get());
      ASSERT_EQ(created.status, 200u) << created.error;
      scene.project.token = created.json()["token"];
    }

    NormalMember member(server.port, scene.project.token, tls ? tls->client.get() : nullptr);
    ASSERT_TRUE(eventually([&] { return member.served() >= 2; }));
    attack.run(scene);
    const int after_attack = member.served();
    ASSERT_TRUE(eventually([&] { return member.served() >= after_attack + 2; }));
    member.stop();
    EXPECT_TRUE(member.failures().empty()) << member.failures().front();
    EXPECT_LT(member.slowest(), 1s) << std::chrono::duration<double>(member.slowest()).count();
  }
}

}  // namespace
}  // namespace kelvane::testing

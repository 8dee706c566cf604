// Helpers shared by the update tests: shell commands, minisign keys and signatures,
// packages, and a recording desktop double.
#pragma once

#include <sodium.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "desktop.h"
#include "temp_dir.h"

namespace kelvane::testing {

// Runs a /bin/sh command line; returns its standard output, throws when it fails.
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
  return out;
}

// Runs argv directly (no shell in between) and returns its exit status, -1 when it did not
// exit normally.
inline int sh_status(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.input = Stream::inherit;
  auto run = run_process(args, options);
  return run ? run->exit_status : -1;
}

inline std::string shq(const std::string& p) {
  std::string out = "'";
  for (char c : p) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // terminating NUL
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// A minisign key pair made with the real tool (no password).
struct MinisignKey {
  std::filesystem::path pub;
  std::filesystem::path sec;
  std::string pubkey_text() const { return base64(read_file(pub)); }

  static MinisignKey make(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey k{dir / (name + ".pub"), dir / (name + ".key")};
    sh("minisign -G -W -p " + shq(k.pub.string()) + " -s " + shq(k.sec.string()) +
       " >/dev/null 2>&1");
    return k;
  }

  // Signs `file` and returns the base64 of the signature file.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:package") const {
    std::filesystem::path sig = file.string() + ".minisig";
    sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shq(sec.string()) + " -x " +
       shq(sig.string()) + " -t " + shq(trusted) + " -m " + shq(file.string()) +
       " >/dev/null 2>&1");
    return base64(read_file(sig));
  }
};

// Records what the core asks of the shell. restart throws Restarted (the real one never
// returns).
class RecordingDesktop : public Desktop {
 public:
  struct Restarted {
    std::string program;
    std::vector<std::string> args;
  };

  bool show_status(const StatusView&) override { return true; }
  bool run_on_main(const std::function<void()>& work) override {
    std::lock_guard lock(mutex_);
    ++main_calls;
    if (!hand_over) return false;
    work();
    return true;
  }
  [[noreturn]] void restart(const std::string& program,
                            const std::vector<std::string>& args) override {
    {
      std::lock_guard lock(mutex_);
      restarts.push_back({program, args});
    }
    throw Restarted{program, args};
  }

  bool hand_over = true;
  int main_calls = 0;
  std::vector<Restarted> restarts;

 private:
  std::mutex mutex_;
};

// An application folder "<root>/<name>" with bin/kelvane, a version file and a symlink.
inline std::filesystem::path make_app(const std::filesystem::path& root, const std::string& name,
                                      const std::string& version) {
  auto app = root / name;
  std::filesystem::create_directories(app / "bin");
  write_file(app / "bin/kelvane", "#!/bin/sh\necho " + version + "\n");
  std::filesystem::permissions(app / "bin/kelvane", std::filesystem::perms(0755));
  write_file(app / "VERSION", version);
  return app;
}

// Packs `dir` as "<top>/..." into a gzip-compressed tar with the real tar tool.
inline std::string pack(const std::filesystem::path& dir, const std::string& top) {
  auto parent = dir.parent_path();
  auto out = parent / (top + "-package.tar.gz");
  sh("tar -czf " + shq(out.string()) + " -C " + shq(dir.string()) + " --transform " +
     shq("s,^\\.," + top + ",S") + " .");
  return read_file(out);
}

}  // namespace kelvane::testing

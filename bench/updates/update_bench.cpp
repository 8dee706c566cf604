// Times the updater's package verification and extraction on a 100 MB package against
// the reference tools on the same files, and prints the ratios (ours / tool; below 1 is
// faster). Usage: update_bench [WORK_DIR]   (needs minisign and tar on PATH)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "updates/install.h"
#include "updates/verify.h"

namespace fs = std::filesystem;
using kelvane::updates::install_package;
using kelvane::updates::verify_package;

namespace {

// Quotes a path as one word for the shell. Inside single quotes a quote cannot be escaped, so the
// string is closed, an escaped quote added and the string opened again: it's becomes 'it'\''s'.
std::string q(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// system returns a wait status, not an exit code, so the macros are needed to tell a normal exit
// with 0 from a signal or a failure. Output is not redirected here; callers do that where they
// want silence.
void run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

// The whole file in a buffer that is not zeroed first (as the download fills its own).
struct Bytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  // Lets the buffer go straight to the verifier and the installer. The span does not own the
  // bytes, so the Bytes object must outlive its use.
  operator std::span<const std::uint8_t>() const { return {data.get(), size}; }
};

// read may deliver less than asked for, hence the loop. After an error or an early end, size
// shrinks to what was really read, so the untouched rest of the buffer is not exposed.
Bytes read_all(const fs::path& p) {
  Bytes b{std::make_unique_for_overwrite<std::uint8_t[]>(fs::file_size(p)), fs::file_size(p)};
  int fd = ::open(p.c_str(), O_RDONLY);
  std::size_t off = 0;
  while (fd >= 0 && off < b.size) {
    ssize_t n = ::read(fd, b.data.get() + off, b.size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  b.size = off;
  return b;
}

// Takes the fastest run, the one least disturbed by other load on the machine. n must be at least
// 1, or the starting value of 1e300 would come back.
template <class F>
double best_of(int n, F&& f) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelvane-update-bench";
  // Whatever the work folder holds is deleted here, and the folder itself goes at the end. A
  // WORK_DIR given by hand must therefore contain nothing worth keeping.
  fs::remove_all(work);
  fs::create_directories(work / "src/app/bin");
  // 120 files of 1 MB: 100 random (incompressible), 20 text-like; about 100 MB packed.
  std::mt19937_64 rng(42);
  // The generator has a fixed seed, so the files have the same contents from run to run.
  for (int i = 0; i < 120; ++i) {
    std::string data(1 << 20, '\0');
    if (i % 6 != 5) {
      for (auto& c : data) c = static_cast<char>(rng());
    } else {
      for (std::size_t k = 0; k < data.size(); ++k) {
        // Mostly the repeating alphabet, which compresses well, with about one byte in 16 replaced
        // by a random letter so that the pattern keeps breaking.
        data[k] = static_cast<char>('a' + (rng() % 16 == 0 ? rng() % 26 : k % 26));
      }
    }
    std::ofstream(work / "src/app/bin" / ("part" + std::to_string(i)), std::ios::binary) << data;
  }
  // The program the installer expects in the new folder.
  fs::permissions(work / "src/app/bin/part0", fs::perms::owner_exec, fs::perm_options::add);
  run("tar -czf " + q(work / "package.tar.gz") + " -C " + q(work / "src") + " app");
  // A 100 MB file for the signature benchmark.
  fs::path blob = work / "blob.bin";
  {
    std::string data(100u << 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(blob, std::ios::binary) << data;
  }
  // -W makes a key without a password; otherwise minisign would stop and ask for one here and at
  // both signings.
  run("minisign -G -W -p " + q(work / "k.pub") + " -s " + q(work / "k.key") + " >/dev/null");
  run("minisign -S -s " + q(work / "k.key") + " -m " + q(blob) + " >/dev/null");
  // -l asks for the older signature form over the file itself instead of its hash. -x gives it a
  // file of its own, so the signature made just before is not overwritten.
  run("minisign -S -l -s " + q(work / "k.key") + " -x " + q(work / "legacy.minisig") + " -m " +
      q(blob) + " >/dev/null");

  // Standard base64: three bytes form a 24-bit number that is cut into four 6-bit indexes, with =
  // for missing bytes. A lone "M" (0x4D) gives 0x4D0000, indexes 19 and 16, and so "TQ==".
  auto b64 = [](const Bytes& bytes) {
    static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size; i += 3) {
      const std::uint8_t* d = bytes.data.get();
      unsigned v = d[i] << 16;
      if (i + 1 < bytes.size) v |= d[i + 1] << 8;
      if (i + 2 < bytes.size) v |= d[i + 2];
      out += kA[(v >> 18) & 63];
      out += kA[(v >> 12) & 63];
      out += i + 1 < bytes.size ? kA[(v >> 6) & 63] : '=';
      out += i + 2 < bytes.size ? kA[v & 63] : '=';
    }
    return out;
  };
  // The key and signature files are encoded whole, comment lines included, since that is the form
  // handed to verify_package here.
  std::string pub = b64(read_all(work / "k.pub"));
  std::string sig = b64(read_all(fs::path(blob.string() + ".minisig")));
  std::string legacy = b64(read_all(work / "legacy.minisig"));

  const int rounds = 3;
  // The file is read inside the timed part. A failed verification ends the program, so a quick
  // rejection cannot pass for a fast result.
  double ours_verify = best_of(rounds, [&] {
    auto bytes = read_all(blob);
    if (!verify_package(bytes, sig, pub).ok()) std::exit(1);
  });
  // Read once outside the timing, so the next figure holds verification alone.
  auto in_memory = read_all(blob);
  double ours_verify_only = best_of(rounds, [&] {
    if (!verify_package(in_memory, sig, pub).ok()) std::exit(1);
  });
  // Includes starting a shell and the tool, as well as the tool's own reading of the file.
  double tool_verify =
      best_of(rounds, [&] { run("minisign -Vm " + q(blob) + " -p " + q(work / "k.pub") + " -q"); });
  double ours_legacy = best_of(rounds, [&] {
    auto bytes = read_all(blob);
    if (!verify_package(bytes, legacy, pub).ok()) std::exit(1);
  });
  double tool_legacy = best_of(rounds, [&] {
    run("minisign -Vm " + q(blob) + " -x " + q(work / "legacy.minisig") + " -p " +
        q(work / "k.pub") + " -q");
  });

  auto package_size = fs::file_size(work / "package.tar.gz");
  // Begins from an empty app folder in each round. Clearing the previous result is part of the
  // measured time, as it is for tar below, so the two stay comparable.
  auto install_from = [&](const Bytes& bytes) {
    fs::remove_all(work / "installed");
    fs::create_directories(work / "installed/app");
    kelvane::updates::InstallOptions options;
    // Temporary data goes into the work folder, beside the installation and on the disk being
    // measured.
    options.temp_dir = work;
    auto status = install_package(work / "installed/app", "bin/part0", bytes, options);
    if (!status.ok()) {
      std::cerr << status.error() << "\n";
      std::exit(1);
    }
  };
  // The package is read while the argument is evaluated, inside the timed call; the next
  // measurement reuses bytes loaded beforehand.
  double ours_extract = best_of(rounds, [&] { install_from(read_all(work / "package.tar.gz")); });
  auto package_bytes = read_all(work / "package.tar.gz");
  double ours_extract_only = best_of(rounds, [&] { install_from(package_bytes); });
  double tool_extract = best_of(rounds, [&] {
    fs::remove_all(work / "untarred");
    fs::create_directories(work / "untarred");
    run("tar -xzf " + q(work / "package.tar.gz") + " -C " + q(work / "untarred"));
  });

  // The updater verifies and installs bytes its download has already written: the ratios
  // that compare with the tools are those from memory; the lines "with reading" add the
  // file's read into an untouched buffer, which the tools do as part of their work.
  std::printf(
      "verify 100 MB (ED, prehashed) from memory: ours %.3f s, minisign -Vm %.3f s, "
      "ratio %.2f\n",
      ours_verify_only, tool_verify, ours_verify_only / tool_verify);
  std::printf("  with reading the file: %.3f s, ratio %.2f\n", ours_verify,
              ours_verify / tool_verify);
  std::printf("verify 100 MB (Ed, legacy):    ours %.3f s, minisign -Vm %.3f s, ratio %.2f\n",
              ours_legacy, tool_legacy, ours_legacy / tool_legacy);
  // Dividing by 1 << 20 matches the sizes used above, where 1 MB is 1,048,576 bytes.
  std::printf("install %.0f MB package from memory: ours %.3f s, tar -xzf %.3f s, ratio %.2f\n",
              static_cast<double>(package_size) / (1 << 20), ours_extract_only, tool_extract,
              ours_extract_only / tool_extract);
  std::printf("  with reading the file: %.3f s, ratio %.2f\n", ours_extract,
              ours_extract / tool_extract);
  fs::remove_all(work);
  return 0;
}

// `kelvane-cli verify-package`: the updater's own package check, for release publishers:
// the signature, then the contents, unpacked into a temporary folder and removed again.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <utility>

#include "base/text.h"
#include "cli/commands.h"
#include "updates/package.h"

namespace kelvane::cli {
namespace {

constexpr std::string_view kUsage =
    "usage: kelvane-cli verify-package PACKAGE --signature FILE --pubkey FILE [--program PATH]";

// Opens the file at its end, so that tellg() gives the size, then goes back to the start and reads
// that many bytes in one go. An empty file succeeds with an empty text; a read that comes up short
// fails as a whole.
Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Fail("cannot read " + path);
  std::streamoff size = in.tellg();
  if (size < 0) return Fail("cannot read " + path);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) return Fail("cannot read " + path);
  return text;
}

// A refusal's reason is shown on one line, at most this long.
constexpr std::size_t kReasonChars = 1000;

// Returns the exit status for unusable arguments. Unreadable input files end here too, which keeps
// status 1 for a package that was read and then rejected.
int usage(const std::string& problem) {
  std::cerr << "kelvane-cli verify-package: " << problem << "\n" << kUsage << "\n";
  return 2;
}

}  // namespace

int run_verify_package(const Args& args) {
  std::optional<std::string> package_path;
  std::optional<std::string> signature_path;
  std::optional<std::string> pubkey_path;
  std::optional<std::string> program;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n"
                << "Exits 0 when the package would install, 1 when it would not, 2 on unusable "
                   "arguments.\nThe signature file holds the manifest's signature text and the "
                   "key file the updater key text (both base64).\nPATH is where the updater "
                   "starts the program inside the package's folder (default "
                << updates::kPrefixProgram << ").\n";
      return 0;
    }
    // Points at the variable of the option that `a` names. It stays null for a package path or an
    // unknown option, which the code after the inner loop tells apart.
    std::optional<std::string>* slot = nullptr;
    std::string value;
    bool has_value = false;
    for (const auto& [flag, target] :
         {std::pair<std::string, std::optional<std::string>*>{"--signature", &signature_path},
          {"--pubkey", &pubkey_path},
          {"--program", &program}}) {
      if (a == flag) {
        slot = target;
        if (i + 1 >= args.size()) return usage(flag + " needs a value");
        // Takes the next argument whatever it looks like, so "--signature --help" names a file
        // called "--help". Moving `i` on keeps the value from being read as an argument of its
        // own; `a` still refers to the option.
        value = args[++i];
        has_value = true;
      } else if (a.starts_with(flag + "=")) {
        slot = target;
        // Skips the name and the "=": for "--pubkey=k.pub" that is 9 characters, leaving "k.pub".
        // Nothing after the "=" gives an empty value that still counts as given, so "--program="
        // does not fall back to the default program.
        value = a.substr(flag.size() + 1);
        has_value = true;
      }
    }
    if (slot != nullptr && has_value) {
      // Both spellings fill the same slot, so "--pubkey a --pubkey=b" is refused too.
      if (slot->has_value()) return usage("option given twice: " + a);
      *slot = value;
    } else if (a.starts_with("-") && a != "-") {
      return usage("unknown option: " + a);
    } else {
      // A lone "-" also arrives here and is taken as a file name, not as standard input.
      if (package_path) return usage("more than one package given");
      package_path = a;
    }
  }
  // Checked only after the loop, since the package and the options may come in any order.
  if (!package_path) return usage("no package given");
  if (!signature_path) return usage("no --signature file given");
  if (!pubkey_path) return usage("no --pubkey file given");

  auto package = read_whole(*package_path);
  if (!package) return usage(package.error());
  auto signature = read_whole(*signature_path);
  if (!signature) return usage(signature.error());
  auto pubkey = read_whole(*pubkey_path);
  if (!pubkey) return usage(pubkey.error());

  // The base64 text of a signature or key file: surrounding white space (a final line
  // break) does not count.
  auto verified = updates::check_package(
      std::span(reinterpret_cast<const std::uint8_t*>(package->data()), package->size()),
      trim(*signature), trim(*pubkey), program.value_or(std::string(updates::kPrefixProgram)));
  if (!verified) {
    // The reason may quote names from the package: one line, shown as it reads.
    std::cerr << "kelvane-cli verify-package: rejected: "
              << display_text(verified.error(), kReasonChars) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kelvane::cli

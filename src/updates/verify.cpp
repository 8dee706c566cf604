// Checks a package against a minisign signature with libsodium's Ed25519 and BLAKE2b.
#include "updates/verify.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/text.h"

namespace kelvane::updates {
namespace {

// The trailing space belongs to the prefix: verify_package cuts exactly this length off before
// checking the comment's signature.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

// Initialises libsodium once, even when several threads arrive together, and remembers the
// outcome. sodium_init returns 1 when the library was already initialised, so any value from 0 up
// is success.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Strict, canonical, padded standard base64 (libsodium rejects non-zero padding bits and,
// without an end pointer, anything after the encoding).
std::optional<std::string> decode_base64(std::string_view text) {
  // Four characters hold at most three bytes, and the extra 3 leave slack: 56 characters get a
  // 45-byte buffer, which is cut to the decoded 42 afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines ending in LF or CRLF; a last line without a break counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Without a line break nl is npos, and substr then takes the whole rest. A final break adds no
    // empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// base64 -> UTF-8 text -> lines.
Result<std::vector<std::string>> decode_file(std::string_view base64, const char* what) {
  auto text = decode_base64(base64);
  if (!text) return Fail(std::string(what) + ": invalid base64");
  if (!is_utf8(*text)) return Fail(std::string(what) + ": not UTF-8 text");
  std::vector<std::string> lines;
  // Copied into strings because the views point into the local decoded text, which ends with this
  // function.
  for (auto l : split_lines(*text)) lines.emplace_back(l);
  return lines;
}

bool is_algorithm(const std::string& bytes) {
  return bytes.compare(0, 2, "Ed") == 0 || bytes.compare(0, 2, "ED") == 0;
}

}  // namespace

// Works from the outside in: decode both files, check the shape of each line, compare key ids,
// then verify the package signature and last the signature over the trusted comment. Success needs
// every step; the first failure returns its own message.
Result<void> verify_package(std::span<const std::uint8_t> package, std::string_view signature_text,
                            std::string_view pubkey_text) {
  if (!sodium_ready()) return Fail("cryptography library unavailable");

  auto key_lines = decode_file(pubkey_text, "public key");
  if (!key_lines) return Fail(key_lines.error());
  if (key_lines->size() < 2) return Fail("public key: missing key line");
  auto key = decode_base64((*key_lines)[1]);
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !is_algorithm(*key)) {
    return Fail("public key: malformed key line");
  }

  auto sig_lines = decode_file(signature_text, "signature");
  if (!sig_lines) return Fail(sig_lines.error());
  const auto& lines = *sig_lines;
  if (lines.size() < 4) return Fail("signature: expected four lines");
  auto sig = decode_base64(lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !is_algorithm(*sig)) {
    return Fail("signature: malformed signature line");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Fail("signature: missing trusted comment");
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return Fail("signature: malformed global signature line");
  }

  // The id tells which key was meant and gives a clearer message than a failed signature would. It
  // proves nothing by itself; the Ed25519 checks below do.
  if (std::memcmp(sig->data() + 2, key->data() + 2, kKeyIdBytes) != 0) {
    return Fail("signature was made with a different key");
  }

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);
  // The signature's algorithm bytes choose the mode: "ED" signs the 64-byte BLAKE2b digest of the
  // package, "Ed" the package bytes themselves. The key's own bytes play no part in the choice.
  bool prehashed = sig->compare(0, 2, "ED") == 0;
  int rc = 0;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest.data(), digest.size(), pk);
  } else {
    rc = crypto_sign_verify_detached(signature, package.data(), package.size(), pk);
  }
  if (rc != 0) return Fail("signature does not match the package");

  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix, which ties the comment to this one package signature. Changing a single character
  // of the comment makes the check fail.
  std::string global_message(sig->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  global_message += lines[2].substr(kTrustedPrefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), pk) != 0) {
    return Fail("trusted comment does not match its signature");
  }
  return Ok();
}

}  // namespace kelvane::updates

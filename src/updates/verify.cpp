// Checks a package against a minisign signature with libsodium's Ed25519 and BLAKE2b.
#include <array>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "updates/updates.h"

namespace kelvane::updates {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Strict, canonical, padded standard base64 (libsodium rejects non-zero padding bits and,
// without an end pointer, anything after the encoding).
std::optional<std::string> decode_base64(std::string_view text) {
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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Lines ending in LF or CRLF; a last line without a break counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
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
  using R = Result<std::vector<std::string>>;
  auto text = decode_base64(base64);
  if (!text) return R::fail(std::string(what) + ": invalid base64");
  if (!valid_utf8(*text)) return R::fail(std::string(what) + ": not UTF-8 text");
  std::vector<std::string> lines;
  for (auto l : split_lines(*text)) lines.emplace_back(l);
  return R::ok(std::move(lines));
}

bool is_algorithm(const std::string& bytes) {
  return bytes.compare(0, 2, "Ed") == 0 || bytes.compare(0, 2, "ED") == 0;
}

}  // namespace

Status verify_package(std::span<const std::uint8_t> package, std::string_view signature_text,
                      std::string_view pubkey_text) {
  if (!sodium_ready()) return Status::fail("cryptography library unavailable");

  auto key_lines = decode_file(pubkey_text, "public key");
  if (!key_lines) return Status::fail(key_lines.error);
  if (key_lines.value->size() < 2) return Status::fail("public key: missing key line");
  auto key = decode_base64((*key_lines.value)[1]);
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || !is_algorithm(*key)) {
    return Status::fail("public key: malformed key line");
  }

  auto sig_lines = decode_file(signature_text, "signature");
  if (!sig_lines) return Status::fail(sig_lines.error);
  const auto& lines = *sig_lines.value;
  if (lines.size() < 4) return Status::fail("signature: expected four lines");
  auto sig = decode_base64(lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !is_algorithm(*sig)) {
    return Status::fail("signature: malformed signature line");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Status::fail("signature: missing trusted comment");
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return Status::fail("signature: malformed global signature line");
  }

  if (std::memcmp(sig->data() + 2, key->data() + 2, kKeyIdBytes) != 0) {
    return Status::fail("signature was made with a different key");
  }

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);
  bool prehashed = sig->compare(0, 2, "ED") == 0;
  int rc = 0;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest.data(), digest.size(), pk);
  } else {
    rc = crypto_sign_verify_detached(signature, package.data(), package.size(), pk);
  }
  if (rc != 0) return Status::fail("signature does not match the package");

  std::string global_message(sig->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  global_message += lines[2].substr(kTrustedPrefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), pk) != 0) {
    return Status::fail("trusted comment does not match its signature");
  }
  return Status::success();
}

}  // namespace kelvane::updates

/*
 * Draws tokens, invite codes and public ids from libsodium's random generator, and hashes secrets
 * for storage. The hash takes no key or salt, so equal secrets give equal digests. It also depends
 * on case, so normalize_invite_code brings typed text to the upper case that new_invite_code
 * produces.
 */
#include "secrets.h"

#include <sodium.h>

#include <array>
#include <cctype>

namespace kelvane::board {

bool init_secrets() {
  return sodium_init() >= 0;
}

std::string new_token(std::string_view prefix) {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string encoded(
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length includes a terminating NUL: 32 bytes give 43 characters plus that NUL, cut
  // off here.
  encoded.resize(encoded.find('\0'));
  return std::string(prefix) + encoded;
}

std::string new_invite_code() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code(8, ' ');
  // Each of the 32 characters is equally likely, giving 5 bits apiece and 40 per code.
  for (char& c : code) c = kAlphabet[randombytes_uniform(kAlphabet.size())];
  return code;
}

std::string normalize_invite_code(std::string_view text) {
  if (text.size() != 8) return {};
  std::string code;
  for (const char c : text) {
    // A negative char passed to isalnum would be undefined behaviour.
    const auto u = static_cast<unsigned char>(c);
    if (u > 127 || std::isalnum(u) == 0) return {};
    code.push_back(static_cast<char>(std::toupper(u)));
  }
  return code;
}

namespace {
std::string to_hex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex also writes a NUL: 16 bytes need 33 places, and pop_back leaves 32 digits.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}
}  // namespace

std::string new_public_id() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return to_hex(bytes.data(), bytes.size());
}

std::string secret_digest(std::string_view secret) {
  std::array<unsigned char, 32> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr,
                     0);
  return to_hex(digest.data(), digest.size());
}

}  // namespace kelvane::board

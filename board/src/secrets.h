// Random secrets and their stored form. Tokens and invite codes are never stored: only a
// BLAKE2b digest of them is, so a copy of the data folder grants no access.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::board {

// Must be called once before any other function here; false when libsodium cannot start.
bool init_secrets();

// A bearer token: the prefix followed by 32 random bytes in URL-safe base64 (no padding).
std::string new_token(std::string_view prefix);

// An invite code: 8 characters from upper-case letters and digits (without 0, O, 1, I).
std::string new_invite_code();

// The canonical form of a typed invite code: upper case; empty when the text is not
// exactly 8 ASCII letters or digits.
std::string normalize_invite_code(std::string_view text);

// An opaque public id for a member: 16 random bytes in lower-case hex.
std::string new_public_id();

// The stored form of a token or code: its 32-byte BLAKE2b digest in lower-case hex.
std::string secret_digest(std::string_view secret);

}  // namespace kelvane::board

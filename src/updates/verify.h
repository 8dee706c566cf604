// The package check: a minisign signature made with the updater key.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace kelvane::updates {

// Checks a package against a signature text and a public-key text (both base64 of the
// minisign file). No side effects.
Result<void> verify_package(std::span<const std::uint8_t> package, std::string_view signature_text,
                            std::string_view pubkey_text);

}  // namespace kelvane::updates

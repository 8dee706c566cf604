// Reading the running application's status JSON (the status interface), shared by the
// subcommands that show it: `status` and the git hooks.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/lines.h"

namespace kelvane::cli {

using Json = nlohmann::json;

// The text under `key`, or empty when there is none or it is no text.
std::string text_of(const Json& value, const char* key);
// True only for a true boolean under `key`.
bool flag_of(const Json& value, const char* key);
// The teammate's clashing lines of an overlap with "conflict likely": its first "ranges"
// entry, when it reads as [first, past last].
std::optional<LineRange> clash_range(const Json& overlap);
// "lines 40–58", or "line 40" for one line.
std::string lines_words(const LineRange& range);

}  // namespace kelvane::cli

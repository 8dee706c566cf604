// What the build put into the program: the version (kVersion, from version_info.h) and
// the declarations file's text, both taken from kelvane.json.
#pragma once

#include <string_view>

#include "version_info.h"

namespace kelvane {

// The bytes of kelvane.json as they were when the program was built.
std::string_view declarations_text();

}  // namespace kelvane

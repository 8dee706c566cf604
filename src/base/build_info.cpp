/*
 * Views the embedded declarations bytes as text without copying them.
 */
#include "base/build_info.h"

#include "declarations_data.h"

namespace kelvane {

std::string_view declarations_text() {
  return {reinterpret_cast<const char*>(kelvane_declarations), kelvane_declarations_size};
}

}  // namespace kelvane

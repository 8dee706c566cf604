/*
 * Puts the status light into the words and JSON that leave the program.
 */
#include "app_state.h"

#include <nlohmann/json.hpp>

namespace kelvane {

std::string_view light_name(Light light) {
  switch (light) {
    case Light::green:
      return "green";
    case Light::yellow:
      return "yellow";
    case Light::red:
      return "red";
    case Light::offline:
      return "offline";
  }
  // Reached only by a value outside the enumeration; with no default case, a compiler can warn
  // about a light missing above.
  return "green";
}

nlohmann::ordered_json status_to_json(const StatusLight& status, std::string_view reason) {
  nlohmann::ordered_json out;
  out["count"] = status.count;
  out["light"] = light_name(status.light);
  if (status.signed_out) out["signed_out"] = true;
  if (status.removed) out["removed"] = true;
  // A reason passed with any other light is dropped.
  if (status.light == Light::offline && !reason.empty()) out["reason"] = std::string(reason);
  return out;
}

}  // namespace kelvane

/*
 * Turns a status and its reason into event text, using no other field of the view.
 */
#include "status_view.h"

#include <nlohmann/json.hpp>

namespace kelvane {

std::string status_event_payload(const StatusView& view) {
  return status_to_json(view.status, view.reason).dump();
}

}  // namespace kelvane

// The change feed of the PostgreSQL store: one connection of its own that LISTENs on the
// channel the store NOTIFYs on in each transaction that changes a project's radar, so that
// a change on one server wakes the held radar requests of every other.
#pragma once

#include <memory>
#include <string>

#include "storage.h"

namespace kelvane::board {

// The channel, and a notification's payload: the project's id, a space, and the id of the
// store that made the change (whose own changes its feed leaves out, as its server has
// already woken its requests).
inline constexpr const char* kChangeChannel = "kelvane_radar";
std::string change_payload(std::int64_t project_id, const std::string& store_id);

// Listens on `conninfo` until destroyed, telling `handlers` of changes by stores other than
// `store_id`. A lost connection is made again every second until it is back; meanwhile the
// feed says it is not listening.
std::unique_ptr<ChangeFeed> start_pg_feed(std::string conninfo, std::string store_id,
                                          ChangeHandlers handlers);

}  // namespace kelvane::board

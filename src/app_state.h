// The state the main loop and the background tasks share: the settings record and the
// status light, and the light's names where it leaves the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "settings.h"

namespace kelvane {

// Red: someone else changed a file the user changed. Yellow: others are active
// elsewhere. Green: nobody else is. Offline: the board server cannot be reached.
enum class Light { green, yellow, red, offline };

// "green", "yellow", "red" or "offline": the light's name in the pages, the tray and the
// status event.
std::string_view light_name(Light light);

// A light and its count (overlapping files when red, active teammates when yellow).
// `signed_out`: the board refused the token (the light is then offline); the settings page
// reacts to it. `removed` (with `signed_out`): it refused it because the project's owner
// removed the user from the project.
struct StatusLight {
  Light light = Light::green;
  std::uint32_t count = 0;
  bool signed_out = false;
  bool removed = false;

  bool operator==(const StatusLight&) const = default;
};

// The status as the pages see it (the "status" event and the current_status result):
// {"count":N,"light":"..."}, with "signed_out":true added when the board refused the token,
// "removed":true when it refused it because the user was removed from the project,
// and "reason":"..." when the light is grey and a reason is given (what the tray's tooltip
// says, without the product's name).
nlohmann::ordered_json status_to_json(const StatusLight& status, std::string_view reason = {});

// Shared by the main thread and the background tasks. The settings' lock and the status
// lock are independent: never hold both at once, and never hold either across a network
// request, a git run or a wait for the user (the settings' lock is held across a
// settings-file write).
struct AppState {
  // `settings_file`: where the settings are saved; `config`: the record until it is loaded.
  explicit AppState(std::filesystem::path settings_file, Config config = {})
      : settings(std::move(settings_file), std::move(config)) {}

  Settings settings;
  std::mutex status_mutex;
  StatusLight status;
  std::string status_reason;  // why the light is grey; empty for the other lights

  StatusLight copy_status() {
    std::lock_guard lock(status_mutex);
    return status;
  }
  // The status and the reason for a grey light, read together.
  std::pair<StatusLight, std::string> copy_status_and_reason() {
    std::lock_guard lock(status_mutex);
    return {status, status_reason};
  }
  void set_status(StatusLight s, std::string reason = {}) {
    std::lock_guard lock(status_mutex);
    status = s;
    status_reason = s.light == Light::offline ? std::move(reason) : std::string();
  }
};

}  // namespace kelvane

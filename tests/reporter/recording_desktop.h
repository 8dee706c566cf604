// A stand-in for the desktop shell that records every call in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop.h"
#include "reporter/tray_images.h"

namespace kelvane::testing {

class RecordingDesktop : public Desktop {
 public:
  bool tray_present = true;       // whether the tray icon "main" exists
  bool tray_calls_fail = false;   // setters report failure
  bool tray_calls_throw = false;  // setters throw
  bool emit_fails = false;

  // "exists main", "image main grey", "title main  3", "tooltip main ...", "event status {...}"
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Only the event payloads, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.rfind("event status ", 0) == 0) out.push_back(c.substr(13));
    }
    return out;
  }
  std::string last_call_starting(const std::string& prefix) const {
    auto all = calls();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
    }
    return "<none>";
  }

  bool tray_exists(std::string_view id) override {
    record("exists " + std::string(id));
    return tray_present && id == "main";
  }
  bool set_tray_image(std::string_view id, std::span<const std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height) override {
    std::string name = "unknown";
    if (width == 44 && height == 44 && rgba.size() == kTrayImageBytes) {
      if (rgba.data() == tray_image_green().data()) name = "green";
      if (rgba.data() == tray_image_yellow().data()) name = "yellow";
      if (rgba.data() == tray_image_red().data()) name = "red";
      if (rgba.data() == tray_image_grey().data()) name = "grey";
    }
    return setter("image " + std::string(id) + " " + name);
  }
  bool set_tray_title(std::string_view id, std::string_view title) override {
    return setter("title " + std::string(id) + " " + std::string(title));
  }
  bool set_tray_tooltip(std::string_view id, std::string_view tooltip) override {
    return setter("tooltip " + std::string(id) + " " + std::string(tooltip));
  }
  // Badges, details and notifications, kept apart from the calls above:
  // "badge main 2", "details main <body>|<line>|<line>", "notify <text>".
  std::vector<std::string> extras() const {
    std::lock_guard lock(mu_);
    return extras_;
  }
  bool set_tray_badge(std::string_view id, std::uint32_t count) override {
    return extra("badge " + std::string(id) + " " + std::to_string(count));
  }
  bool set_tray_details(std::string_view id, std::string_view body,
                        const std::vector<std::string>& menu_lines) override {
    std::string call = "details " + std::string(id) + " " + std::string(body);
    for (const auto& line : menu_lines) call += "|" + line;
    return extra(std::move(call));
  }
  bool notify(std::string_view text) override { return extra("notify " + std::string(text)); }

  bool emit_event(std::string_view event, std::string_view json_payload) override {
    record("event " + std::string(event) + " " + std::string(json_payload));
    return !emit_fails;
  }
  bool run_on_main(const std::function<void()>& work) override {
    record("run_on_main");
    work();
    return true;
  }
  [[noreturn]] void restart(const std::string&, const std::vector<std::string>&) override {
    std::abort();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  bool setter(std::string call) {
    record(std::move(call));
    if (tray_calls_throw) throw std::runtime_error("tray went away");
    return !tray_calls_fail;
  }

  bool extra(std::string call) {
    std::lock_guard lock(mu_);
    extras_.push_back(std::move(call));
    return true;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> extras_;
};

}  // namespace kelvane::testing

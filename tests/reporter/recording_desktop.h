// A stand-in for the desktop shell that records every status it is shown, and what the
// shell makes of it, in order.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop.h"
#include "reporter/tray_images.h"

namespace kelvane::testing {

class RecordingDesktop : public Desktop {
 public:
  bool tray_present = true;  // whether the shell has a tray icon
  bool show_fails = false;   // show_status reports failure (after recording the view)
  bool show_throws = false;  // show_status throws (after recording the view)
  // Called with each view as it is handed over, before it is recorded.
  std::function<void(const StatusView&)> on_show;

  // Every status handed over, in order.
  std::vector<StatusView> views() const {
    std::lock_guard lock(mu_);
    return views_;
  }
  // Each status as the shell shows it: on the tray (only when there is one) "image red",
  // "title  3", "tooltip ...", then to the pages "event status {...}"; and "run_on_main".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Only the status events' payloads, in order.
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
  // The tray's badges and details, and notifications, kept apart from the calls above:
  // "badge 2", "details <body>|<line>|<line>", "notify <text>".
  std::vector<std::string> extras() const {
    std::lock_guard lock(mu_);
    return extras_;
  }

  bool show_status(const StatusView& view) override {
    if (on_show) on_show(view);
    {
      std::lock_guard lock(mu_);
      views_.push_back(view);
      if (tray_present) {
        calls_.push_back("image " + image_name(view));
        calls_.push_back("title " + view.title);
        calls_.push_back("tooltip " + view.tooltip);
        extras_.push_back("badge " + std::to_string(view.badge));
        std::string details = "details " + view.tooltip_body;
        for (const auto& line : view.menu_lines) details += "|" + line;
        extras_.push_back(std::move(details));
      }
      calls_.push_back("event status " + status_event_payload(view));
    }
    if (show_throws) throw std::runtime_error("the shell went away");
    return !show_fails;
  }
  bool notify(std::string_view text) override {
    std::lock_guard lock(mu_);
    extras_.push_back("notify " + std::string(text));
    return true;
  }
  bool run_on_main(const std::function<void()>& work) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("run_on_main");
    }
    work();
    return true;
  }
  [[noreturn]] void restart(const std::string&, const std::vector<std::string>&) override {
    std::abort();
  }

 private:
  // Which of the four tray images the view carries, "unknown" for any other pixels.
  static std::string image_name(const StatusView& view) {
    if (view.tray_image_width != kTrayImageSize || view.tray_image_height != kTrayImageSize ||
        view.tray_image.size() != kTrayImageBytes) {
      return "unknown";
    }
    if (view.tray_image.data() == tray_image_green().data()) return "green";
    if (view.tray_image.data() == tray_image_yellow().data()) return "yellow";
    if (view.tray_image.data() == tray_image_red().data()) return "red";
    if (view.tray_image.data() == tray_image_grey().data()) return "grey";
    return "unknown";
  }

  mutable std::mutex mu_;
  std::vector<StatusView> views_;
  std::vector<std::string> calls_;
  std::vector<std::string> extras_;
};

}  // namespace kelvane::testing

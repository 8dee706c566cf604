// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications), sent asynchronously so that the main loop never waits.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace kelvane {

inline constexpr const char* kNotifyAppName = "kelvane";
inline constexpr const char* kNotifyAppIcon = "com.tallowmere.kelvane";

class Notifier {
 public:
  // `bus`: the connection to send on (a reference is taken); null means the session bus,
  // connected to when the first notification is shown.
  explicit Notifier(GDBusConnection* bus = nullptr);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows `text` (plain text) in place of this notifier's previous notification, under
  // the application's name. Returns at once. While an earlier request is still unanswered, only the
  // latest text is kept and sent once the answer (and with it the id to replace) is in.
  // A missing or failing notification server is ignored. Call on the thread that runs
  // the main loop; the answers are handled there.
  void show(std::string text);

  // From now on notifications carry this picture ("image-data": a GVariant of type
  // (iiibiiay)) instead of naming the icon theme's application icon, for a copy of the
  // application that is not installed. Takes ownership of a floating reference.
  void set_image(GVariant* image_data);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvane

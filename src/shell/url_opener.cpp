/*
 * Hands an address to the desktop's handler for its scheme, or to xdg-open when there is no usable
 * handler, and returns without waiting for the program to end. A launch error comes back at once
 * as a Fail. Once a process id is known, a heap-allocated Started carries the callback into a GLib
 * child watch, and the exit status decides later whether the callback runs. That second stage
 * needs a running main loop.
 */
#include "shell/url_opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <utility>

namespace kelvane {
namespace {

// A started program, watched until it ends (and reaped then).
struct Started {
  std::string name;  // as the user knows it
  bool is_xdg_open = false;
  gint64 grace_ends = 0;  // monotonic microseconds
  BrowserFailed on_failed;
};

std::string describe_end(const Started& started, int status) {
  if (started.is_xdg_open) return "no web browser found (xdg-open failed)";
  if (WIFEXITED(status))
    return started.name + " did not start (it exited with status " +
           std::to_string(WEXITSTATUS(status)) + ")";
  return started.name + " did not start (it was ended by signal " +
         std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + ")";
}

// Takes back ownership of the Started that watch released, so it is freed on each return path,
// reported or not.
void on_child_end(GPid pid, gint status, gpointer data) {
  std::unique_ptr<Started> started(static_cast<Started*>(data));
  g_spawn_close_pid(pid);
  const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // With a grace of 3000 ms, a nonzero exit after 2 s is reported, while the same exit after 5 s
  // is ignored.
  if (!failed || g_get_monotonic_time() > started->grace_ends) return;
  if (started->on_failed) started->on_failed(describe_end(*started, status));
}

void watch(GPid pid, std::string name, bool is_xdg_open, BrowserFailed on_failed) {
  // Widened to 64 bits before multiplying, as the monotonic clock counts microseconds: 3000 ms
  // becomes 3000000.
  auto* started =
      new Started{std::move(name), is_xdg_open,
                  g_get_monotonic_time() + gint64{kBrowserGraceMs} * 1000, std::move(on_failed)};
  g_child_watch_add(pid, &on_child_end, started);
}

void on_launched(GDesktopAppInfo*, GPid pid, gpointer data) {
  *static_cast<GPid*>(data) = pid;
}

// A library's message without the address (a view link carries a token).
std::string without(std::string text, const std::string& url) {
  // An empty url would be found at position 0 every time, so without the check the loop would
  // never end.
  for (auto at = text.find(url); !url.empty() && at != std::string::npos; at = text.find(url))
    text.replace(at, url.size(), "the address");
  return text;
}

}  // namespace

Result<void> open_in_browser(const std::string& url, BrowserFailed on_failed) {
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower case
  GAppInfo* handler = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  if (handler != nullptr && G_IS_DESKTOP_APP_INFO(handler)) {
    std::string name = g_app_info_get_display_name(handler);
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    // Stays 0 unless on_launched stores a process id here during the launch call.
    GPid pid = 0;
    GError* error = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(handler), &uris, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        &on_launched, &pid, &error);
    g_object_unref(handler);
    if (!launched) {
      std::string why = "could not start " + name + " (" +
                        without(error ? error->message : "unknown error", url) + ")";
      if (error) g_error_free(error);
      return Fail(why);
    }
    // A handler started over D-Bus has no process of ours to watch.
    if (pid > 0) watch(pid, std::move(name), false, std::move(on_failed));
    return Ok();
  }
  // A handler of another GAppInfo type is not launched here, but its reference must still be
  // released.
  if (handler != nullptr) g_object_unref(handler);

  char* xdg_open = g_find_program_in_path("xdg-open");
  if (xdg_open == nullptr) return Fail("no web browser found (no xdg-open)");
  char* argv[] = {xdg_open, const_cast<char*>(url.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the child itself and the watch could not
  // learn its exit status.
  const gboolean spawned = g_spawn_async(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                               G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error);
  // Freed only after the spawn call, because argv points at this string.
  g_free(xdg_open);
  if (!spawned) {
    std::string why = "no web browser found (xdg-open could not be started: " +
                      without(error ? error->message : "unknown error", url) + ")";
    if (error) g_error_free(error);
    return Fail(why);
  }
  watch(pid, "xdg-open", true, std::move(on_failed));
  return Ok();
}

}  // namespace kelvane

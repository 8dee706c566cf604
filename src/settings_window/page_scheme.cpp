// The application's page scheme: the pages embedded as a resource bundle and served on
// kelvane://app to the settings window.
#include <gio/gio.h>

#include <string>
#include <string_view>

#include "settings_window/settings_window.h"
#include "shell_pages.h"

namespace kelvane {

namespace {

// Serves page files from memory. A request reaches on_scheme_request, which checks the origin and
// asks lookup_page for the bytes and the type; that in turn reads the bundle, which pages_resource
// opens on first use. A wrong origin and a missing file end in the same not-found error.
constexpr const char* kPagesPrefix = "/com/tallowmere/kelvane/pages";

GResource* pages_resource() {
  static GResource* resource = [] {
    // The bundle is wrapped without copying, which works because the array is part of the program.
    // If it cannot be read the result is null, and lookup_page then finds no page.
    GBytes* bytes = g_bytes_new_static(kelvane_pages_gresource, kelvane_pages_gresource_size);
    GResource* r = g_resource_new_from_data(bytes, nullptr);
    g_bytes_unref(bytes);
    return r;
  }();
  return resource;
}

}  // namespace

bool same_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kOrigin) + "/";
  return u.rfind(prefix, 0) == 0;
}

bool lookup_page(std::string_view path, std::string& bytes, std::string& mime_type) {
  GResource* resource = pages_resource();
  if (!resource || path.empty() || path.front() != '/' || path.find("..") != std::string::npos)
    return false;
  std::string name = std::string(kPagesPrefix) + std::string(path);
  GBytes* data =
      g_resource_lookup_data(resource, name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!data) return false;
  gsize size = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(data, &size));
  bytes.assign(p ? p : "", size);
  g_bytes_unref(data);
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html"))
    mime_type = "text/html";
  else if (ends(".js"))
    mime_type = "text/javascript";  // module scripts are refused under any other type
  else if (ends(".css"))
    mime_type = "text/css";
  else if (ends(".svg"))
    mime_type = "image/svg+xml";
  else if (ends(".png"))
    mime_type = "image/png";
  else
    mime_type = "application/octet-stream";
  return true;
}

void SettingsWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string bytes;
  std::string mime;
  if (!same_origin(uri) || !lookup_page(webkit_uri_scheme_request_get_path(request), bytes, mime)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  gsize size = bytes.size();
  // WebKit reads the stream after this function has returned and the local string is gone, so the
  // stream gets a copy that it frees itself.
  gpointer copy = g_memdup2(bytes.data(), size);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(copy, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime.c_str());
  g_object_unref(stream);
}

}  // namespace kelvane

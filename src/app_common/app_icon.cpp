/*
 * Gives the process its icon from the desktop's icon theme, or from PNG data compiled into the
 * program when the theme lacks it. Both public functions ask the theme first and fall back to the
 * same PNG decoder. Pictures are reference counted throughout: the decoder hands its caller one
 * reference, which the caller drops once GTK or the GVariant has what it needs.
 */
#include "app_common/app_icon.h"

#include <gtk/gtk.h>

#include <cstddef>
#include <utility>

#include "app_icon_128.h"
#include "app_icon_32.h"
#include "app_icon_64.h"

namespace kelvane {
namespace {

// Returns a new reference that the caller must release, or null when the data can't be decoded.
GdkPixbuf* pixbuf_from_png(const unsigned char* data, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, data, size, nullptr) != FALSE;
  // Closed even after a failed write, because a loader must be closed before its last reference
  // goes. Closing also reports a truncated picture.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns, so without this reference the picture would go with the
  // loader below.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void set_default_window_icon(const std::string& identifier) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme != nullptr && gtk_icon_theme_has_icon(theme, identifier.c_str())) {
    gtk_window_set_default_icon_name(identifier.c_str());
    return;
  }
  // Several sizes are offered so that GTK can pick the nearest one instead of scaling a single
  // picture. One that fails to decode is left out.
  const std::pair<const unsigned char*, std::size_t> pngs[] = {
      {kelvane_app_icon_32, kelvane_app_icon_32_size},
      {kelvane_app_icon_64, kelvane_app_icon_64_size},
      {kelvane_app_icon_128, kelvane_app_icon_128_size}};
  GList* icons = nullptr;
  for (const auto& [data, size] : pngs) {
    if (GdkPixbuf* pixbuf = pixbuf_from_png(data, size)) icons = g_list_append(icons, pixbuf);
  }
  if (icons != nullptr) gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the icons, so the list and ours are released here.
  g_list_free_full(icons, g_object_unref);
}

GVariant* notification_image_unless_installed(const std::string& identifier) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme != nullptr && gtk_icon_theme_has_icon(theme, identifier.c_str())) return nullptr;
  GdkPixbuf* pixbuf = pixbuf_from_png(kelvane_app_icon_64, kelvane_app_icon_64_size);
  if (pixbuf == nullptr) return nullptr;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  // Rows may be padded, so the size is worked out from the stride: an RGB picture 10 wide and 2
  // high with a stride of 32 takes 32 + 30 = 62 bytes, not 64.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // The last row may be shorter than the stride.
  const gsize bytes = static_cast<gsize>(stride) * static_cast<gsize>(height - 1) +
                      static_cast<gsize>(width) * static_cast<gsize>(channels) *
                          static_cast<gsize>(gdk_pixbuf_get_bits_per_sample(pixbuf)) / 8;
  // The array is a copy of the pixels, which is why the pixbuf can be released before the image is
  // returned.
  GVariant* pixels =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(pixbuf), bytes, 1);
  GVariant* image =
      g_variant_new("(iiibii@ay)", width, height, stride, gdk_pixbuf_get_has_alpha(pixbuf),
                    gdk_pixbuf_get_bits_per_sample(pixbuf), channels, pixels);
  g_object_unref(pixbuf);
  return image;
}

}  // namespace kelvane

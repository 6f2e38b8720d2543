// The tray icon (see install_tray in gtk_shell.h for what the indicator
// library cannot do).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/gtk_shell.h"

namespace quarvell::platform {

namespace {

// The icon as "<icon_name>.png" in `dir`, where the indicator looks for it.
Result<void> write_icon(const RgbaImage& icon, const std::filesystem::path& dir, const std::string& icon_name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(file_error(ec));
  const std::filesystem::path png = dir / (icon_name + ".png");
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() < static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return std::unexpected(internal_error("tray icon: no icon pixels"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
  // A size the library refuses (too large to address) gives no image.
  if (pixbuf == nullptr) return std::unexpected(internal_error("tray icon: the image cannot be made"));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 64, 64, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  GError* error = nullptr;
  const bool saved = scaled != nullptr && gdk_pixbuf_save(scaled, png.c_str(), "png", &error, nullptr);
  if (scaled != nullptr) g_object_unref(scaled);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "cannot write the icon";
    g_clear_error(&error);
    return std::unexpected(internal_error("tray icon: " + text));
  }
  return {};
}

struct TrayState {
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

// Lives as long as the process: the tray is never torn down.
TrayState* g_tray = nullptr;

struct ItemData {
  TrayState* tray;
  std::string id;
};

}  // namespace

Result<void> install_tray(TrayOptions options) {
  auto state = std::make_unique<TrayState>();
  state->options = std::move(options);
  const std::string icon_name = state->options.id + "-tray";
  // No folder: no icon file, the indicator looks the name up in the theme.
  if (!state->options.icon_dir.empty()) {
    if (Result<void> written = write_icon(state->options.icon, state->options.icon_dir, icon_name); !written) {
      return written;
    }
  }

  if (!state->options.icon_dir.empty()) {
    // Without a status-notifier host on the session bus the indicator falls
    // back to a GtkStatusIcon and, before adding the folder to the default
    // icon theme, looks for it in the theme's search path with a scan that
    // only stops at a match: when the folder is missing it reads on past the
    // end of the path array until it meets non-zero memory, which under the
    // address sanitizer runs off the mapped heap and ends the program. With
    // the folder already there the scan stops at it. The exact same string
    // is compared (outside a snap sandbox, where the library rewrites it),
    // so it must be the one handed to the indicator below.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), state->options.icon_dir.c_str());
  }

  state->menu = gtk_menu_new();
  for (const TrayItem& item : state->options.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    if (entry == nullptr) return std::unexpected(internal_error("tray menu item " + item.id));
    auto* data = new ItemData{state.get(), item.id};
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          auto* d = static_cast<ItemData*>(p);
          if (d->tray->options.on_item) d->tray->options.on_item(d->id);
        }),
        data, [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu), entry);
  }
  gtk_widget_show_all(state->menu);

  state->indicator =
      state->options.icon_dir.empty()
          ? app_indicator_new(state->options.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(state->options.id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, state->options.icon_dir.c_str());
  if (state->indicator == nullptr) return std::unexpected(internal_error("tray icon could not be created"));
  app_indicator_set_title(state->indicator, state->options.title.c_str());
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  // A middle click on the icon; the library delivers no left click.
  GList* children = gtk_container_get_children(GTK_CONTAINER(state->menu));
  if (children != nullptr) app_indicator_set_secondary_activate_target(state->indicator, GTK_WIDGET(children->data));
  g_list_free(children);
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_tray = state.release();
  return {};
}

}  // namespace quarvell::platform

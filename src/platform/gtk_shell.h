// The product's shell on Linux: a GTK 3 window "main" holding a WebKitGTK
// web view that shows the embedded front end from app://localhost/.
//
// - The page's calls arrive through a script message channel with replies;
//   every reply and every event is handed to WebKit on the GTK main thread,
//   whatever thread answered. Events wait in a bounded queue and go to the
//   page as one script, the next only once the page has run the last, so a
//   page that is busy drawing costs dropped events, not the web process's
//   memory (event_queue.h).
// - Navigation that would leave app://localhost is refused, so a dropped file
//   or a stray link cannot replace the page.
// - The bridge script is injected into the top frame of our own origin only.
// - The window and the web view are painted in the page's first background
//   colour from the start, so no light default shows before the page paints.
// - GTK draws a <select>'s open list and the date picker itself, in GTK's
//   theme: its dark variant is asked for while the stored theme is dark, and
//   the desktop's own preference stands for "system".
// - A test hook (`smoke_test_dir`, set only by the program's test flag) makes
//   the window check itself once the page has loaded: it runs the test's
//   script `check.js` of that folder in the page (the body of an async
//   function whose result is the report), writes the report to smoke.json and
//   a window.png snapshot there, and ends the event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/page_assets.h"
#include "platform/shell.h"

namespace quarvell::platform {

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> pixels;  // rows of RGBA, width * 4 bytes each
};

// An opaque colour, 0-255 per channel.
struct RgbColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// The page starts dark (its root element carries the class "dark"), so the
// window starts in the dark theme's base colour.
inline constexpr RgbColour kFirstPaintBackground{5, 8, 16};

struct GtkShellOptions {
  WindowSettings window;
  RgbColour background = kFirstPaintBackground;
  std::string csp;
  AssetLookup assets;
  std::string start_url = "app://localhost/";
  RgbaImage icon;
  std::string theme;  // the stored theme the native pop-ups start in (Shell::follow_theme)
  std::optional<std::filesystem::path> smoke_test_dir;
};

// Initialises GTK (fails without a display) and builds the window.
Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

// The tray icon with its menu (libayatana-appindicator3). That library has
// no left-click event, no tooltip and no in-memory icon: panels open the
// menu on any click, the title stands in for the tooltip, the icon is
// written to a PNG file first, and a middle click ("secondary activate")
// acts as the first menu item.
struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayOptions {
  std::string id;
  std::string title;  // shown where panels show a tooltip
  RgbaImage icon;
  std::filesystem::path icon_dir;  // where the icon's PNG is written; empty: none is
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_item;
};

// Needs GTK initialised (after make_gtk_shell); call on the main thread.
Result<void> install_tray(TrayOptions options);

}  // namespace quarvell::platform

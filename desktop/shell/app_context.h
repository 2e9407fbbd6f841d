#pragma once
// The application's built-in description: identity, the one window, the
// default icon, the page's files and the updater's settings. Fixed at build
// time; nothing is read from disk or the environment.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/shell/assets.h"

namespace talvir::desktop::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;  // 0: none
  double max_width = 0, max_height = 0;
  bool center = false;
  bool maximizable = true;
  bool resizable = true;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool content_protected = false;
  // Keep the window inside the monitor's work area less this margin
  // (physical pixels), when set.
  bool prevent_overflow = false;
  uint32_t overflow_margin_width = 0, overflow_margin_height = 0;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string authors;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icon_files;
  std::string updater_plugin_json;  // {"pubkey": ..., "windows": {"installMode": "passive"}}
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Icon default_icon;
  std::unique_ptr<PageAssets> assets;

  const WindowConfig* window(std::string_view label) const;
};

inline constexpr std::string_view kAppIdentifier = "app.talvir.desktop";
inline constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

AppContext generate_app_context(PageAssets assets);

// Builds the context on a thread with an 8 MiB stack and waits for it.
// Fails with "unable to create thread with 8MiB stack".
Result<AppContext, std::string> build_app_context_on_large_stack(PageAssets assets);

// The 32 x 32 window icon: a near-black rounded square with a white "T".
Icon default_window_icon();

}  // namespace talvir::desktop::shell

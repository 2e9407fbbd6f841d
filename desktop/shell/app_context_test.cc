/*
 * Pins down the built-in description of the application: its window, its icon and its updater
 * settings. The window test gets the context through the large-stack path and the updater test
 * calls generate_app_context directly, so both ways of obtaining it are exercised. Empty
 * PageAssets are enough because no check here looks at the page's files.
 */
#include "desktop/shell/app_context.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace talvir::desktop::shell {
namespace app_context_test {

TEST(AppContext, WindowMainIsFixedWidthAndCentred) {
  auto ctx = build_app_context_on_large_stack(PageAssets());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->config.product_name, "TALVIR");
  EXPECT_EQ(ctx->config.version, "0.3.28");
  EXPECT_EQ(ctx->config.identifier.size(), 18u);
  ASSERT_EQ(ctx->config.windows.size(), 1u);
  const WindowConfig* w = ctx->window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "TALVIR");
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(420.0, 760.0));
  // Equal minimum and maximum widths of 420 fix the width, while the height may range from 380 to
  // 760.
  EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(420.0, 380.0));
  EXPECT_EQ(std::make_pair(w->max_width, w->max_height), std::make_pair(420.0, 760.0));
  EXPECT_TRUE(w->center);
  EXPECT_FALSE(w->maximizable);
  EXPECT_TRUE(w->prevent_overflow);
  EXPECT_EQ(w->overflow_margin_height, 8u);
  EXPECT_TRUE(w->drag_drop_enabled);
  EXPECT_FALSE(w->zoom_hotkeys_enabled);
  EXPECT_EQ(ctx->package.package_name, "talvir-desktop");
  // Must agree with the last part of the version string 0.3.28, which is a separate field.
  EXPECT_EQ(ctx->package.version.patch, 28u);
}

TEST(AppContext, DefaultIconIsRawRgba) {
  Icon icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows are 32 pixels of 4 bytes, so px(2, 16) starts at (16 * 32 + 2) * 4 = 2056; the size
  // assertion above keeps these reads in range.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);      // rounded corner: transparent
  EXPECT_EQ(px(2, 16)[0], 0x11);  // near-black field
  EXPECT_EQ(px(2, 16)[3], 0xff);
  EXPECT_EQ(px(15, 20)[0], 0xff);  // the letter's stem
}

}  // namespace app_context_test
}  // namespace talvir::desktop::shell

namespace talvir::desktop::shell {
namespace app_context_test {

TEST(AppContext, UpdaterSettingsCarryTheSigningKeyAndNothingElse) {
  AppContext ctx = generate_app_context(PageAssets());
  auto v = parse_json(ctx.config.updater_plugin_json);
  ASSERT_TRUE(v.ok());
  // The three members are the ones named below, so a setting added to the JSON fails here.
  ASSERT_EQ(v->object_size(), 3u);
  const JsonValue* require = v->find("requireSignedVersion");
  ASSERT_TRUE(require && require->is_bool());
  EXPECT_TRUE(require->as_bool());
  const JsonValue* key = v->find("pubkey");
  ASSERT_TRUE(key && key->is_string());
  EXPECT_EQ(key->as_string().size(), 152u);
  EXPECT_EQ(key->as_string().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(write_json(*v->find("windows")), R"({"installMode":"passive"})");
}

}  // namespace app_context_test
}  // namespace talvir::desktop::shell

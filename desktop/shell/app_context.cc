/*
 * Builds the context the shell starts from: window settings, package data, a drawn icon and the
 * page assets. The assets travel by move into a job on the caller's stack, then through a thread
 * with a chosen stack size into the finished context, which is moved back out after the join. A
 * thread that cannot be started is reported as an error, while an exception during building ends
 * the process with code 101.
 */
#include "desktop/shell/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace talvir::desktop::shell {

// The first matching label wins, and no match gives null. The pointer refers into
// `config.windows`, so adding or removing windows can leave it dangling.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const WindowConfig& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

Icon default_window_icon() {
  // The zero fill matters: pixels skipped below keep alpha 0 and stay transparent.
  Icon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  const int radius = 6;
  auto inside_rounded = [&](int x, int y) {
    // Clamps the point to the inner square 6..25 and measures the distance to it, so only corners
    // are cut. Pixel (0,0) clamps to (6,6), giving 72 > 36, outside; (0,16) clamps to (6,16),
    // giving 36, inside.
    int cx = x < radius ? radius : (x > 31 - radius ? 31 - radius : x);
    int cy = y < radius ? radius : (y > 31 - radius ? 31 - radius : y);
    int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
  };
  auto in_letter = [](int x, int y) {
    bool bar = y >= 8 && y <= 11 && x >= 8 && x <= 23;
    bool stem = x >= 14 && x <= 17 && y >= 8 && y <= 24;
    return bar || stem;
  };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      if (!inside_rounded(x, y)) continue;
      uint8_t v = in_letter(x, y) ? 0xff : 0x11;
      p[0] = p[1] = p[2] = v;
      p[3] = 0xff;
    }
  }
  return icon;
}

AppContext generate_app_context(PageAssets assets) {
  AppContext ctx;
  ctx.config.product_name = "TALVIR";
  ctx.config.version = TALVIR_VERSION_TEXT;  // the tree's version unless a test build sets another
  ctx.config.identifier = std::string(kAppIdentifier);
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "TALVIR";
  w.width = 420.0;
  w.height = 760.0;
  // Equal minimum and maximum fix the width at 420; the height may only shrink from 760, down to
  // 380.
  w.min_width = 420;
  w.min_height = 380;
  w.max_width = 420;
  w.max_height = 760;
  w.center = true;
  w.maximizable = false;
  w.prevent_overflow = true;
  w.overflow_margin_width = 0;
  w.overflow_margin_height = 8;
  ctx.config.windows.push_back(w);
  ctx.config.dev_url = "http://localhost:1420/";
  ctx.config.frontend_dist = "../dist";
  ctx.config.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
  // The release signing key is a build setting (TALVIR_UPDATER_PUBKEY).
  // The feed itself is unsigned, so the signature must name the version it
  // was made for: otherwise an old signed release could be served again.
  ctx.config.updater_plugin_json = std::string(R"({"pubkey":")") + TALVIR_UPDATER_PUBKEY +
                                   R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})";
  ctx.package = PackageInfo{"TALVIR", SemVer{TALVIR_VERSION_MAJOR, TALVIR_VERSION_MINOR, TALVIR_VERSION_PATCH}, "", "",
                            "talvir-desktop"};
  ctx.default_icon = default_window_icon();
  ctx.assets = std::make_unique<PageAssets>(std::move(assets));
  return ctx;
}

namespace {
struct ContextJob {
  PageAssets assets;
  std::optional<AppContext> out;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    // Nothing may be thrown out of a thread's start routine, so failures are caught here.
    job->out.emplace(generate_app_context(std::move(job->assets)));
  } catch (...) {
    std::fputs("building the generated application context failed\n", stderr);
    std::exit(101);
  }
  return nullptr;
}
}  // namespace

Result<AppContext, std::string> build_app_context_on_large_stack(PageAssets assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(std::string("unable to create thread with 8MiB stack"));
  // `job` lives in this frame, so the join must come before reading `out` or returning.
  pthread_join(tid, nullptr);
  if (!job.out) {
    std::fputs("building the generated application context failed\n", stderr);
    std::exit(101);
  }
  return std::move(*job.out);
}

}  // namespace talvir::desktop::shell

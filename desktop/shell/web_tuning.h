#pragma once
/* The web view's settings for the one local page: it draws plain 2D, plays no
 * media and keeps nothing in web storage, so the engine need not set up a GPU
 * compositor, WebGL, a page cache, media, audio, WebRTC or storage for it.
 * C, so that the bare window the client is measured against (bench/) applies
 * the very same settings. */
#include <webkit2/webkit2.h>

static inline void talvir_web_settings_tune(WebKitSettings* settings) {
  g_object_set(settings, "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-webgl",
               FALSE, "enable-page-cache", FALSE, "enable-media", FALSE, "enable-webaudio", FALSE, "enable-mediasource",
               FALSE, "enable-media-stream", FALSE, "enable-webrtc", FALSE, "enable-html5-local-storage", FALSE,
               "enable-html5-database", FALSE, NULL);
}

/* Loaded into WebKit's web processes. In every frame but the main frame of a
 * document at the app origin, webkit.messageHandlers reads as undefined
 * before the frame's scripts run, so the IPC handler cannot be reached from
 * there. (window.webkit itself cannot be removed: it is not configurable.) */
#include <string.h>
#include <webkit2/webkit-web-extension.h>

static gboolean is_app_uri(const char *uri) {
  static const char prefix[] = "talvir://localhost/";
  return uri != NULL && strncmp(uri, prefix, sizeof prefix - 1) == 0;
}

static const char strip_script[] =
    "(function(){try{var ns=window.webkit;if(!ns)return;"
    "var none={get:function(){return undefined;},configurable:false,enumerable:false};"
    "Object.defineProperty(Object.getPrototypeOf(ns),'messageHandlers',none);"
    "Object.defineProperty(ns,'messageHandlers',none);}catch(e){}})();";

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer data) {
  (void)page;
  (void)data;
  if (webkit_frame_is_main_frame(frame) && is_app_uri(webkit_frame_get_uri(frame))) return;
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (ctx == NULL) return;
  JSCValue *r = jsc_context_evaluate(ctx, strip_script, -1);
  if (r != NULL) g_object_unref(r);
  g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  (void)extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}

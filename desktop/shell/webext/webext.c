/* Loaded into WebKit's web processes. In every frame but the main frame of a
 * document at the app origin, webkit.messageHandlers reads as undefined
 * before the frame's scripts run, so the IPC handler cannot be reached from
 * there. (window.webkit itself cannot be removed: it is not configurable.) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit-web-extension.h>

/* With TALVIR_IPC_TRACE set, the web process's start-up steps, as the shell
 * traces its own: start-up measurements read them to tell the document's
 * arrival from the parse and run of its script. */
static gboolean tracing;

static void trace(const char *what) {
  if (!tracing) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fprintf(stderr, "[TALVIR] startup %s monotonic_ns=%lld\n", what, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

static void on_document_loaded(WebKitWebPage *page, gpointer data) {
  (void)page;
  (void)data;
  trace("web-document-loaded");
}

static gboolean on_send_request(WebKitWebPage *page, WebKitURIRequest *request, WebKitURIResponse *redirect,
                                gpointer data) {
  (void)page;
  (void)redirect;
  (void)data;
  const char *uri = webkit_uri_request_get_uri(request);
  if (uri != NULL && strstr(uri, "index.html") != NULL) trace("web-request-index");
  return FALSE;
}

static void on_page_created(WebKitWebExtension *extension, WebKitWebPage *page, gpointer data) {
  (void)extension;
  (void)data;
  trace("web-page-created");
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), NULL);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), NULL);
}

static gboolean is_app_uri(const char *uri) {
  static const char prefix[] = "talvir://localhost/";
  return uri != NULL && strncmp(uri, prefix, sizeof prefix - 1) == 0;
}

static const char strip_script[] =
    "(function(){try{var ns=window.webkit;if(!ns)return;"
    "var none={get:function(){return undefined;},configurable:false,enumerable:false};"
    "Object.defineProperty(Object.getPrototypeOf(ns),'messageHandlers',none);"
    "Object.defineProperty(ns,'messageHandlers',none);}catch(e){}})();";

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame, gpointer data) {
  (void)page;
  (void)data;
  if (webkit_frame_is_main_frame(frame) && is_app_uri(webkit_frame_get_uri(frame))) {
    trace("web-window-cleared");
    return;
  }
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (ctx == NULL) return;
  JSCValue *r = jsc_context_evaluate(ctx, strip_script, -1);
  if (r != NULL) g_object_unref(r);
  g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  tracing = getenv("TALVIR_IPC_TRACE") != NULL;
  trace("web-extension");
  if (tracing) g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}

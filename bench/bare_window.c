/* The yardstick for the client's memory and start-up: a GTK window with a
 * WebKitGTK view at its default settings, showing one small page that posts
 * one script message. On that message it prints
 *     first_message monotonic_ns=N
 * (CLOCK_MONOTONIC, as the client's IPC trace) and then stays idle until it
 * is ended.
 *     talvir-bare-window           WebKitGTK's defaults
 *     talvir-bare-window --tuned   tuned as far as WebKitGTK goes for one local
 *                                  page, as the client is: ephemeral data, the
 *                                  document-viewer cache model and the
 *                                  client's own settings (web_tuning.h)
 *     talvir-bare-window [--tuned] --page URI
 *                                  loads URI (a bench page, file:// allowed to
 *                                  load its own scripts) in place of the small
 *                                  page and prints each message it posts as
 *                                  "bench_message TEXT" */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/web_tuning.h"

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><h1>Hello</h1><p>One small page.</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage(\"ready\");</script>"
    "</body></html>";

/* With TALVIR_IPC_TRACE set, the start-up steps as the client traces its own. */
static void step(const char* what) {
  if (getenv("TALVIR_IPC_TRACE") == NULL) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("[TALVIR] startup %s monotonic_ns=%lld\n", what, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  fflush(stdout);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  if (data != NULL) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("bench_message %s\n", text);
    fflush(stdout);
    g_free(text);
  }
  static gboolean seen = FALSE;
  if (seen) return;
  seen = TRUE;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("first_message monotonic_ns=%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  fflush(stdout);
}

int main(int argc, char** argv) {
  step("main");
  gboolean tuned = FALSE;
  const char* page = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--tuned") == 0) tuned = TRUE;
    else if (strcmp(argv[i], "--page") == 0 && i + 1 < argc) page = argv[++i];
  }
  gtk_init(&argc, &argv);
  step("gtk");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), (gpointer)page);

  GtkWidget* view;
  if (tuned) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    talvir_web_settings_tune(settings);
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                   "settings", settings, NULL));
    g_object_unref(settings);
  } else {
    view = webkit_web_view_new_with_user_content_manager(content);
  }
  if (page != NULL) {
    /* A module script of a file:// page is a cross-origin load without this. */
    WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    g_object_set(s, "allow-file-access-from-file-urls", TRUE, NULL);
  }
  step("view");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  /* The client's window size, so both draw the same area. */
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (page != NULL) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page);
  else webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  step("window");
  gtk_main();
  return 0;
}

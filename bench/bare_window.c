/* The yardstick for the client's memory and start-up: a GTK window with a
 * WebKitGTK view at its default settings, showing one small page that posts
 * one script message. On that message it prints
 *     first_message monotonic_ns=N
 * (CLOCK_MONOTONIC, as the client's IPC trace) and then stays idle until it
 * is ended. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><h1>Hello</h1><p>One small page.</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage(\"ready\");</script>"
    "</body></html>";

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  static gboolean seen = FALSE;
  if (seen) return;
  seen = TRUE;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("first_message monotonic_ns=%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  fflush(stdout);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), NULL);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  /* The client's window size, so both draw the same area. */
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

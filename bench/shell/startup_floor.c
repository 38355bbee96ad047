/* The least a WebKitGTK program does from exec to a page's first message: a GTK window with a web view,
 * a tiny inline page whose script posts one message through a script message handler, and the answer.
 * Writes "startup-trace <epoch seconds> <what>" lines to standard error like the monitor's test build
 * ("main", "activated", "context made", "view made", "page requested", "window shown", "answered floor"), then keeps running until it is stopped, so
 * that the CPU time of its processes can be read (bench/shell/startup.py --floor).
 *
 * Options: --scheme serves the page through a custom URI scheme (as the monitor does) instead of
 * loading it as an inline document; --no-reply uses a message handler without a reply. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body><p>floor</p><script>"
    "const h = window.webkit.messageHandlers.floor;"
    "const r = h.postMessage('{\"cmd\":\"get_version\",\"args\":{}}');"
    "if (r && r.then) r.then(function (v) { document.title = v; });"
    "</script></body></html>";

static gboolean use_scheme = FALSE;
static gboolean with_reply = TRUE;

static void mark(const char* what) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(stderr, "startup-trace %lld.%06ld %s\n", (long long)now.tv_sec, now.tv_nsec / 1000, what);
  fflush(stderr);
}

/* The monitor's rule: without a GPU render node GTK is kept off GL unless the user chose otherwise. */
static gboolean has_render_node(void) {
  GDir* dir = g_dir_open("/dev/dri", 0, NULL);
  gboolean found = FALSE;
  const char* name;
  if (!dir) return FALSE;
  while (!found && (name = g_dir_read_name(dir)) != NULL) found = g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

static gboolean on_message_with_reply(WebKitUserContentManager* manager, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":\"0\"}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  mark("answered floor");
  return TRUE;
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  mark("answered floor");
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  mark("activated");
  WebKitWebContext* context = webkit_web_context_new();
  if (use_scheme) webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  mark("context made");
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (with_reply) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", NULL);
    g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(on_message_with_reply),
                     NULL);
  } else {
    webkit_user_content_manager_register_script_message_handler(manager, "floor");
    g_signal_connect(manager, "script-message-received::floor", G_CALLBACK(on_message), NULL);
  }
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, NULL));
  mark("view made");
  g_object_unref(manager);
  g_object_unref(context);  // the view holds it
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (use_scheme) {
    webkit_web_view_load_uri(view, "floor://app/index.html");
  } else {
    webkit_web_view_load_html(view, kPage, NULL);
  }
  mark("page requested");
  gtk_widget_show_all(window);
  mark("window shown");
}

int main(int argc, char** argv) {
  mark("main");
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--scheme") == 0) {
      use_scheme = TRUE;
    } else if (strcmp(argv[i], "--no-reply") == 0) {
      with_reply = FALSE;
    } else {
      fprintf(stderr, "usage: %s [--scheme] [--no-reply]\n", argv[0]);
      return 2;
    }
  }
  if (!g_getenv("GDK_GL") && !has_render_node()) g_setenv("GDK_GL", "disable", FALSE);
  GtkApplication* app = gtk_application_new("org.example.StartupFloor", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  char* args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}

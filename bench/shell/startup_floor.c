/* The least a WebKitGTK program does from exec to a page's first message: a GTK window with a web view,
 * a tiny inline page whose script posts one message through a script message handler, and the answer.
 * Writes "startup-trace <epoch seconds> <what> cpu=<ms>" lines to standard error like the monitor's test
 * build ("main", "activated", "context made", "view made", "page requested", "window shown", the page-load
 * events, "answered floor"; cpu is this process's CPU time so far), then keeps running until it is stopped,
 * so that the CPU time of its processes can be read (bench/shell/startup.py --floor).
 *
 * Options: --scheme serves the page through a custom URI scheme (as the monitor does) instead of
 * loading it as an inline document; --page DIR serves the files of DIR through that scheme instead (the
 * monitor's packed page folder: its index.html gets a stand-in of the command bridge whose commands all
 * answer "0", enough for the page's first command); --ephemeral keeps the website data in memory only;
 * --no-reply uses a message handler without a reply; --automation allows automation sessions on the web
 * context and --developer-extras turns the web inspector's extras on (as the monitor's test build does).
 * STARTUP_FLOOR_OPTIONS in the environment adds options (for A/B runs of startup.py --alternate).
 *
 * --stream FILE RATE shows instead a plain page with the least an alert table needs (bench/shell/soak.py):
 * from SIGUSR2 on, RATE alerts a second are delivered into it the way the monitor delivers events (the page
 * asks for each batch through a script message with a reply and the answer carries the batch as JSON text,
 * at most one answer every 4 ms); FILE holds one alert row as JSON and each alert is that row with a sequence
 * number of its own. (Not SIGUSR1: JavaScriptCore suspends threads with it to scan their stacks, and a
 * handler of ours in its place stops the UI process's collector for good.) The page keeps the last 5,000 alerts and a table of the newest 600 rows (--stream-rows N) of
 * eight cells, new rows inserted at the top once per frame (no more than the table holds), in a scrolling
 * area of the size the monitor's table has in its window (1050 by 508 pixels); the cells' numbers (time,
 * price, volume, float) are made from the sequence number, so that their texts vary as a real stream's do.
 * With --stream-seconds S the stream stops after S seconds, and once the page has drawn what was on its way
 * the program prints one line, "stream-report {...}", and exits: the latencies (ms) from each alert's
 * queueing for the page to the alert reaching the page's script ("listener") and to its row being
 * inserted ("row"), as median, 99th percentile and maximum, with the counts; the first two seconds of the
 * stream warm the page up and are not counted (bench/shell/table_floor.py). The page's console goes to
 * standard output; a page that was answered and then asks for nothing for 10 s is reported once on standard
 * error, "stream stalled: ...", since its memory and latencies are then those of a page at rest. */

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

/* The plain alert table of --stream. */
static const char kStreamPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>floor</title><style>"
    "body{margin:0;font:13px sans-serif}table{border-collapse:collapse;width:100%}"
    "td{padding:2px 6px;border-bottom:1px solid #ddd;white-space:nowrap}"
    "#view{width:1050px;height:508px;overflow:auto}"
    "</style></head><body><div id=\"view\"><table><tbody id=\"rows\"></tbody></table></div><script>"
    "const alerts = [], pending = [], rows = document.getElementById('rows');"
    "const listenerLatency = [], rowLatency = [];"
    "let firstSent = 0;"
    "function counted(sent) { return sent - firstSent >= 2000; }"
    "let queued = false;"
    "function cell(tr, text) { const td = document.createElement('td'); td.textContent = text; tr.appendChild(td); }"
    "function draw() {"
    "  queued = false;"
    "  const f = document.createDocumentFragment();"
    "  const from = Math.max(0, pending.length - MAX_ROWS);"
    "  for (let i = pending.length - 1; i >= from; i--) {"
    "    const a = pending[i], tr = document.createElement('tr');"
    "    const n = a.seq;"
    "    cell(tr, new Date(a.received).toTimeString().slice(0, 8)); cell(tr, a.alert_type_display);"
    "    cell(tr, a.symbol + (n % 997)); cell(tr, (1 + (n * 0.37) % 100).toFixed(2));"
    "    cell(tr, ((n * 7919) % 100000) / 10 + 'K'); cell(tr, ((n * 104729) % 1000) / 10 + 'M');"
    "    cell(tr, a.details + ' ' + (n % 50) / 10 + 'x'); cell(tr, a.tier_display); f.appendChild(tr);"
    "  }"
    "  const now = Date.now();"
    "  for (let i = from; i < pending.length; i++) if (counted(pending[i].sent)) rowLatency.push(now - pending[i].sent);"
    "  pending.length = 0;"
    "  rows.insertBefore(f, rows.firstChild);"
    "  while (rows.rows.length > MAX_ROWS) rows.deleteRow(-1);"
    "}"
    "function deliver(batch, sent) {"
    "  const now = Date.now();"
    "  if (!firstSent && batch.length) firstSent = sent;"
    "  for (let i = 0; i < batch.length; i++) {"
    "    batch[i][1].received = now;"
    "    batch[i][1].sent = sent;"
    "    if (counted(sent)) listenerLatency.push(now - sent);"
    "    alerts.push(batch[i][1]);"
    "    pending.push(batch[i][1]);"
    "  }"
    "  if (alerts.length > 5000) alerts.splice(0, alerts.length - 5000);"
    "  if (!queued) { queued = true; requestAnimationFrame(draw); }"
    "}"
    "const events = window.webkit.messageHandlers.floor_events;"
    "(function receive() {"
    "  events.postMessage('next').then(function (text) {"
    "    try { const m = JSON.parse(text); deliver(m.batch, m.sent); }"
    "    catch (e) { console.error('floor: a batch could not be delivered: ' + e); }"
    "    receive();"
    "  }, function (e) {"
    "    console.error('floor: a request for events failed: ' + e);"
    "    setTimeout(receive, 1000);"
    "  });"
    "})();"
    "function stats(v) {"
    "  const s = v.slice().sort(function (a, b) { return a - b; });"
    "  const at = function (p) { return s.length ? s[Math.min(s.length - 1, Math.round(p / 100 * (s.length - 1)))] : null; };"
    "  return { count: s.length, p50: at(50), p99: at(99), max: at(100) };"
    "}"
    "window.__floor_report = function () {"
    "  return JSON.stringify({ listener: stats(listenerLatency), row: stats(rowLatency), rows: rows.rows.length });"
    "};"
    "</script></body></html>";

static void mark(const char* what);

static char* stream_row = NULL; /* the row's text after its opening brace */
static double stream_rate = 0;
static gint64 stream_start = 0;
static guint64 stream_sent = 0;
static WebKitWebView* stream_view = NULL;
static double stream_seconds = 0; /* 0: stream until stopped */
static int stream_rows = 600;
static guint stream_timer = 0;
static GtkApplication* the_app = NULL;

/* The page's request for the next batch, not answered yet, and the alerts queued for it. */
static WebKitScriptMessageReply* stream_waiting = NULL;
static JSCContext* stream_context = NULL;
static GString* stream_queue = NULL;
static gint64 stream_last_answer = 0;
static gint64 stream_waiting_since = 0;

static void stream_reply(const char* text) {
  JSCValue* answer = jsc_value_new_string(stream_context, text);
  webkit_script_message_reply_return_value(stream_waiting, answer);
  g_object_unref(answer);
  webkit_script_message_reply_unref(stream_waiting);
  stream_waiting = NULL;
}

static void stream_answer(void) {
  if (!stream_waiting || !stream_queue || stream_queue->len == 0) return;
  g_string_append(stream_queue, "]}");
  stream_reply(stream_queue->str);
  g_string_truncate(stream_queue, 0);
  stream_last_answer = g_get_monotonic_time();
}

/* Once a second: a request that has waited 5 s gets an empty batch, as the monitor's bridge does (WebKit
 * lets the script context a request came with go after ten idle seconds, and the answer is made in it). */
static gboolean stream_keep_alive(gpointer data) {
  (void)data;
  static gboolean stall_told = FALSE;
  if (stream_start && !stream_waiting && !stall_told &&
      g_get_monotonic_time() - stream_waiting_since >= 10 * G_USEC_PER_SEC) {
    /* The page was answered and has not asked again: the stream no longer reaches it. */
    fprintf(stderr, "stream stalled: the page has asked for no events for 10 s (%" G_GSIZE_FORMAT " bytes queued)\n",
            stream_queue->len);
    stall_told = TRUE;
  }
  if (stream_waiting && g_get_monotonic_time() - stream_waiting_since >= 5 * G_USEC_PER_SEC) {
    char text[64];
    g_snprintf(text, sizeof text, "{\"sent\":%" G_GINT64_FORMAT ",\"batch\":[]}", g_get_real_time() / 1000);
    stream_reply(text);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_stream_request(WebKitUserContentManager* manager, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  if (stream_waiting) webkit_script_message_reply_unref(stream_waiting);
  stream_waiting = webkit_script_message_reply_ref(reply);
  stream_waiting_since = g_get_monotonic_time();
  if (stream_context) g_object_unref(stream_context);
  stream_context = g_object_ref(jsc_value_get_context(message));
  if (g_get_monotonic_time() - stream_last_answer >= 4000) stream_answer();
  return TRUE;
}

/* Every 4 ms: the alerts due since the last tick are queued (the batch's time is its first alert's), and the
 * page's request, if one waits, is answered. */
static gboolean stream_tick(gpointer data) {
  (void)data;
  const guint64 due = (guint64)((double)(g_get_monotonic_time() - stream_start) * stream_rate / 1e6);
  for (; stream_sent < due; ++stream_sent) {
    if (stream_queue->len == 0) {
      g_string_append_printf(stream_queue, "{\"sent\":%" G_GINT64_FORMAT ",\"batch\":[", g_get_real_time() / 1000);
    } else {
      g_string_append_c(stream_queue, ',');
    }
    g_string_append_printf(stream_queue, "[\"new-alert\",{\"seq\":%" G_GUINT64_FORMAT ",%s]", stream_sent,
                           stream_row);
  }
  stream_answer();
  return G_SOURCE_CONTINUE;
}

static void on_report(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* text = jsc_value_to_string(value);
    printf("stream-report %s\n", text);
    fflush(stdout);
    g_free(text);
    g_object_unref(value);
  } else {
    fprintf(stderr, "stream report failed: %s\n", error->message);
    g_error_free(error);
  }
  g_application_quit(G_APPLICATION(the_app));
}

static gboolean stream_report(gpointer data) {
  (void)data;
  webkit_web_view_evaluate_javascript(stream_view, "window.__floor_report()", -1, NULL, NULL, NULL, on_report, NULL);
  return G_SOURCE_REMOVE;
}

static gboolean stream_end(gpointer data) {
  (void)data;
  g_source_remove(stream_timer);
  mark("stream stopped");
  /* The page takes the last batches and draws them well within this. */
  g_timeout_add(1500, stream_report, NULL);
  return G_SOURCE_REMOVE;
}

static gboolean stream_begin(gpointer data) {
  (void)data;
  if (stream_start == 0) {
    stream_queue = g_string_new("");
    stream_start = g_get_monotonic_time();
    stream_timer = g_timeout_add(4, stream_tick, NULL);
    if (stream_seconds > 0) g_timeout_add((guint)(stream_seconds * 1000), stream_end, NULL);
    mark("stream started");
  }
  return G_SOURCE_CONTINUE;
}

static gboolean use_scheme = FALSE;
static gboolean with_reply = TRUE;
static const char* page_dir = NULL;
static gboolean ephemeral = FALSE;
static gboolean automation = FALSE;
static gboolean developer_extras = FALSE;

/* The stand-in of the monitor's command bridge for --page: invoke posts the command and reads the answer. */
static const char kBridge[] =
    "window.__QUORVANE__ = Object.freeze({"
    "  invoke: function (cmd, args) {"
    "    return window.webkit.messageHandlers.floor.postMessage(JSON.stringify({ cmd: cmd, args: args || {} "
    "}))"
    "      .then(function (r) { return JSON.parse(r).value; });"
    "  },"
    "  listen: function () { return Promise.resolve(function () {}); },"
    "});";

/* Each line also carries the CPU time this process has used so far ("cpu=<ms>"). */
static void mark(const char* what) {
  struct timespec now;
  struct timespec cpu;
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  fprintf(stderr, "startup-trace %lld.%06ld %s cpu=%.1f\n", (long long)now.tv_sec, now.tv_nsec / 1000, what,
          cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6);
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

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  static const char* const kNames[] = {"page load started", "page load redirected", "page load committed",
                                       "page load finished"};
  (void)view;
  (void)data;
  mark(kNames[event]);
}

static const char* content_type(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  if (!page_dir) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* file = g_build_filename(page_dir, path && strcmp(path, "/") != 0 ? path : "index.html", NULL);
  char* body = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (strstr(path ? path : "", "..") == NULL && g_file_get_contents(file, &body, &size, &error)) {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(file));
    g_object_unref(stream);
  } else {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
  g_free(file);
}

static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  mark("activated");
  WebKitWebContext* context = ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  if (use_scheme) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
    webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  }
  if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
  mark("context made");
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (page_dir) {
    WebKitUserScript* script =
        webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  if (stream_row) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor_events", NULL);
    g_signal_connect(manager, "script-message-with-reply-received::floor_events", G_CALLBACK(on_stream_request),
                     NULL);
    g_timeout_add_seconds(1, stream_keep_alive, NULL);
  }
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
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, developer_extras);
  if (stream_row) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                     manager, "settings", settings, NULL));
  g_object_unref(settings);
  mark("view made");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_object_unref(manager);
  g_object_unref(context);  // the view holds it
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (stream_row) {
    stream_view = view;
    GString* page = g_string_new(kStreamPage);
    char rows_text[16];
    g_snprintf(rows_text, sizeof rows_text, "%d", stream_rows);
    g_string_replace(page, "MAX_ROWS", rows_text, 0);
    webkit_web_view_load_html(view, page->str, NULL);
    g_string_free(page, TRUE);
    g_unix_signal_add(SIGUSR2, stream_begin, NULL);
  } else if (use_scheme) {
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
  GPtrArray* options = g_ptr_array_new();
  for (int i = 1; i < argc; ++i) g_ptr_array_add(options, argv[i]);
  char** extra =
      g_strsplit(g_getenv("STARTUP_FLOOR_OPTIONS") ? g_getenv("STARTUP_FLOOR_OPTIONS") : "", " ", -1);
  for (char** e = extra; *e; ++e) {
    if (**e) g_ptr_array_add(options, *e);
  }
  for (guint i = 0; i < options->len; ++i) {
    const char* option = g_ptr_array_index(options, i);
    if (strcmp(option, "--scheme") == 0) {
      use_scheme = TRUE;
    } else if (strcmp(option, "--ephemeral") == 0) {
      ephemeral = TRUE;
    } else if (strcmp(option, "--automation") == 0) {
      automation = TRUE;
    } else if (strcmp(option, "--developer-extras") == 0) {
      developer_extras = TRUE;
    } else if (strcmp(option, "--no-reply") == 0) {
      with_reply = FALSE;
    } else if (strcmp(option, "--stream") == 0 && i + 2 < options->len) {
      char* text = NULL;
      GError* error = NULL;
      const char* file = g_ptr_array_index(options, ++i);
      stream_rate = g_ascii_strtod(g_ptr_array_index(options, ++i), NULL);
      if (!g_file_get_contents(file, &text, NULL, &error) || text[0] != '{' || stream_rate <= 0) {
        fprintf(stderr, "--stream: cannot use %s (%s)\n", file, error ? error->message : "not an object");
        return 2;
      }
      g_strstrip(text);
      stream_row = text + 1;
    } else if (strcmp(option, "--stream-rows") == 0 && i + 1 < options->len) {
      const char* text = g_ptr_array_index(options, ++i);
      char* end = NULL;
      const long rows = strtol(text, &end, 10);
      if (*text == '\0' || *end != '\0' || rows <= 0 || rows > 100000) {
        fprintf(stderr, "--stream-rows: not a number of rows: %s\n", text);
        return 2;
      }
      stream_rows = (int)rows;
    } else if (strcmp(option, "--stream-seconds") == 0 && i + 1 < options->len) {
      stream_seconds = g_ascii_strtod(g_ptr_array_index(options, ++i), NULL);
    } else if (strcmp(option, "--page") == 0 && i + 1 < options->len) {
      page_dir = g_ptr_array_index(options, ++i);
      use_scheme = TRUE;
      with_reply = TRUE;
    } else {
      fprintf(stderr,
              "usage: %s [--scheme] [--page DIR] [--ephemeral] [--no-reply] [--automation] [--developer-extras] "
              "[--stream FILE RATE [--stream-rows N] [--stream-seconds S]]\n",
              argv[0]);
      return 2;
    }
  }
  if (!g_getenv("GDK_GL") && !has_render_node()) g_setenv("GDK_GL", "disable", FALSE);
  GtkApplication* app = gtk_application_new("org.example.StartupFloor", G_APPLICATION_NON_UNIQUE);
  the_app = app;
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  char* args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}

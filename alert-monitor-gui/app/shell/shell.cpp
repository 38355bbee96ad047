#include "shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "assets.hpp"
#include "bridge.hpp"
#include "desktop.hpp"
#include "gobject.hpp"
#include "logging.hpp"
#include "renderer_check.hpp"
#include "startup_trace.hpp"

namespace quorvane::gui::shell {

namespace {

// Window "main".
constexpr const char* kWindowLabel = "main";
constexpr int kWidth = 1200;
constexpr int kHeight = 800;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 400;
constexpr const char* kBackground = "#1a1a2e";

const auto& log() {
  static const auto logger = logging::get("quorvane::gui::shell");
  return logger;
}

bool is_web_uri(std::string_view uri) {
  CharPtr scheme(g_uri_parse_scheme(std::string(uri).c_str()));
  if (!scheme) return false;
  std::string_view s(scheme.get());
  return s == "http" || s == "https";
}

// Hands a web address to the user's default browser.
void open_in_browser(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        CharPtr target(static_cast<char*>(data));
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &raw)) {
          ErrorPtr error(raw);
          log()->warn("Could not open {} in the browser: {}", target.get(), error ? error->message : "");
        }
      },
      g_strdup(uri.c_str()));
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the program ended it";
  }
  return "unknown reason";
}

void mark_load_event(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
  startup_mark("page load", kNames[event]);
}

}  // namespace

void prepare_process_environment() {
  // Without a render node GL can only be Mesa's software renderer. GTK loads it during its start-up merely to
  // choose the window's visual (GTK draws this window with cairo), so GTK is told not to use GL: the GL
  // set-up leaves the path to the first page load. The web view then draws without GL compositing as well,
  // which on the software renderer also gives shorter frames in a burst of alerts (it says so once on
  // standard error). A value set by the user is kept.
  if (!g_getenv("GDK_GL") && render_nodes().empty()) g_setenv("GDK_GL", "disable", FALSE);
  // The web process (which inherits this environment) collects its script heap whole every time. What the
  // page keeps alive is small (some 4 MB of script heap after a collection with 5,000 alerts in its list),
  // so a whole collection costs little, while with young-generation collections every alert that outlived
  // one (each stays in the list for many seconds) waited minutes for the next whole collection: under a
  // stream of 200 alerts a second the web process's peaks stood ~70 MB higher, with the same processor time
  // and event latency. A value set by the user is kept.
  g_setenv("JSC_useGenerationalGC", "false", FALSE);
  // The page's script runs in the interpreter and the baseline compiler only: without the optimising tiers
  // (DFG, and FTL on top of it) the web process under that stream peaked 14–57 MB lower (three four-minute
  // runs side by side) and spent less processor time per alert at 5,000 a second, with the same event and
  // table latencies: the page's time goes to the document and its painting, not to its own script. The
  // price is the chart library's first drawing, some 10 ms more when a dossier opens. A value set by the
  // user is kept.
  g_setenv("JSC_useDFGJIT", "false", FALSE);
}

std::optional<std::string> open_display() {
  if (gtk_init_check(nullptr, nullptr)) return std::nullopt;
  auto shown = [](const char* name) {
    const char* value = g_getenv(name);
    return std::string(name) + (value ? "=\"" + std::string(value) + "\"" : " not set");
  };
  return "no display could be opened (" + shown("DISPLAY") + ", " + shown("WAYLAND_DISPLAY") + ")";
}

class ShellWindowHost;

struct Shell::Impl {
  Shell* owner;
  boost::asio::any_io_executor executor;
  CommandRegistry commands;
  Setup setup;
  CommandServices services;
  std::shared_ptr<EventPump> pump = std::make_shared<EventPump>();
  std::shared_ptr<ShellWindowHost> host;
  Ref<GtkApplication> app;
  std::shared_ptr<ShellNotifier> notifier;
  Ref<WebKitWebContext> context;
  Ref<WebKitSettings> settings;
  std::unique_ptr<Bridge> bridge;
  WeakRef<GtkWindow> window;
  WeakRef<WebKitWebView> view;
  bool activated = false;
  // When the web process died within the last minute, oldest first.
  std::deque<std::chrono::steady_clock::time_point> web_process_deaths;
  WeakRef<GtkWidget> crash_dialog;

  Impl(Shell* shell, boost::asio::any_io_executor ex, BlockingRunner blocking, CommandRegistry registry,
       Setup setup_step);
  ~Impl();

  void activate();
  WebKitWebView* create_view(bool automation);
  void install_view(WebKitWebView* view);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  void reload_page(WebKitWebView* v);
  void show_crash_dialog(const char* reason);
};

// Window operations for the commands; runs them on the UI thread.
class ShellWindowHost final : public WindowHost {
 public:
  explicit ShellWindowHost(Shell::Impl* impl) : impl_(impl) {}
  void detach() { impl_ = nullptr; }

  void run_on_ui(std::function<void()> fn) override { post_to_ui(std::move(fn)); }

  std::optional<std::string> set_keep_above(bool enabled) override {
    auto w = window();
    if (!w) return "the window is closed";
    gtk_window_set_keep_above(w.get(), enabled);
    return std::nullopt;
  }

  std::optional<std::string> close() override {
    auto w = window();
    if (!w) return "the window is closed";
    gtk_window_close(w.get());
    return std::nullopt;
  }

  std::optional<std::string> show_inspector() override {
    auto v = impl_ ? impl_->view.lock() : Ref<WebKitWebView>();
    if (!v) return "the web view is gone";
    webkit_web_inspector_show(webkit_web_view_get_inspector(v.get()));
    return std::nullopt;
  }

  void choose_export_path(std::string suggested_name,
                          std::function<void(std::optional<std::string>)> done) override {
    auto w = window();
    if (!w) return done(std::nullopt);
    choose_export_file(w.get(), suggested_name, std::move(done));
  }

 private:
  Ref<GtkWindow> window() const { return impl_ ? impl_->window.lock() : Ref<GtkWindow>(); }
  Shell::Impl* impl_;
};

Shell::Impl::Impl(Shell* shell, boost::asio::any_io_executor ex, BlockingRunner blocking,
                  CommandRegistry registry, Setup setup_step)
    : owner(shell), executor(std::move(ex)), commands(std::move(registry)), setup(std::move(setup_step)) {
  host = std::make_shared<ShellWindowHost>(this);
  services.window = host;
  services.executor = executor;
  services.run_blocking = std::move(blocking);

  app = Ref<GtkApplication>::adopt(
      gtk_application_new(std::string(kApplicationId).c_str(), G_APPLICATION_NON_UNIQUE));
  g_signal_connect(app.get(), "activate",
                   G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<Impl*>(self)->activate(); }),
                   this);
  notifier = std::make_shared<ShellNotifier>(app.get());
}

Shell::Impl::~Impl() { host->detach(); }

void Shell::Impl::activate() {
  if (auto w = window.lock()) {
    gtk_window_present(w.get());
    return;
  }
  if (activated) return;  // one window for the life of the process
  activated = true;
  startup_mark("activated");

  context = Ref<WebKitWebContext>::adopt(webkit_web_context_new());
  register_app_scheme(context.get());
  settings = Ref<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  bridge = std::make_unique<Bridge>(commands, services, pump);

#ifdef QUORVANE_TEST_BUILD
  // Test builds only: WebKitWebDriver drives the real window through an automation session.
  webkit_web_context_set_automation_allowed(context.get(), TRUE);
  g_signal_connect(context.get(), "automation-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                     WebKitApplicationInfo* info = webkit_application_info_new();
                     webkit_application_info_set_name(info, "quorvane-monitor");
                     webkit_automation_session_set_application_info(session, info);
                     webkit_application_info_unref(info);
                     g_signal_connect(
                         session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer impl) -> WebKitWebView* {
                           auto* me = static_cast<Impl*>(impl);
                           WebKitWebView* v = me->create_view(true);
                           me->install_view(v);
                           return v;
                         }),
                         self);
                   }),
                   this);
#endif

  // The icon installed under the application id (hicolor theme), for this window and its dialogs.
  gtk_window_set_default_icon_name(std::string(kApplicationId).c_str());
  GtkWidget* win = gtk_application_window_new(app.get());
  gtk_widget_set_name(win, kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(win), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  window.reset(GTK_WINDOW(win));
  notifier->set_window(GTK_WINDOW(win));

  WebKitWebView* v = create_view(false);
  startup_mark("view made");
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v));
  view.reset(v);
  bridge->set_view(v);

  // The web process starts and loads the page while the setup step reads the settings, the secret store and
  // the cache. No command can reach the bridge before the setup step has returned: calls arrive through
  // this thread's main loop, which runs only after this function.
  webkit_web_view_load_uri(v, std::string(kPageUri).c_str());
  startup_mark("page requested");
  if (setup) setup(*owner);
  startup_mark("setup done");

  gtk_widget_show_all(win);
  gtk_widget_grab_focus(GTK_WIDGET(v));
  startup_mark("window shown");
}

WebKitWebView* Shell::Impl::create_view(bool automation) {
  auto* v = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", bridge->content_manager(),
      "settings", settings.get(), "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  GdkRGBA background;
  gdk_rgba_parse(&background, kBackground);
  webkit_web_view_set_background_color(v, &background);
  g_signal_connect(v, "decide-policy", G_CALLBACK(&Impl::decide_policy), this);
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
  if (startup_trace_enabled()) {
    g_signal_connect(v, "load-changed", G_CALLBACK(&mark_load_event), nullptr);
  }
  return v;
}

// Puts `v` into the window in place of the current view and loads the page into it.
void Shell::Impl::install_view(WebKitWebView* v) {
  auto w = window.lock();
  if (!w) return;
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(w.get()))) gtk_container_remove(GTK_CONTAINER(w.get()), old);
  gtk_container_add(GTK_CONTAINER(w.get()), GTK_WIDGET(v));
  view.reset(v);
  bridge->set_view(v);
  webkit_web_view_load_uri(v, std::string(kPageUri).c_str());
  gtk_widget_show_all(GTK_WIDGET(w.get()));
}

gboolean Shell::Impl::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (is_web_uri(uri) && webkit_navigation_action_is_user_gesture(action)) {
    log()->info("Opening {} in the default browser", uri);
    open_in_browser(uri);
  } else {
    log()->warn("Blocked navigation to {}", uri);
  }
  return TRUE;
}

// The web process died (a crash, the memory limit): the page starts again in a new one and asks the back end
// for its state as at start-up. The bridge needs nothing: calls of the dead page are answered into its closed
// connection, and events go to whatever page the view shows. A page that dies three times within a minute
// is not reloaded again (a loop of crashes would eat the machine); a dialog says so and offers a reload.
gboolean Shell::Impl::on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason,
                                                gpointer self) {
  constexpr auto kWindow = std::chrono::minutes(1);
  constexpr std::size_t kMaxDeaths = 3;
  auto* me = static_cast<Impl*>(self);
  const char* why = termination_reason(reason);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log()->info("The web process ended: {}", why);
    return TRUE;
  }
  auto current = me->view.lock();
  if (current.get() != v) {
    log()->warn("A replaced web view's web process ended: {}", why);
    return TRUE;
  }
  const auto now = std::chrono::steady_clock::now();
  auto& deaths = me->web_process_deaths;
  while (!deaths.empty() && now - deaths.front() >= kWindow) deaths.pop_front();
  deaths.push_back(now);
  if (deaths.size() >= kMaxDeaths) {
    log()->error("The web process ended unexpectedly ({}), {} times within a minute; the page is not reloaded",
                 why, deaths.size());
    me->show_crash_dialog(why);
    return TRUE;
  }
  log()->error("The web process ended unexpectedly ({}); reloading the page", why);
  me->reload_page(v);
  return TRUE;
}

void Shell::Impl::reload_page(WebKitWebView* v) {
  startup_mark("page reloaded");
  webkit_web_view_load_uri(v, std::string(kPageUri).c_str());
}

void Shell::Impl::show_crash_dialog(const char* reason) {
  auto w = window.lock();
  if (!w || crash_dialog.lock()) return;
  GtkWidget* dialog = gtk_message_dialog_new(
      w.get(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_ERROR,
      GTK_BUTTONS_NONE, "The page stopped working");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "Its web process ended three times within a minute (last: %s), so it was not started again. The alert "
      "streams keep running and the alerts are kept.",
      reason);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_CLOSE, "_Reload", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), "quorvane Monitor: the page stopped");
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                     auto* me = static_cast<Impl*>(self);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       log()->info("Reloading the page at the user's request");
                       me->web_process_deaths.clear();
                       if (auto v = me->view.lock()) me->reload_page(v.get());
                     } else if (response == GTK_RESPONSE_CLOSE) {
                       if (auto win = me->window.lock()) gtk_window_close(win.get());
                     }
                   }),
                   this);
  crash_dialog.reset(dialog);
  gtk_widget_show_all(dialog);
}

Shell::Shell(boost::asio::any_io_executor executor, BlockingRunner run_blocking, CommandRegistry commands,
             Setup setup)
    : impl_(std::make_unique<Impl>(this, std::move(executor), std::move(run_blocking), std::move(commands),
                                   std::move(setup))) {}

Shell::~Shell() = default;

int Shell::run() {
  char program[] = "quorvane-monitor";
  char* argv[] = {program, nullptr};
  return g_application_run(G_APPLICATION(impl_->app.get()), 1, argv);
}

void Shell::set_window_title(std::string_view title) {
  if (auto w = impl_->window.lock()) gtk_window_set_title(w.get(), std::string(title).c_str());
}

void Shell::set_state(std::shared_ptr<AppState> state) {
  if (!impl_->services.state) impl_->services.state = std::move(state);
}

std::shared_ptr<Emitter> Shell::emitter() const { return impl_->pump; }
std::shared_ptr<DesktopNotifier> Shell::desktop_notifier() const { return impl_->notifier; }
boost::asio::any_io_executor Shell::executor() const { return impl_->executor; }
std::shared_ptr<AppState> Shell::state() const { return impl_->services.state; }

}  // namespace quorvane::gui::shell

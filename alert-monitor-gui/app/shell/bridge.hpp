#pragma once
// The command and event bridge between the page and the back end.
//
// Page side: a script injected at document start defines `window.__QUORVANE__` with
// `invoke(name, args)` (a promise of the command's JSON result, rejected with its error text) and
// `listen(name, handler)` (calls handler({event, payload}); resolves to an unsubscribe function).
// Back-end side: `Bridge` answers the calls through the command registry, and `EventPump` is the
// Emitter that carries events to the page.

#include <webkit2/webkit2.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "emitter.hpp"
#include "gobject.hpp"

namespace quorvane::gui::shell {

// Queues events from any thread and delivers everything queued meanwhile in a single script evaluation,
// in the order emitted. Deliveries are at least `kMinFlushInterval` apart: under a stream of events each
// evaluation carries a batch (every evaluation has a fixed cost in both processes), while a lone event
// after a quiet spell goes out in the next main-loop iteration. The emitting thread only queues the event;
// the script is written on the UI thread.
class EventPump final : public Emitter, public std::enable_shared_from_this<EventPump> {
 public:
  static constexpr std::chrono::milliseconds kMinFlushInterval{4};

  // `payload_json` must be JSON text (as our writer produces it): a batch travels as one JSON document.
  void emit(std::string_view event, std::string payload_json) override;
  // UI thread: the web view that receives events from now on.
  void set_view(WebKitWebView* view) { view_.reset(view); }

 private:
  void flush_when_due();
  void flush();

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> queue_;
  bool scheduled_ = false;
  // UI thread only.
  std::vector<std::pair<std::string, std::string>> batch_;
  std::chrono::steady_clock::time_point last_flush_{};
  std::string script_;
  WeakRef<WebKitWebView> view_;
};

// Appends `json` to `out` as the inside of a single-quoted script string whose value is the same JSON
// text, written in ASCII only (characters outside ASCII become JSON escapes). Exposed for tests.
void append_to_script_string(std::string& out, std::string_view json);

class Bridge {
 public:
  Bridge(const CommandRegistry& commands, const CommandServices& services);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Shared by every web view of the app; carries the page-side script and the message handler.
  WebKitUserContentManager* content_manager() const { return manager_.get(); }
  // UI thread: the web view whose page may call commands (calls from any other page are refused).
  void set_view(WebKitWebView* view) { view_.reset(view); }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);

  const CommandRegistry& commands_;
  const CommandServices& services_;
  Ref<WebKitUserContentManager> manager_;
  WeakRef<WebKitWebView> view_;
  gulong handler_id_ = 0;
};

// The page-side script (exposed for tests).
std::string_view bridge_script();

}  // namespace quorvane::gui::shell

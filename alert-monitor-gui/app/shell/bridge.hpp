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

// Queues events from any thread and hands everything queued meanwhile to the page as one batch, in the
// order emitted. The page asks for each batch (a script message with a reply, sent again as soon as it has
// delivered the last one) and the answer carries the batch as the text of a JSON array of [event, payload]
// pairs; no script is evaluated per batch, so the web process compiles and keeps nothing for it. Answers
// are at least `kMinFlushInterval` apart: under a stream of events each carries a batch, while a lone event
// after a quiet spell goes out in the next main-loop iteration. The emitting thread only queues the event.
class EventPump final : public Emitter, public std::enable_shared_from_this<EventPump> {
 public:
  static constexpr std::chrono::milliseconds kMinFlushInterval{4};
  // Events kept while the page asks for none (a page that hangs); beyond it the oldest are dropped.
  static constexpr std::size_t kMaxQueuedEvents = 200'000;
  // Alert rows queued beyond this many wait in the short form of their text (as the alert list keeps its
  // older alerts) rather than decoded.
  static constexpr std::size_t kDecodedQueuedRows = 10'000;
  // A request that has waited this long is answered with an empty batch, and the page asks again. The
  // answer is made in the script context its request came with, and WebKit lets that context go after ten
  // idle seconds; a request answered within five keeps the one it holds the one WebKit keeps.
  static constexpr std::chrono::seconds kLongestWait{5};

  ~EventPump() override;

  // `payload_json` must be JSON text (as our writer produces it): a batch travels as one JSON document.
  void emit(std::string_view event, std::string payload_json) override;
  // The row's JSON text is written into the batch, on the UI thread.
  void emit_alert_row(std::shared_ptr<const core::AlertRow> row) override;
  // UI thread: the page asks for the next batch; `first` when a new document asks for the first time
  // (events queued before it are for no listener of its and are dropped).
  void request(WebKitScriptMessageReply* reply, JSCContext* context, bool first);

 private:
  struct Queued {
    std::string event;
    std::string payload;  // JSON text, or the short form of an alert row's
    std::shared_ptr<const core::AlertRow> row;  // an alert row, whose text is written at the flush
    bool short_row = false;
  };
  void enqueue(Queued&& event);
  void flush_when_due();
  void flush();
  void keep_alive();
  void answer(std::string_view text);
  // Calls `step` on the UI thread after `wait`, unless the pump is gone by then.
  void after(std::chrono::steady_clock::duration wait, void (EventPump::*step)());

  std::mutex mutex_;
  std::vector<Queued> queue_;
  bool scheduled_ = false;
  std::size_t dropped_ = 0;
  // UI thread only.
  std::vector<Queued> batch_;
  std::chrono::steady_clock::time_point last_flush_{};
  std::string text_;
  WebKitScriptMessageReply* waiting_ = nullptr;  // the page's request not answered yet (a reference)
  Ref<JSCContext> waiting_context_;
  std::chrono::steady_clock::time_point waiting_since_{};
  bool keep_alive_armed_ = false;  // one timer checks the waiting request's age
};

class Bridge {
 public:
  Bridge(const CommandRegistry& commands, const CommandServices& services, std::shared_ptr<EventPump> events);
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
  static gboolean on_events_request(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);

  const CommandRegistry& commands_;
  const CommandServices& services_;
  Ref<WebKitUserContentManager> manager_;
  WeakRef<WebKitWebView> view_;
  std::shared_ptr<EventPump> events_;
  gulong handler_id_ = 0;
  gulong events_handler_id_ = 0;
};

// The page-side script (exposed for tests).
std::string_view bridge_script();

}  // namespace quorvane::gui::shell

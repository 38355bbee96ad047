/*
 * Carries commands from the page's JavaScript to the program and events back to the page. A
 * command arrives as JSON text, is checked and dispatched, and its result settles the page's
 * promise, at once or after a coroutine has run on the executor. Events are pulled: emitting
 * threads queue them under a mutex, and a step on the UI thread writes them as one JSON array that
 * answers the page's outstanding request. A batch thus needs both a waiting request and queued
 * events, and whichever comes second starts the flush. The queue, its drop counter and the
 * scheduled flag are shared between threads; the waiting request and the text buffer belong to the
 * UI thread.
 */
#include "bridge.hpp"

#include <simdjson.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <exception>

#include "assets.hpp"
#include "json_writer.hpp"
#include "logging.hpp"
#include "startup_trace.hpp"

namespace quorvane::gui::shell {

namespace {

// The script and the signal details in the Bridge constructor repeat this name and the next as
// literals, so a rename has to be made in all of these places.
constexpr const char* kHandlerName = "quorvane";
constexpr const char* kEventsHandlerName = "quorvane_events";
// The largest batch text buffer kept for the next batch.
constexpr std::size_t kKeptTextCapacity = std::size_t{1} << 20;

// An invoke promise resolves with "value" or rejects with "error" from the reply envelope:
// {"ok":true,"value":[1]} resolves with [1]. A subscription is an object of its own, so one
// handler registered twice is called twice and each unsubscribe function removes just its own
// entry.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__QUORVANE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorvane;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const events = handlers && handlers.quorvane_events;
  const listeners = new Map();

  function invoke(name, args) {
    if (!post) return Promise.reject('the command bridge is not available');
    let message;
    try {
      message = JSON.stringify({ cmd: String(name), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject('command ' + name + ': arguments cannot be sent (' + e + ')');
    }
    return post(message).then(function (reply) {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  // Per event name, the current array of subscriptions. An array is replaced, never changed in place, so a
  // delivery walks the subscriptions as they stood when the event arrived.
  function listen(name, handler) {
    const key = String(name);
    const subscription = { handler: handler };
    listeners.set(key, (listeners.get(key) || []).concat([subscription]));
    return Promise.resolve(function () {
      const current = listeners.get(key);
      if (current) listeners.set(key, current.filter(function (s) { return s !== subscription; }));
    });
  }

  // A batch of events: the text of a JSON array of [event, payload] pairs, in the order emitted.
  function deliver(text) {
    let batch;
    try {
      batch = JSON.parse(text);
    } catch (e) {
      console.error('An event batch could not be read', e);
      return;
    }
    for (let i = 0; i < batch.length; i++) {
      const event = batch[i][0];
      const subscriptions = listeners.get(event);
      if (subscriptions === undefined) continue;
      const payload = batch[i][1];
      for (let k = 0; k < subscriptions.length; k++) {
        try {
          subscriptions[k].handler({ event: event, payload: payload });
        } catch (e) {
          console.error('Listener of ' + event + ' failed', e);
        }
      }
    }
  }

  // The back end answers each request with the next batch; the next request goes out once a batch has been
  // delivered. A request that fails (the back end let it go unanswered) is sent again a second later.
  function receive(first) {
    events.postMessage(first ? 'first' : 'next').then(
      function (text) {
        deliver(text);
        receive(false);
      },
      function (e) {
        console.error('Events could not be received', e);
        setTimeout(function () { receive(false); }, 1000);
      });
  }
  if (events) receive(true);

  Object.defineProperty(window, '__QUORVANE__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

const auto& log() {
  // Looked up at first use, not during static initialization, because main installs the logging
  // set-up first.
  static const auto logger = logging::get("quorvane::gui::bridge");
  return logger;
}

// The page's pending promise; answered once, on the UI thread.
class Reply {
 public:
  // Holds its own references, since a command that runs as a coroutine is answered long after
  // WebKit's signal handler has returned.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(Ref<JSCContext>::retain(context)) {}
  // A copy would release the same reference twice; sharing goes through shared_ptr instead.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { webkit_script_message_reply_unref(reply_); }

  // On success the text is spliced in unescaped, so it has to be valid JSON already; an empty text
  // becomes null. An error is plain text and gets escaped: not "found" is sent as
  // {"ok":false,"error":"not \"found\""}.
  void send(const CommandResult& result) {
    std::string envelope;
    json::Writer w(envelope);
    w.begin_object().key("ok").boolean(result.ok);
    if (result.ok) {
      w.key("value").raw(result.text.empty() ? std::string_view("null") : std::string_view(result.text));
    } else {
      w.key("error").string(result.text);
    }
    w.end_object();
    auto value = Ref<JSCValue>::adopt(jsc_value_new_string(context_.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  Ref<JSCContext> context_;
};

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

EventPump::~EventPump() {
  // A request still unanswered here gives its reference back. Pending timers and posted jobs hold
  // weak pointers, so they find the pump gone and do nothing.
  if (waiting_) webkit_script_message_reply_unref(waiting_);
}

// The payload is inserted into the batch as it is, so it must be JSON text; an empty one is
// written as null.
void EventPump::emit(std::string_view event, std::string payload_json) {
  enqueue(Queued{std::string(event), std::move(payload_json), nullptr});
}

// Only the pointer is queued; the row becomes JSON at flush time, which keeps that cost away from
// the emitting thread.
void EventPump::emit_alert_row(std::shared_ptr<const core::AlertRow> row) {
  enqueue(Queued{std::string("new-alert"), {}, std::move(row)});
}

void EventPump::enqueue(Queued&& event) {
  // The emitting thread only queues: the batch is written on the UI thread, off the stream tasks' path.
  bool schedule = false;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueuedEvents) {
      // Removing half of the queue in one go makes room for many further events, so the removal
      // does not recur with each new one.
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_.size() / 2));
      // Counts rounds of dropping, not events. The warning below is given for the first round and
      // not again until a new document resets the counter.
      dropped = ++dropped_;
    }
    queue_.push_back(std::move(event));
    // Past this length a new row is stored as its short text and the shared row is let go, which
    // limits what a long backlog keeps alive. Rows queued earlier stay as they are.
    if (Queued& last = queue_.back(); last.row && queue_.size() > kDecodedQueuedRows) {
      last.payload = core::alert_row_short_text(*last.row);  // the page is not keeping up
      last.row.reset();
      last.short_row = true;
    }
    // The exchange returns the old flag. In a burst of three events the first sees false and posts
    // a job; the other two see true and just join the queue, until a flush clears the flag.
    schedule = !std::exchange(scheduled_, true);
  }
  if (dropped == 1) {
    log()->warn("The page has taken no events for a while: the older half of {} queued events was dropped",
                kMaxQueuedEvents);
  }
  if (schedule) {
    // The job may run after the pump's last owner is gone, hence the weak pointer. The pump must
    // be owned by a shared_ptr for this to work.
    post_to_ui([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush_when_due();
    });
  }
}

void EventPump::request(WebKitScriptMessageReply* reply, JSCContext* context, bool first) {
  // One request is outstanding per document; one still waiting is an earlier document's, gone now.
  if (waiting_) webkit_script_message_reply_unref(waiting_);
  // The answer is given after the signal handler has returned, so a reference is needed to keep
  // the reply alive until then.
  waiting_ = webkit_script_message_reply_ref(reply);
  waiting_context_ = Ref<JSCContext>::retain(context);
  waiting_since_ = std::chrono::steady_clock::now();
  // A single timer serves successive requests. It is not restarted here; keep_alive measures from
  // waiting_since_ and waits for the remainder.
  if (!keep_alive_armed_) {
    keep_alive_armed_ = true;
    after(kLongestWait, &EventPump::keep_alive);
  }
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    // A new document starts without the events queued for the one before it. The scheduled flag is
    // left alone, as a step already under way will find the queue empty and clear it.
    if (first) {
      queue_.clear();
      dropped_ = 0;
    }
    // With the flag already set, a posted job or timer is on its way and will find this request.
    // Otherwise the events were left behind when nobody was waiting, and this call has to take
    // them on.
    queued = !queue_.empty() && !scheduled_;
    if (queued) scheduled_ = true;
  }
  // Called after the lock is released, because the step locks the same mutex.
  if (queued) flush_when_due();
}

// Runs with the scheduled flag set. It clears the flag when no request waits, flushes when the
// minimum interval has passed, or else tries again later.
void EventPump::flush_when_due() {
  if (!waiting_) {
    // Nothing to answer yet: the page's next request takes what is queued.
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    return;
  }
  const auto wait = last_flush_ + kMinFlushInterval - std::chrono::steady_clock::now();
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    flush();
    return;
  }
  // The flag stays set during the wait, so events emitted meanwhile join this batch without
  // posting another job. Were the interval 50 ms and the last flush 20 ms ago, the wait would be
  // 30 ms.
  after(wait, &EventPump::flush_when_due);
}

void EventPump::keep_alive() {
  keep_alive_armed_ = false;
  if (!waiting_) return;  // the next request arms it again
  const auto waited = std::chrono::steady_clock::now() - waiting_since_;
  if (waited >= kLongestWait) {
    // An empty batch delivers nothing, but it settles the promise and makes the script send a
    // fresh request.
    answer("[]");
  } else {
    // The timer was armed for an earlier request. If the present one came when 40% of the limit
    // had run, it has waited 60% by now and the timer is set for the other 40%.
    keep_alive_armed_ = true;
    after(kLongestWait - waited, &EventPump::keep_alive);
  }
}

void EventPump::after(std::chrono::steady_clock::duration wait, void (EventPump::*step)()) {
  // Lives on the heap because GLib keeps it until the timer has fired; the destroy callback passed
  // below deletes it.
  struct Call {
    std::weak_ptr<EventPump> pump;
    void (EventPump::*step)();
  };
  // Rounded up so that the step does not run early: 2.3 ms becomes 3. Cut to 2, it would find 0.3
  // ms left, set a timer of 0 ms and spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        const auto* call = static_cast<Call*>(data);
        if (auto self = call->pump.lock()) ((*self).*(call->step))();
        return G_SOURCE_REMOVE;
      },
      new Call{weak_from_this(), step}, [](gpointer data) { delete static_cast<Call*>(data); });
}

// Needs a waiting request, which flush_when_due has checked before calling.
void EventPump::flush() {
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the lock short: the JSON is written without it while other threads go on
    // queueing. Clearing the flag under the same lock means that an event arriving afterwards
    // schedules its own flush.
    batch_.swap(queue_);  // both keep their capacity
    scheduled_ = false;
  }
  // Happens when a new document cleared the queue after this flush was scheduled. The request
  // stays waiting for later events.
  if (batch_.empty()) return;
  last_flush_ = std::chrono::steady_clock::now();
  std::string& text = text_;  // keeps its capacity from one batch to the next
  text.assign("[");
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const Queued& queued = batch_[i];
    if (i > 0) text += ',';
    text += '[';
    json::append_escaped(text, queued.event);
    text += ',';
    // Three forms of payload: a decoded row, a row kept as short text that is expanded to the
    // page's form, and ready JSON. An event "x" with an empty payload comes out as ["x",null].
    if (queued.row)
      core::append_alert_row_json(text, *queued.row);
    else if (queued.short_row)
      core::append_alert_row_json(text, queued.payload);
    else
      text += queued.payload.empty() ? std::string_view("null") : std::string_view(queued.payload);
    text += ']';
  }
  text += ']';
  batch_.clear();
  // A JavaScript string is made only from valid UTF-8: one malformed byte would lose the whole batch.
  if (json::mend_utf8(text)) {
    log()->warn("An event batch held malformed UTF-8; it was replaced with U+FFFD");
  }
  answer(text);
  if (text.capacity() > kKeptTextCapacity) std::string().swap(text);  // a one-off backlog
}

// Needs a waiting request. The bytes borrow the caller's buffer instead of copying it, so the text
// must stay unchanged until this returns; flush frees its buffer only after that.
void EventPump::answer(std::string_view text) {
  BytesPtr bytes(g_bytes_new_static(text.data(), text.size()));
  auto value = Ref<JSCValue>::adopt(jsc_value_new_string_from_bytes(waiting_context_.get(), bytes.get()));
  // Takes over the held reference, released at the end, and marks the pump as having no request,
  // so later events stay queued until the page asks again.
  WebKitScriptMessageReply* reply = std::exchange(waiting_, nullptr);
  waiting_context_ = {};
  webkit_script_message_reply_return_value(reply, value.get());
  webkit_script_message_reply_unref(reply);
}

Bridge::Bridge(const CommandRegistry& commands, const CommandServices& services,
               std::shared_ptr<EventPump> events)
    : commands_(commands),
      services_(services),
      manager_(Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())),
      events_(std::move(events)) {
  // WebKit expects a C string, and a string_view does not promise a terminating zero.
  std::string source(kBridgeScript);
  // Injected at document start so that the page's own scripts already find window.__QUORVANE__,
  // and into the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), kHandlerName,
                                                                         nullptr);
  // The part after "::" limits the callback to messages for that handler name, which keeps
  // commands and event requests apart.
  handler_id_ = g_signal_connect(manager_.get(), "script-message-with-reply-received::quorvane",
                                 G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), kEventsHandlerName,
                                                                         nullptr);
  events_handler_id_ = g_signal_connect(manager_.get(), "script-message-with-reply-received::quorvane_events",
                                        G_CALLBACK(&Bridge::on_events_request), this);
}

Bridge::~Bridge() {
  // The callbacks carry a raw pointer to this bridge, while the manager is reference-counted and
  // may live on, so they have to be disconnected here.
  g_signal_handler_disconnect(manager_.get(), handler_id_);
  g_signal_handler_disconnect(manager_.get(), events_handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kHandlerName);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kEventsHandlerName);
}

gboolean Bridge::on_events_request(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  auto view = self->view_.lock();
  const char* uri = view ? webkit_web_view_get_uri(view.get()) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    log()->warn("Refused to send events to a page outside the app: {}", uri ? uri : "(none)");
    // Rejects the page's promise; the script then asks again after a second.
    webkit_script_message_reply_return_error_message(reply, "events are only sent to the app's own page");
    return TRUE;
  }
  // A message that is not a string counts as "next", so it does not clear the queue.
  CharPtr text(jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr);
  const bool first = text && std::string_view(text.get()) == "first";
  self->events_->request(reply, jsc_value_get_context(message), first);
  return TRUE;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  return TRUE;
}

// Each path answers the page: refusals and immediate results here, coroutine results from the
// completion handler below.
void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  // Shared because the completion handler and the job it posts to the UI thread each hold it, and
  // Reply itself cannot be copied.
  auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(message));

  auto view = view_.lock();
  const char* uri = view ? webkit_web_view_get_uri(view.get()) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    log()->warn("Refused a command from a page outside the app: {}", uri ? uri : "(none)");
    reply->send(CommandResult::error("commands are only available to the app's own page"));
    return;
  }
  if (!jsc_value_is_string(message)) {
    reply->send(CommandResult::error("malformed command message"));
    return;
  }
  CharPtr text(jsc_value_to_string(message));
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // padding. The views taken below point into this buffer or the parser.
  simdjson::padded_string padded{std::string_view(text.get())};
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  std::string_view name;
  std::string_view args;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(object) ||
      object.find_field_unordered("cmd").get_string().get(name)) {
    reply->send(CommandResult::error("malformed command message"));
    return;
  }
  // The completion handler still needs the name when the parser is gone.
  std::string name_copy(name);
  // The argument object as text; anything else is passed on as is and refused by the registry.
  simdjson::ondemand::value args_value;
  simdjson::ondemand::json_type args_type;
  // Stands when "args" is absent, null or unreadable, so a command without arguments sees an empty
  // object.
  args = "{}";
  if (!object.find_field_unordered("args").get(args_value) && !args_value.type().get(args_type)) {
    std::string_view raw;
    bool read = false;
    if (args_type == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object o;
      // Takes the source text unchanged: for {"cmd":"x","args":{"a":1}} the registry receives
      // {"a":1}.
      read = !args_value.get_object().get(o) && !o.raw_json().get(raw);
    } else if (args_type == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array a;
      read = !args_value.get_array().get(a) && !a.raw_json().get(raw);
    } else if (args_type != simdjson::ondemand::json_type::null) {
      raw = args_value.raw_json_token();
      read = true;
    }
    if (read) args = raw;
  }

  // args is valid only until this method returns, while the task may run later, so whatever the
  // command needs from it has to be taken during this call.
  auto call = commands_.dispatch(name_copy, args, services_);
  if (!call) {
    reply->send(CommandResult::error(unknown_command_error(name_copy)));
    return;
  }
  if (call->immediate) {
    reply->send(*call->immediate);
    startup_mark("answered", name_copy.c_str());
    return;
  }
  // The handler captures the reply and the name but not this, so answering does not depend on the
  // bridge still being there.
  boost::asio::co_spawn(services_.executor, std::move(call->task),
                        [reply, name_copy](std::exception_ptr error, CommandResult result) {
                          // An exception from the task is turned into an error result; without
                          // that the page's promise would get no proper answer.
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              result = CommandResult::error("command " + name_copy + " failed: " + e.what());
                            } catch (...) {
                              result = CommandResult::error("command " + name_copy + " failed");
                            }
                          }
                          // The handler runs on the executor, whereas WebKit objects have to be
                          // used on the UI thread.
                          post_to_ui([reply, result = std::move(result), name_copy] {
                            reply->send(result);
                            startup_mark("answered", name_copy.c_str());
                          });
                        });
}

}  // namespace quorvane::gui::shell

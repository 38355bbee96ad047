/*
 * Carries commands from the page to the back end and events the other way. A command arrives as a
 * JSON string in Bridge::handle(), which checks the page, dispatches through the registry and
 * settles the page's promise through a Reply, at once or after a coroutine has run. Events are
 * queued by emit() under a mutex, then written into one script and evaluated by flush() on the UI
 * thread. Until set_view() has been called on each class, commands are refused and flushed events
 * are dropped.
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

// The same name is written out in the page script (`handlers.quorvane`) and in the signal detail
// in the Bridge constructor; all three must agree or no message arrives.
constexpr const char* kHandlerName = "quorvane";
// The largest event script buffer kept for the next batch.
constexpr std::size_t kKeptScriptCapacity = std::size_t{1} << 20;

// A second run in the same window returns early and so keeps the existing listeners. invoke()
// reports its own failures as rejected promises. Each listen() call makes its own subscription
// object, so a handler registered twice is called twice and each unsubscribe function removes just
// its own entry. A listener that throws is logged and the remaining ones still run.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__QUORVANE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quorvane;
  const post = channel ? channel.postMessage.bind(channel) : null;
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

  Object.defineProperty(window, '__QUORVANE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

const auto& log() {
  static const auto logger = logging::get("quorvane::gui::bridge");
  return logger;
}

// The page's pending promise; answered once, on the UI thread.
class Reply {
 public:
  // Both references are held because the answer may be sent long after the signal handler that
  // supplied them has returned.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(Ref<JSCContext>::retain(context)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { webkit_script_message_reply_unref(reply_); }

  // Builds the envelope that invoke() unpacks: {"ok":true,"value":...} or
  // {"ok":false,"error":"..."}. A successful text is already JSON and goes in raw, with null
  // standing for an empty one, since a key without a value would not parse. An error is plain text
  // and is escaped.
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

namespace {

// The event script: a call of the page-side delivery with one single-quoted string literal holding the
// batch as JSON text. The page parses it with one JSON.parse, which costs the script thread less than a
// literal of the same data or a JSON.parse per event (bench/shell/script_forms.py), and the double quotes
// of the JSON need no escaping inside single quotes.
constexpr std::string_view kScriptHead = "window.__QUORVANE__&&window.__QUORVANE__.__deliver('[";
// Closes the outer array, the literal and the call that kScriptHead opens. Two events give
// deliver('[["a",1],["b",null]]'); in full.
constexpr std::string_view kScriptTail = "]');";

// How each byte is written into the string literal: 0 as it is, 1 escaped.
constexpr std::array<std::uint8_t, 256> kNeedsEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['\\'] = 1;
  t['\''] = 1;
  return t;
}();

void append_json_escape(std::string& out, unsigned code) {
  static constexpr char hex[] = "0123456789abcdef";
  // A JSON escape inside the script string: the backslash itself is written escaped.
  char text[7] = {
      '\\',           '\\', 'u', hex[(code >> 12) & 0xF], hex[(code >> 8) & 0xF], hex[(code >> 4) & 0xF],
      hex[code & 0xF]};
  out.append(text, sizeof text);
}

// Decodes the UTF-8 sequence at `s[i]` (whose first byte is 0x80 or above); returns the code point, or
// U+FFFD for a malformed sequence, and moves `i` past what it read.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
  // Reads past the end give 0, which is not a continuation byte, so a cut-off sequence takes the
  // malformed path below.
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned lead = byte(i);
  unsigned length = 0;
  unsigned code = 0;
  unsigned min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a lead that cannot occur in UTF-8: skip just this byte.
    ++i;
    return 0xFFFD;
  }
  for (unsigned k = 1; k < length; ++k) {
    const unsigned c = byte(i + k);
    if ((c & 0xC0) != 0x80) {
      // Stops at the offending byte without consuming it, since it may start a character of its
      // own: E2 82 41 gives U+FFFD and then "A". As k starts at 1, `i` still moves forward and the
      // caller's loop ends.
      i += k;
      return 0xFFFD;
    }
    code = (code << 6) | (c & 0x3F);
  }
  i += length;
  // Refuses overlong forms, values past the Unicode range and lone surrogates. E0 80 80 decodes to
  // 0, below the 0x800 that three bytes must reach, so it becomes U+FFFD.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
  return code;
}

}  // namespace

// Bytes from `run` up to `i` need no escape and are not yet written; they are copied in one piece
// when an escape or the end is reached. Replacing a non-ASCII character by a JSON escape keeps the
// value because in JSON text such characters can stand only inside strings.
void append_to_script_string(std::string& out, std::string_view json) {
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  std::size_t i = 0;
  while (i < json.size()) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    out.append(json.data() + run, i - run);
    if (c == '\\') {
      // The script literal consumes one level of backslashes. A JSON \n written with a doubled
      // backslash reaches JSON.parse as \n again; undoubled, it would arrive as a raw line break,
      // which JSON strings do not allow.
      out += "\\\\";
      ++i;
    } else if (c == '\'') {
      out += "\\'";
      ++i;
    } else if (c < 0x20) {
      // Not in JSON text from our writer; kept valid as a script escape of the same character.
      static constexpr char hex[] = "0123456789abcdef";
      const char text[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
      out.append(text, sizeof text);
      ++i;
    } else {
      // Outside ASCII: a JSON escape, so that the whole script is ASCII (the web view keeps such a script
      // as 8-bit text end to end; one other character would double its size).
      const unsigned code = decode_utf8(json, i);
      // JSON escapes hold 16 bits, so higher code points need a surrogate pair. U+1F600 less
      // 0x10000 is 0xF600: its upper bits give D83D, its low ten bits DE00.
      if (code >= 0x10000) {
        append_json_escape(out, 0xD800 + ((code - 0x10000) >> 10));
        append_json_escape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        append_json_escape(out, code);
      }
    }
    run = i;
  }
  out.append(json.data() + run, json.size() - run);
}

void EventPump::emit(std::string_view event, std::string payload_json) {
  // The emitting thread only queues: the script is written on the UI thread, off the stream tasks' path.
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::string(event), std::move(payload_json));
    // Only the call that turns the flag on posts a flush; later ones join the same batch. Queue
    // and flag change under one lock, as they do in flush(), so no event is left queued without a
    // flush to come.
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule) {
    // The callback holds a weak pointer, so a pump destroyed in the meantime is skipped. This
    // needs the pump to be owned by a shared_ptr.
    post_to_ui([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush_when_due();
    });
  }
}

// While the timer waits, scheduled_ stays true, so emitters add to the queue without starting a
// second timer.
void EventPump::flush_when_due() {
  const auto wait = last_flush_ + kMinFlushInterval - std::chrono::steady_clock::now();
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    flush();
    return;
  }
  // Rounded up to keep the minimum gap: 1.5 ms after the last flush, 2.5 ms remain and the timer
  // gets 3. Rounding down would fire too early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // Owned by the timer source, whose destroy function deletes it once the source is removed.
  auto* weak = new std::weak_ptr<EventPump>(weak_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<EventPump>*>(data)->lock()) self->flush();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<EventPump>*>(data); });
}

void EventPump::flush() {
  last_flush_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // batch_ is empty here because each flush ends by clearing it, so the swap hands emitters an
    // empty queue. They wait only for the swap, not for the script to be written.
    batch_.swap(queue_);  // both keep their capacity
    scheduled_ = false;
  }
  auto view = view_.lock();
  const char* uri = view ? webkit_web_view_get_uri(view.get()) : nullptr;
  // With no view, or with another page showing, the batch is dropped rather than kept for later:
  // batch_ is cleared in either case.
  if (!batch_.empty() && uri && is_app_uri(uri)) {
    std::string& script = script_;  // keeps its capacity from one batch to the next
    script.assign(kScriptHead);
    std::string name;
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const auto& [event, payload] = batch_[i];
      if (i > 0) script += ',';
      script += '[';
      name.clear();
      // The name is encoded twice, first as JSON and then for the script literal; the payload is
      // JSON already and needs only the second step.
      json::append_escaped(name, event);
      append_to_script_string(script, name);
      script += ',';
      // An empty payload becomes null to keep the pair valid. One payload that is not JSON would
      // make the page's single JSON.parse fail and lose the whole batch.
      append_to_script_string(script, payload.empty() ? std::string_view("null") : std::string_view(payload));
      script += ']';
    }
    script += kScriptTail;
    webkit_web_view_evaluate_javascript(view.get(), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    if (script.capacity() > kKeptScriptCapacity) std::string().swap(script);  // a one-off backlog
  }
  batch_.clear();
}

// Both arguments are kept as references and must outlive the bridge.
Bridge::Bridge(const CommandRegistry& commands, const CommandServices& services)
    : commands_(commands),
      services_(services),
      manager_(Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
  std::string source(kBridgeScript);
  // Injected at document start so that the page's own scripts already find the bridge, and into
  // the top frame only, so embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), kHandlerName,
                                                                         nullptr);
  handler_id_ = g_signal_connect(manager_.get(), "script-message-with-reply-received::quorvane",
                                 G_CALLBACK(&Bridge::on_message), this);
}

Bridge::~Bridge() {
  // Web views can hold the manager beyond the bridge's life; without this, a later message would
  // call on_message() with a dangling pointer.
  g_signal_handler_disconnect(manager_.get(), handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kHandlerName);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  // TRUE tells WebKit that the message is taken and will be answered through the reply object,
  // possibly later.
  return TRUE;
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  // Shared because the completion callbacks below copy it and carry it across threads.
  auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(message));

  auto view = view_.lock();
  const char* uri = view ? webkit_web_view_get_uri(view.get()) : nullptr;
  // Tested for each message, before its content is read, because the view may have moved to
  // another page since the last one.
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
  // simdjson reads a little past the end of its input and needs this padding. The parsed values
  // are views tied to this buffer and the parser, so both must stay alive until dispatch has
  // returned.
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
  // The view ends with the parser, while the name is still needed when a task finishes later.
  std::string name_copy(name);
  // The argument object as text; anything else is passed on as is and refused by the registry.
  simdjson::ondemand::value args_value;
  simdjson::ondemand::json_type args_type;
  // Stands when "args" is missing, null or unreadable. A scalar such as 5 goes on as "5".
  args = "{}";
  if (!object.find_field_unordered("args").get(args_value) && !args_value.type().get(args_type)) {
    std::string_view raw;
    bool read = false;
    if (args_type == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object o;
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

  // `args` points into the local buffer and is valid only during this call, so a task that runs
  // later must not rely on it.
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
  // The task runs on the services' executor. Its completion captures the reply and the name but
  // not the bridge, so sending the answer does not depend on the bridge still existing.
  boost::asio::co_spawn(services_.executor, std::move(call->task),
                        [reply, name_copy](std::exception_ptr error, CommandResult result) {
                          // An exception leaves `result` without an answer; turning it into an
                          // error result makes the page's promise reject instead of staying
                          // pending.
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              result = CommandResult::error("command " + name_copy + " failed: " + e.what());
                            } catch (...) {
                              result = CommandResult::error("command " + name_copy + " failed");
                            }
                          }
                          // Back to the UI thread, where the WebKit and JavaScript objects must be
                          // used.
                          post_to_ui([reply, result = std::move(result), name_copy] {
                            reply->send(result);
                            startup_mark("answered", name_copy.c_str());
                          });
                        });
}

}  // namespace quorvane::gui::shell

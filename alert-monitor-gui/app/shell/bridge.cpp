#include "bridge.hpp"

#include <simdjson.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "assets.hpp"
#include "json_writer.hpp"
#include "logging.hpp"

namespace quorvane::gui::shell {

namespace {

constexpr const char* kHandlerName = "quorvane";
// The largest event script buffer kept for the next batch.
constexpr std::size_t kKeptScriptCapacity = std::size_t{1} << 20;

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

  function listen(name, handler) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    const entry = function (e) { handler(e); };
    set.add(entry);
    return Promise.resolve(function () { set.delete(entry); });
  }

  function deliver(batch) {
    for (const item of batch) {
      const event = item[0];
      const set = listeners.get(event);
      if (!set || set.size === 0) continue;
      let payload;
      try {
        payload = JSON.parse(item[1]);
      } catch (e) {
        console.error('Event ' + event + ' carried an unreadable payload', e);
        continue;
      }
      for (const entry of Array.from(set)) {
        try {
          entry({ event: event, payload: payload });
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
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(Ref<JSCContext>::retain(context)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { webkit_script_message_reply_unref(reply_); }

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

void EventPump::emit(std::string_view event, std::string payload_json) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::string(event), std::move(payload_json));
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule) {
    post_to_ui([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush_when_due();
    });
  }
}

void EventPump::flush_when_due() {
  const auto wait = last_flush_ + kMinFlushInterval - std::chrono::steady_clock::now();
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    flush();
    return;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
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
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    scheduled_ = false;
  }
  auto view = view_.lock();
  if (batch.empty() || !view) return;
  const char* uri = webkit_web_view_get_uri(view.get());
  if (!uri || !is_app_uri(uri)) return;
  // Payloads travel as JSON string literals and are parsed page-side, so a malformed payload can
  // only ever spoil its own event. The buffer keeps its capacity from one batch to the next.
  std::string& script = script_;
  script.assign("window.__QUORVANE__&&window.__QUORVANE__.__deliver([");
  bool first = true;
  for (const auto& [event, payload] : batch) {
    if (!first) script += ',';
    first = false;
    script += '[';
    json::append_escaped(script, event);
    script += ',';
    json::append_escaped(script, payload);
    script += ']';
  }
  script += "]);";
  webkit_web_view_evaluate_javascript(view.get(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  if (script.capacity() > kKeptScriptCapacity) std::string().swap(script);  // a one-off backlog
}

Bridge::Bridge(const CommandRegistry& commands, const CommandServices& services)
    : commands_(commands), services_(services), manager_(Ref<WebKitUserContentManager>::adopt(
                                                      webkit_user_content_manager_new())) {
  std::string source(kBridgeScript);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_.get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), kHandlerName, nullptr);
  handler_id_ = g_signal_connect(manager_.get(), "script-message-with-reply-received::quorvane",
                                 G_CALLBACK(&Bridge::on_message), this);
}

Bridge::~Bridge() {
  g_signal_handler_disconnect(manager_.get(), handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kHandlerName);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  return TRUE;
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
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
  std::string name_copy(name);
  // The argument object as text; anything else is passed on as is and refused by the registry.
  simdjson::ondemand::value args_value;
  simdjson::ondemand::json_type args_type;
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

  auto call = commands_.dispatch(name_copy, args, services_);
  if (!call) {
    reply->send(CommandResult::error(unknown_command_error(name_copy)));
    return;
  }
  if (call->immediate) {
    reply->send(*call->immediate);
    return;
  }
  boost::asio::co_spawn(services_.executor, std::move(call->task),
                        [reply, name_copy](std::exception_ptr error, CommandResult result) {
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              result = CommandResult::error("command " + name_copy + " failed: " + e.what());
                            } catch (...) {
                              result = CommandResult::error("command " + name_copy + " failed");
                            }
                          }
                          post_to_ui([reply, result = std::move(result)] { reply->send(result); });
                        });
}

}  // namespace quorvane::gui::shell

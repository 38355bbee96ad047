/*
 * Turns a command name and its JSON arguments into a JSON answer or an error text. Dispatch runs
 * the matching preparing function at once: it reads the arguments it needs through ArgReader,
 * checks that the window or the back end it depends on is there, and returns either a finished
 * answer or a task to run later. The tasks are coroutines that own copies of what they use, send
 * UI and blocking work to other threads and resume on their own executor. Shared state is read
 * through AppState's locks and copied out before a wait. Changed connection settings and manual
 * reconnects end as orders sent over three channels.
 */
#include "commands.hpp"

#include <simdjson.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>

#include "alert_cache.hpp"
#include "alert_export.hpp"
#include "app_state.hpp"
#include "credentials.hpp"
#include "json_writer.hpp"
#include "logging.hpp"
#include "queries.hpp"
#include "settings.hpp"
#include "stream_consumer.hpp"
#include "supervisor.hpp"

namespace quorvane::gui {

namespace {

namespace od = simdjson::ondemand;
using boost::asio::awaitable;

const auto& log() {
  static const auto logger = logging::get("quorvane::gui::commands");
  return logger;
}

// Reads the arguments of one call from its JSON object. The first problem found is kept as the
// call's error; every later read is then skipped.
class ArgReader {
 public:
  // An empty argument text counts as {}, so a command whose arguments are all optional can be
  // called without any. Parsing here is lazy: the constructor checks the outer shape, while a
  // malformed value further in shows up when read() reaches it.
  ArgReader(std::string_view command, std::string_view args_json)
      : command_(command), text_(args_json.empty() ? std::string_view("{}") : args_json) {
    if (auto err = parser_.iterate(text_).get(doc_)) {
      fail("arguments are not valid JSON (" + std::string(simdjson::error_message(err)) + ")");
      return;
    }
    od::json_type type;
    // The tests run left to right, and object_ is filled by the last one. If any of them fails,
    // object_ stays unusable, but the recorded error makes every later read return before touching
    // it.
    if (doc_.type().get(type) || type != od::json_type::object || doc_.get_object().get(object_)) {
      fail("arguments must be a JSON object");
    }
  }

  bool ok() const { return !error_; }
  // Call this only after ok() has returned false, since it dereferences error_. The result carries
  // the answer and an empty task, so there is nothing left to run.
  PreparedCall failure() const { return PreparedCall{CommandResult::error(*error_), {}}; }

  // read() reports an absent key as an empty value without an error, because that is fine for
  // optional arguments; the error for a required one is added here. The ok() test skips this when
  // read() has already recorded a more exact problem.
  template <typename T>
  std::optional<T> required(std::string_view key) {
    auto value = read<T>(key, /*optional=*/false);
    if (!value && ok()) fail_key(key, "missing required argument");
    return value;
  }

  // An empty result has two meanings: the argument was absent or null, or it had the wrong type.
  // Callers must therefore check ok() after their last read before using the value.
  template <typename T>
  std::optional<T> optional(std::string_view key) {
    return read<T>(key, /*optional=*/true);
  }

 private:
  template <typename T>
  std::optional<T> read(std::string_view key, bool optional) {
    if (!ok()) return std::nullopt;
    od::value value;
    // The unordered lookup lets commands ask for keys in an order that differs from the one in the
    // text. Key names are matched with their case.
    auto err = object_.find_field_unordered(key).get(value);
    if (err == simdjson::NO_SUCH_FIELD) return std::nullopt;
    if (err) {
      fail_key(key, std::string("unreadable argument (") + simdjson::error_message(err) + ")");
      return std::nullopt;
    }
    bool is_null = false;
    // An explicit null is treated like an absent key: empty for an optional argument, "missing
    // required argument" for a required one.
    if (value.is_null().get(is_null) == simdjson::SUCCESS && is_null) {
      if (!optional) fail_key(key, "missing required argument");
      return std::nullopt;
    }
    auto out = convert<T>(value);
    if (!out) {
      // Without a detail the full text reads, for example: command set_always_on_top: argument
      // must be a boolean `enabled`. With one, the detail goes in parentheses before the key,
      // followed by a colon.
      std::string what = std::string("argument must be ") + type_name<T>();
      if (!detail_.empty()) what = what + " (" + detail_ + "):";
      fail_key(key, what);
    }
    return out;
  }

  // Each argument type needs a specialization of both type_name and convert; a type lacking either
  // one compiles here but fails to link.
  template <typename T>
  static const char* type_name();

  template <typename T>
  std::optional<T> convert(od::value& value);

  // The first error wins. Later calls leave it alone, so a command can read all its arguments in a
  // row and check ok() once at the end.
  void fail(std::string what) {
    if (!error_) error_ = "command " + std::string(command_) + ": " + std::move(what);
  }
  void fail_key(std::string_view key, std::string_view what) {
    fail(std::string(what) + " `" + std::string(key) + "`");
  }

  std::string_view command_;
  // The document, the object and the strings read from them point into this padded copy and into
  // parser_, so both are declared before doc_ and object_ and must not be replaced while reading
  // goes on.
  simdjson::padded_string text_;
  od::parser parser_;
  od::document doc_;
  od::object object_;
  std::optional<std::string> error_;
  // Set by the settings conversion to say what was wrong inside the record. It needs no reset,
  // because a failed conversion also records an error and so stops further reads.
  std::string detail_;
};

template <>
const char* ArgReader::type_name<bool>() {
  return "a boolean";
}
template <>
const char* ArgReader::type_name<std::string>() {
  return "a string";
}
template <>
const char* ArgReader::type_name<std::int64_t>() {
  return "an integer";
}
template <>
const char* ArgReader::type_name<std::vector<std::string>>() {
  return "a list of strings";
}

template <>
const char* ArgReader::type_name<std::vector<std::vector<std::string>>>() {
  return "a list of lists of strings";
}

template <>
const char* ArgReader::type_name<RuntimeSettings>() {
  return "a valid settings record";
}
template <>
std::optional<RuntimeSettings> ArgReader::convert<RuntimeSettings>(od::value& value) {
  od::object object;
  std::string_view raw;
  // The object's raw text is cut out and given to the settings parser, so the rules for a valid
  // record stay in one place and its error text reaches the caller through detail_.
  if (value.get_object().get(object) || object.raw_json().get(raw)) return std::nullopt;
  auto parsed = parse_runtime_settings(raw);
  if (!parsed.value) {
    detail_ = parsed.error;
    return std::nullopt;
  }
  return std::move(*parsed.value);
}

template <>
std::optional<bool> ArgReader::convert<bool>(od::value& value) {
  bool b = false;
  if (value.get_bool().get(b)) return std::nullopt;
  return b;
}
template <>
std::optional<std::string> ArgReader::convert<std::string>(od::value& value) {
  std::string_view s;
  if (value.get_string().get(s)) return std::nullopt;
  // The view points into the parser's string buffer, which ends with the ArgReader, while the
  // value must live on in the task; hence the copy.
  return std::string(s);
}
template <>
std::optional<std::int64_t> ArgReader::convert<std::int64_t>(od::value& value) {
  od::number_type kind;
  // Numbers written with a fraction or an exponent are refused, even 5.0. An integer such as
  // 9223372036854775808 passes this test but is one too large for the signed read below, so it is
  // refused there.
  if (value.get_number_type().get(kind) || kind == od::number_type::floating_point_number) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  if (value.get_int64().get(n)) return std::nullopt;
  return n;
}
template <>
std::optional<std::vector<std::string>> ArgReader::convert<std::vector<std::string>>(od::value& value) {
  od::array array;
  if (value.get_array().get(array)) return std::nullopt;
  std::vector<std::string> items;
  for (auto item : array) {
    std::string_view s;
    // One element of another type rejects the whole list: ["AB", 5] gives no value, not a list of
    // one. An empty array is a valid, empty list.
    if (item.get_string().get(s)) return std::nullopt;
    items.emplace_back(s);
  }
  return items;
}

// This must stay below the specialization for a list of strings, which it calls for each row; a
// specialization has to be declared before its first use. Rows may differ in length here, as the
// width is checked later by export_alerts_csv.
template <>
std::optional<std::vector<std::vector<std::string>>> ArgReader::convert<std::vector<std::vector<std::string>>>(
    od::value& value) {
  od::array rows;
  if (value.get_array().get(rows)) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (auto row : rows) {
    od::value v;
    if (row.get(v)) return std::nullopt;
    auto fields = convert<std::vector<std::string>>(v);
    if (!fields) return std::nullopt;
    out.push_back(std::move(*fields));
  }
  return out;
}

using Task = std::function<awaitable<CommandResult>()>;

// Wraps a task with no ready answer. The tasks are lambdas that are coroutines, so their captures
// live in the function object and not in the coroutine frame: whoever runs the task must keep it
// alive until the awaitable has finished.
PreparedCall run(Task task) { return PreparedCall{std::nullopt, std::move(task)}; }

// Runs `fn()` wherever `launch` sends it and resumes the calling coroutine on its own executor.
template <typename Launch, typename F>
awaitable<CommandResult> run_elsewhere(Launch launch, F fn) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiation = [launch = std::move(launch), fn = std::move(fn), executor](auto handler) mutable {
    // The completion handler can be moved but not copied, while a std::function needs a copyable
    // callable. Holding the handler through a shared pointer makes the job copyable; fn must be
    // copyable too.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    launch([fn = std::move(fn), executor, shared]() mutable {
      CommandResult result = fn();
      // The job runs on a foreign thread, so the handler is not called there but posted to the
      // executor taken before the suspension. Otherwise the rest of the coroutine would continue
      // on the UI thread or a blocking thread.
      boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
        std::move (*shared)(std::move(result));
      });
    });
  };
  auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(CommandResult)>(
      std::move(initiation), boost::asio::use_awaitable);
  CommandResult result = co_await std::move(op);
  co_return result;
}

// Runs `fn(host)` on the UI thread.
template <typename F>
awaitable<CommandResult> on_ui(std::shared_ptr<WindowHost> host, F fn) {
  // Both lambdas hold the host, so the window object outlives the queued job even if the caller
  // lets go of it meanwhile. Nothing is queued until the returned awaitable is awaited.
  return run_elsewhere([host](std::function<void()> job) { host->run_on_ui(std::move(job)); },
                       [host, fn = std::move(fn)]() { return fn(*host); });
}

// Runs the blocking call `fn()` on the threads meant for it.
template <typename F>
awaitable<CommandResult> blocking(const CommandServices& svc, F fn) {
  // The launcher is copied into the coroutine's parameters, so the reference to svc has to last
  // for this call and not for the whole wait.
  return run_elsewhere(svc.run_blocking, std::move(fn));
}

// Asks the window for an export path and resumes on the calling coroutine's executor with it (none: the user
// cancelled).
awaitable<std::optional<std::string>> choose_export_path(std::shared_ptr<WindowHost> host) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiation = [host, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // run_elsewhere does not fit here, since it resumes with the job's return value, while the
    // chosen path arrives through the chooser's callback. The callback posts it back to the
    // coroutine's executor, so it may be called on the UI thread.
    host->run_on_ui([host, executor, shared] {
      host->choose_export_path(suggested_export_name(), [executor, shared](std::optional<std::string> path) {
        boost::asio::post(executor, [shared, path = std::move(path)]() mutable { std::move (*shared)(std::move(path)); });
      });
    });
  };
  auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<std::string>)>(
      std::move(initiation), boost::asio::use_awaitable);
  std::optional<std::string> path = co_await std::move(op);
  co_return path;
}

CommandResult from_query(QueryResult r) {
  return r.value ? CommandResult::json(std::move(*r.value)) : CommandResult::error(std::move(r.error));
}

// The sense is the reverse of most optionals: a text inside means failure, and an empty one means
// the window call worked and there is nothing to answer.
CommandResult from_shell(std::optional<std::string> error) {
  return error ? CommandResult::error(std::move(*error)) : CommandResult::nothing();
}

PreparedCall no_window(std::string_view command) {
  return PreparedCall{CommandResult::error("command " + std::string(command) + ": no window"), {}};
}

PreparedCall set_always_on_top(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  auto enabled = in.required<bool>("enabled");
  // Arguments are checked before the window, so a malformed call is reported as such even when
  // there is no window.
  if (!in.ok()) return in.failure();
  if (!svc.window) return no_window(command);
  return run([window = svc.window, on = *enabled]() -> awaitable<CommandResult> {
    auto op = on_ui(window, [on](WindowHost& w) { return from_shell(w.set_keep_above(on)); });
    CommandResult result = co_await std::move(op);
    co_return result;
  });
}

PreparedCall close_window(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.window) return no_window(command);
  return run([window = svc.window]() -> awaitable<CommandResult> {
    // The answer travels back through the executor after close() has returned, as for the other
    // window commands.
    auto op = on_ui(window, [](WindowHost& w) { return from_shell(w.close()); });
    CommandResult result = co_await std::move(op);
    co_return result;
  });
}

PreparedCall open_devtools(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.window) return no_window(command);
  return run([window = svc.window]() -> awaitable<CommandResult> {
    log()->info("open_devtools command called");
    auto op = on_ui(window, [](WindowHost& w) { return from_shell(w.show_inspector()); });
    CommandResult result = co_await std::move(op);
    if (result.ok) log()->info("devtools opened");
    co_return result;
  });
}

PreparedCall open_tradingview_cmd(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  auto symbol = in.required<std::string>("symbol");
  if (!in.ok()) return in.failure();
  return run([svc, symbol = std::move(*symbol)]() -> awaitable<CommandResult> {
    auto op = blocking(svc, [symbol] { return from_query(gui::open_tradingview(symbol)); });
    CommandResult result = co_await std::move(op);
    co_return result;
  });
}

// The page's rows of the alert table (after its filters, in its order) to a CSV file the user chooses. The
// page sends the cells as it shows them; the path comes only from the file chooser. Answers
// {"saved":true,"path":...,"rows":N}, or {"saved":false} when the user cancelled.
PreparedCall export_alerts(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  auto columns = in.required<std::vector<std::string>>("columns");
  auto rows = in.required<std::vector<std::vector<std::string>>>("rows");
  if (!in.ok()) return in.failure();
  if (!svc.window) return no_window(command);
  return run([svc, columns = std::move(*columns), rows = std::move(*rows)]() -> awaitable<CommandResult> {
    auto choose = choose_export_path(svc.window);
    std::optional<std::string> path = co_await std::move(choose);
    if (!path) co_return CommandResult::json(R"({"saved":false})");
    // The task's captures are const here, so the columns and rows are copied into the job, which
    // then owns its data on the blocking thread. The write starts after the user has chosen a
    // path; cancelling returned above as a success with saved set to false.
    auto write = blocking(svc, [path = *path, columns, rows] {
      if (auto error = export_alerts_csv(path, columns, rows)) return CommandResult::error(std::move(*error));
      std::string out;
      json::Writer(out).begin_object().key("saved").boolean(true).key("path").string(path).key("rows").uinteger(
          rows.size()).end_object();
      return CommandResult::json(std::move(out));
    });
    CommandResult result = co_await std::move(write);
    co_return result;
  });
}

PreparedCall no_state(std::string_view command) {
  return PreparedCall{CommandResult::error("command " + std::string(command) + ": the back end is not running"), {}};
}

std::string bool_json(bool b) { return b ? "true" : "false"; }

PreparedCall get_alerts_cmd(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.state) return no_state(command);
  return run([state = svc.state]() -> awaitable<CommandResult> {
    co_return CommandResult::json(get_alerts_json(*state->alerts));
  });
}

PreparedCall get_connection_status(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.state) return no_state(command);
  return run([state = svc.state]() -> awaitable<CommandResult> {
    // The two locks are taken one after the other and never nested, in keeping with the rule that
    // no code holds two of them at once. Any protocol other than "quic" is reported as WebSocket.
    const bool connected = state->connected->get();
    const bool quic = state->settings->with_read([](const RuntimeSettings& s) { return s.protocol == "quic"; });
    std::string out;
    json::Writer(out).begin_object().key("connected").boolean(connected).key("protocol").string(
        quic ? "QUIC" : "WebSocket").end_object();
    co_return CommandResult::json(std::move(out));
  });
}

// The flag is chosen by a pointer to member at compile time, so each status command becomes a
// plain function with the signature the registry expects. The ->get() goes through the shared
// pointer to the flag's locked read, and the answer is a bare true or false.
template <std::shared_ptr<ConnectionFlag> AppState::*Flag>
PreparedCall get_flag(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.state) return no_state(command);
  return run([state = svc.state]() -> awaitable<CommandResult> {
    co_return CommandResult::json(bool_json(((*state).*Flag)->get()));
  });
}

PreparedCall clear_alerts_cmd(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.state) return no_state(command);
  return run([svc]() -> awaitable<CommandResult> {
    // Deleting the file is file-system work: kept off the runtime's threads.
    auto op = blocking(svc, [state = svc.state] {
      clear_alerts(*state->alerts, state->cache_path);
      return CommandResult::nothing();
    });
    CommandResult result = co_await std::move(op);
    co_return result;
  });
}

// Debug notation of an optional text: None, or Some("...").
std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

PreparedCall get_settings(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.state) return no_state(command);
  return run([state = svc.state]() -> awaitable<CommandResult> {
    // The lambda returns by value, so the record is copied while the read lock is held and turned
    // into JSON after its release.
    auto copy = state->settings->with_read([](const RuntimeSettings& s) {
      log()->info("get_settings called - api_url: {}, protocol: {}", debug_optional(s.api_url), s.protocol);
      return s;
    });
    co_return CommandResult::json(copy.to_json());
  });
}

// The order carries both the WebSocket address and the QUIC one next to the protocol, whichever is
// selected, so its receiver needs no look at the settings.
ReconnectConfig alert_order(const RuntimeSettings& s) {
  return ReconnectConfig{derive_ws_url(s.api_url_or_default(), "/api/ws/alerts"), s.api_key, s.protocol, s.quic_url};
}
WsReconnectConfig stream_order(const RuntimeSettings& s, std::string_view path) {
  return WsReconnectConfig{derive_ws_url(s.api_url_or_default(), path), s.api_key};
}

// Sends one order, waiting while the channel's slot is full; the channel's error text when it is closed.
template <typename Channel, typename Order>
awaitable<std::optional<std::string>> send_order(Channel& channel, Order order) {
  // as_tuple delivers a closed channel as an error code instead of an exception. The channel is
  // held by reference, so the caller must keep its AppState alive until the send completes; the
  // order itself lives in this coroutine's frame.
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(order),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// The pattern and news orders built from `s`; a closed channel is ignored.
awaitable<CommandResult> send_stream_orders(std::shared_ptr<AppState> state, RuntimeSettings s) {
  auto pattern = send_order(*state->pattern_reconnect_tx, stream_order(s, "/api/ws/patterns"));
  co_await std::move(pattern);
  auto news = send_order(*state->news_reconnect_tx, stream_order(s, "/api/ws/news"));
  co_await std::move(news);
  co_return CommandResult::nothing();
}

// The three reconnect orders built from `s`, in the order alert supervisor, pattern consumer, news consumer.
awaitable<CommandResult> send_reconnect_orders(std::shared_ptr<AppState> state, RuntimeSettings s) {
  auto alert = send_order(*state->reconnect_tx, alert_order(s));
  // A closed alert channel ends the command with an error before the stream orders are tried.
  // Failures of the two stream sends are ignored, so past this point the answer is success.
  auto error = co_await std::move(alert);
  if (error) co_return CommandResult::error(std::move(*error));
  auto streams = send_stream_orders(state, s);
  CommandResult result = co_await std::move(streams);
  co_return result;
}

PreparedCall update_settings(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  auto next = in.required<RuntimeSettings>("settings");
  if (!in.ok()) return in.failure();
  if (!svc.state) return no_state(command);
  return run([svc, next = std::move(*next)]() -> awaitable<CommandResult> {
    const auto& state = svc.state;
    // The old record must be copied before the write below, because both the reconnect decision
    // and the new-key test compare against it.
    const RuntimeSettings old = state->settings->read();
    const bool changed = next.api_url != old.api_url || next.api_key != old.api_key ||
                         next.protocol != old.protocol || next.quic_url != old.quic_url;
    // A new key that the secret store refuses would be gone at the next start without a word: the update is
    // refused whole, before anything changes, so that the user knows and the page (which keeps its record
    // after a failure) and the back end still agree.
    const bool new_key = next.api_key && !next.api_key->empty() && next.api_key != old.api_key;
    if (new_key) {
      auto store = blocking(svc, [key = *next.api_key] {
        auto error = keyring_store(key);
        return error ? CommandResult::error(std::move(*error)) : CommandResult::nothing();
      });
      CommandResult stored = co_await std::move(store);
      if (!stored.ok) {
        log()->warn("Failed to store API key in keyring: {}", stored.text);
        co_return CommandResult::error("The API key could not be stored in the keyring: " + stored.text);
      }
    }
    state->settings->write(next);

    // The secret store and the file are blocking work.
    auto save = blocking(svc, [next, new_key] {
      // Three cases: a new key was already stored above and is skipped, an unchanged key is set
      // again, and an absent or empty key is deleted from the store.
      if (next.api_key && !next.api_key->empty()) {
        if (!new_key) keyring_set(*next.api_key);
      } else {
        delete_api_key();
      }
      auto error = next.save();
      return error ? CommandResult::error(std::move(*error)) : CommandResult::nothing();
    });
    CommandResult saved = co_await std::move(save);
    // An update that leaves all four connection fields as they were ends here with the result of
    // the save, so the running connections are not disturbed by it.
    if (!saved.ok || !changed) co_return saved;

    // This address is built for the log line; the order derives its own from the same settings in
    // alert_order.
    const std::string ws_url = derive_ws_url(next.api_url_or_default(), "/api/ws/alerts");
    log()->info("Connection settings changed, triggering reconnection ({}: {})", next.protocol,
                next.protocol == "quic" ? next.quic_url : ws_url);
    auto orders = send_reconnect_orders(state, next);
    CommandResult result = co_await std::move(orders);
    co_return result;
  });
}

PreparedCall reconnect(std::string_view command, std::string_view, const CommandServices& svc) {
  if (!svc.state) return no_state(command);
  return run([state = svc.state]() -> awaitable<CommandResult> {
    // The order is a self-contained copy made under the read lock, so the lock is free again
    // before the send, which may wait for room in the channel.
    auto order = state->settings->with_read([](const RuntimeSettings& s) { return alert_order(s); });
    log()->info("Manual reconnect requested (all consumers)");
    auto alert = send_order(*state->reconnect_tx, std::move(order));
    auto error = co_await std::move(alert);
    if (error) co_return CommandResult::error(std::move(*error));
    // The stream orders are built from the settings as they are now. The lock is not held across the
    // waits for room (a blocking lock must never be held across a suspension); an update arriving
    // meanwhile sends its own orders afterwards.
    auto streams = send_stream_orders(state, state->settings->read());
    CommandResult result = co_await std::move(streams);
    co_return result;
  });
}

// A query: the base URL and key copied under the settings' read lock, then one request on the runtime's
// HTTP client, which holds no thread while it waits.
template <typename F>
PreparedCall query(std::string_view command, const CommandServices& svc, F request) {
  if (!svc.state) return no_state(command);
  return run([state = svc.state, request = std::move(request)]() -> awaitable<CommandResult> {
    auto ctx = state->settings->with_read([](const RuntimeSettings& s) { return QueryContext::from_settings(s); });
    // The awaitable does not start until it is awaited, so ctx and the captures of request have to
    // outlive this line. Both do: ctx sits in this coroutine's frame and request in the task.
    auto op = request(std::move(ctx));
    QueryResult result = co_await std::move(op);
    co_return from_query(std::move(result));
  });
}

// Commands that take only an optional limit.
template <awaitable<QueryResult> (*Request)(QueryContext, std::optional<std::int64_t>)>
PreparedCall limit_query(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  // An absent or null limit is passed on as an empty optional, and a number is passed on as given.
  // The request function is a template argument, so one body serves several endpoints.
  auto limit = in.optional<std::int64_t>("limit");
  if (!in.ok()) return in.failure();
  return query(command, svc, [limit](const QueryContext& c) { return Request(c, limit); });
}

PreparedCall fetch_news_for_symbols_cmd(std::string_view command, std::string_view args,
                                        const CommandServices& svc) {
  ArgReader in(command, args);
  auto symbols = in.required<std::vector<std::string>>("symbols");
  auto limit = in.optional<std::int64_t>("limit");
  if (!in.ok()) return in.failure();
  // The symbols move from the reader into the request and from there into the task, so nothing
  // refers to the ArgReader, which is gone when the task runs.
  return query(command, svc, [symbols = std::move(*symbols), limit](const QueryContext& c) {
    return fetch_news_for_symbols(c, symbols, limit);
  });
}

PreparedCall fetch_article_content_cmd(std::string_view command, std::string_view args,
                                       const CommandServices& svc) {
  ArgReader in(command, args);
  // The key is in camel case, as is perPage in paged_query, unlike the snake case of the command
  // names. It must match the page's spelling exactly.
  auto id = in.required<std::string>("articleId");
  if (!in.ok()) return in.failure();
  return query(command, svc, [id = std::move(*id)](const QueryContext& c) { return fetch_article_content(c, id); });
}

PreparedCall fetch_candles_cmd(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  auto symbol = in.required<std::string>("symbol");
  auto timeframe = in.optional<std::string>("timeframe");
  auto limit = in.optional<std::int64_t>("limit");
  if (!in.ok()) return in.failure();
  return query(command, svc, [symbol = std::move(*symbol), timeframe, limit](const QueryContext& c) {
    return fetch_candles(c, symbol, timeframe, limit);
  });
}

// Commands that take only a symbol.
template <awaitable<QueryResult> (*Request)(QueryContext, std::string)>
PreparedCall symbol_query(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  auto symbol = in.required<std::string>("symbol");
  if (!in.ok()) return in.failure();
  // The context and the symbol are passed by value into Request, whose coroutine then has its own
  // copies for as long as the request takes.
  return query(command, svc, [symbol = std::move(*symbol)](const QueryContext& c) { return Request(c, symbol); });
}

// Commands that take a symbol and a page.
template <awaitable<QueryResult> (*Request)(QueryContext, std::string, std::optional<std::int64_t>,
                                            std::optional<std::int64_t>)>
PreparedCall paged_query(std::string_view command, std::string_view args, const CommandServices& svc) {
  ArgReader in(command, args);
  auto symbol = in.required<std::string>("symbol");
  // Page and size are independent: either may be left out, and the missing one reaches the request
  // as an empty optional.
  auto page = in.optional<std::int64_t>("page");
  auto per_page = in.optional<std::int64_t>("perPage");
  if (!in.ok()) return in.failure();
  return query(command, svc, [symbol = std::move(*symbol), page, per_page](const QueryContext& c) {
    return Request(c, symbol, page, per_page);
  });
}

// Needs neither window nor back end, so it answers while being prepared, with an empty task, and
// works even before the back end is running.
PreparedCall get_version(std::string_view, std::string_view, const CommandServices&) {
  std::string json;
  json::append_escaped(json, version_text());
  return PreparedCall{CommandResult::json(std::move(json)), {}};
}

}  // namespace

std::string_view version_text() { return QUORVANE_VERSION_TEXT; }

std::string unknown_command_error(std::string_view name) {
  return "unknown command: " + std::string(name);
}

// Names are not checked for duplicates. dispatch takes the first match, so a second entry under
// the same name would never be reached.
void CommandRegistry::add(std::string name, Prepare prepare) {
  entries_.push_back(Entry{std::move(name), std::move(prepare)});
}

std::optional<PreparedCall> CommandRegistry::dispatch(std::string_view name, std::string_view args_json,
                                                      const CommandServices& services) const {
  for (const auto& entry : entries_) {
    // The entry's own name is passed on, not the caller's view, so it stays valid as long as the
    // registry is unchanged. An empty result below means that no entry has this name; a known
    // command that fails still returns a PreparedCall, with the error inside.
    if (entry.name == name) return entry.prepare(entry.name, args_json, services);
  }
  return std::nullopt;
}

// The names are the contract with the page, so renaming one here breaks its callers. A new command
// needs a function with the Prepare signature and one line here; the template instances get that
// signature from their arguments.
CommandRegistry make_command_registry() {
  CommandRegistry r;
  r.add("get_alerts", get_alerts_cmd);
  r.add("get_connection_status", get_connection_status);
  r.add("get_pattern_connection_status", get_flag<&AppState::pattern_connected>);
  r.add("get_news_connection_status", get_flag<&AppState::news_connected>);
  r.add("clear_alerts", clear_alerts_cmd);
  r.add("set_always_on_top", set_always_on_top);
  r.add("close_window", close_window);
  r.add("open_devtools", open_devtools);
  r.add("get_settings", get_settings);
  r.add("update_settings", update_settings);
  r.add("reconnect", reconnect);
  r.add("open_tradingview", open_tradingview_cmd);
  r.add("fetch_article_content", fetch_article_content_cmd);
  r.add("fetch_news_for_symbols", fetch_news_for_symbols_cmd);
  r.add("fetch_recent_news", limit_query<fetch_recent_news>);
  r.add("fetch_recent_alerts", limit_query<fetch_recent_alerts>);
  r.add("fetch_candles", fetch_candles_cmd);
  r.add("fetch_symbol_profile", symbol_query<fetch_symbol_profile>);
  r.add("fetch_symbol_alerts", paged_query<fetch_symbol_alerts>);
  r.add("fetch_symbol_news", paged_query<fetch_symbol_news>);
  r.add("add_to_pattern_watchlist", symbol_query<add_to_pattern_watchlist>);
  r.add("remove_from_pattern_watchlist", symbol_query<remove_from_pattern_watchlist>);
  r.add("get_version", get_version);
  // Beyond the table above: export of the alert log.
  r.add("export_alerts", export_alerts);
  return r;
}

}  // namespace quorvane::gui

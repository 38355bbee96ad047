/*
 * Hands out spdlog loggers that all write to one shared dist_sink, so a sink swapped there reaches
 * loggers that already exist. A single State, guarded by one mutex, holds that sink, the current
 * stdout sink and the loggers by target. Filtering has two stages: a logger's level decides what
 * reaches the sinks, then the stdout sink drops what is below info. Each Capture adds a recording
 * sink and opens the loggers to trace while it lives.
 */
#include "logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace quorvane::logging {
namespace {

// The Z is literal text, right only because make_formatter asks for UTC; %^ and %$ bound the
// coloured part, and %* is filled by LevelFlag.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";
constexpr const char* kDefaultTarget = "quorvane";

// Upper-case level names of fixed width: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      // Critical messages land here too and read as ERROR.
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is registered before set_pattern, which compiles the pattern and looks up '*' at that
  // point.
  f->add_flag<LevelFlag>('*').set_pattern(kPattern);
  return f;
}

struct State {
  std::mutex mu;
  bool initialised = false;
  int captures = 0;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> out;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  // With a capture alive the loggers must let trace through, as a logger drops a message before
  // any sink sees it.
  spdlog::level::level_enum logger_level() const {
    return captures > 0 ? spdlog::level::trace : spdlog::level::info;
  }
  // Call with mu held, since it walks the map that logger_for fills.
  void apply_levels() {
    for (auto& [name, lg] : loggers) lg->set_level(logger_level());
  }
  // Requires mu.
  void install(bool color) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(color ? spdlog::color_mode::always
                                                                                : spdlog::color_mode::never);
    sink->set_formatter(make_formatter());
    sink->set_level(spdlog::level::info);
    // Without the removal, a second call would leave two stdout sinks and print each line twice.
    if (out) dist->remove_sink(out);
    dist->add_sink(sink);
    out = std::move(sink);
    initialised = true;
  }
  // Requires mu.
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    if (!initialised) install(color_from_env());
    auto it = loggers.find(std::string(target));
    if (it != loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(target), dist);
    lg->set_level(logger_level());
    loggers.emplace(std::string(target), lg);
    return lg;
  }
  static bool color_from_env() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
  }
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may be used during static destruction
  return *s;
}

}  // namespace

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  explicit Sink() { set_formatter_(make_formatter()); }

  // Takes the mutex that base_sink holds around sink_it_, so the copy cannot overlap a push.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The formatter ends the text with a line end, which the loop takes off together with any the
    // message itself ended in.
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

void init(bool color) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> fallback;
  {
    std::lock_guard lock(s.mu);
    // Installing first sets initialised, so logger_for does not install another sink from the
    // environment.
    s.install(color);
    fallback = s.logger_for(kDefaultTarget);
  }
  // Code that logs through spdlog's free functions reaches the same sinks.
  spdlog::set_default_logger(fallback);
}

void init_from_env() { init(State::color_from_env()); }

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.logger_for(target);
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.dist->add_sink(sink_);
  ++s.captures;
  s.apply_levels();
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.dist->remove_sink(sink_);
  // Levels return to info when the last capture goes: with two alive, the first to end leaves the
  // count at 1 and the loggers at trace.
  --s.captures;
  s.apply_levels();
}

std::vector<std::string> Capture::lines() const { return sink_->snapshot(); }

bool Capture::contains(std::string_view text) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace quorvane::logging

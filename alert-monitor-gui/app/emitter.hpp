#pragma once
// The one way the long-running tasks reach the page: a named event with a JSON payload.
// The desktop shell implements it; tests implement it with a recorder.

#include <string>
#include <string_view>

namespace quorvane::gui {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload_json` is already-serialised JSON text. Thread-safe; a failure to deliver is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace quorvane::gui

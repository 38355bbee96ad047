#pragma once
// The one way the long-running tasks reach the page: a named event with a JSON payload.
// The desktop shell implements it; tests implement it with a recorder.

#include <string>
#include <string_view>

#include "formatter.hpp"

namespace quorvane::gui {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload_json` is already-serialised JSON text. Thread-safe; a failure to deliver is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // A "new-alert" event given as the short form of the row's text that the alert list keeps
  // (core::alert_row_short_text). An emitter that writes a batch for the page writes the JSON text straight
  // into it; this one writes it here.
  virtual void emit_alert_row(std::string shortened) { emit("new-alert", core::alert_row_json(shortened)); }
};

}  // namespace quorvane::gui

#pragma once
// The one way the long-running tasks reach the page: a named event with a JSON payload.
// The desktop shell implements it; tests implement it with a recorder.

#include <memory>
#include <string>
#include <string_view>

#include "formatter.hpp"

namespace quorvane::gui {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload_json` is already-serialised JSON text. Thread-safe; a failure to deliver is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // A "new-alert" event given as the decoded row, which the alert list shares. An emitter that writes a
  // batch for the page writes the row's JSON text straight into it; this one writes it here.
  virtual void emit_alert_row(std::shared_ptr<const core::AlertRow> row) {
    emit("new-alert", core::alert_row_to_json(*row));
  }
};

}  // namespace quorvane::gui

/*
 * Turns a caught exception into the record the operator sees: the report's form picks the emitter,
 * failure_text supplies the warning, and nothing thrown on the way gets out.
 */
#include "companion/watcher/nonfatal.h"

namespace velbrook::watcher {

// The pointer must hold an exception, since std::rethrow_exception does not accept a null one.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void report_nonfatal_failure(const RuntimeEventTarget& events, const FailureReport& report,
                             const std::exception_ptr& failure) noexcept {
  try {
    switch (report.form) {
      case FailureReport::Form::none:
        return;
      case FailureReport::Form::state_store_warning: {
        bj::object record =
            emit_state_store_warning(events, report.event, failure_text(failure), report.extra);
        // The record is emitted before it is collected, so a failed push_back costs just the
        // collected copy.
        if (report.collected) report.collected->push_back(std::move(record));
        return;
      }
      case FailureReport::Form::diagnostic: {
        bj::object record = emit_startup_diagnostic_event(
            events, report.event, bj::object{{"ok", false}, {"warning", failure_text(failure)}});
        if (report.collected) report.collected->push_back(std::move(record));
        return;
      }
    }
  } catch (...) {
    // Reporting is itself best effort: a step that failed still must not stop the watcher.
  }
}

}  // namespace velbrook::watcher

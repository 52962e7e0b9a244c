// Fail-soft steps: side work whose failure must never stop the watcher (state store writes and
// lookups that do not decide publishing, enrichment, asset work, the operator window's hooks).
// One helper runs such a step and turns its failure into the record the operator sees, so every
// such step fails the same way.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "companion/common/json.h"
#include "companion/watcher/event_log.h"

namespace velbrook::watcher {

namespace bj = boost::json;

// What the failure of a fail-soft step becomes.
struct FailureReport {
  enum class Form {
    state_store_warning,  // `event`, `logged_utc`, `ok` false, `state_db`, `warning`, the extra
    diagnostic,           // `event`, `logged_utc`, `ok` false, `warning`
    none,                 // nothing: the step's own service reports its failures
  };

  static FailureReport state_store_warning(std::string_view event, bj::object extra = {},
                                           bj::array* collected = nullptr) {
    return {Form::state_store_warning, std::string(event), std::move(extra), collected};
  }
  static FailureReport diagnostic(std::string_view event) {
    return {Form::diagnostic, std::string(event), {}, nullptr};
  }
  static FailureReport none() { return {Form::none, {}, {}, nullptr}; }

  Form form = Form::none;
  std::string event;
  bj::object extra;
  bj::array* collected = nullptr;  // also receives the record, when given
};

// The text a failure is reported with: its message, also for one that is not a std::exception.
std::string failure_text(const std::exception_ptr& failure);

// Writes the record of a failed step to the event log and standard error (failures of either
// ignored). Never raises.
void report_nonfatal_failure(const RuntimeEventTarget& events, const FailureReport& report,
                             const std::exception_ptr& failure) noexcept;

// Runs step(); returns whether it succeeded. A failure of any kind becomes the report's record
// and false.
template <class Step>
bool run_nonfatal(const RuntimeEventTarget& events, const FailureReport& report,
                  Step&& step) noexcept {
  try {
    std::forward<Step>(step)();
    return true;
  } catch (...) {
    report_nonfatal_failure(events, report, std::current_exception());
    return false;
  }
}

}  // namespace velbrook::watcher

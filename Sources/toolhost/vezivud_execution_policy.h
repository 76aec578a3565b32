#pragma once

#include <QString>

namespace sylvarin {

// What one execution may do through its tool host: which service tools it is
// offered, which local tools exist and which argument forms pass. A value,
// fixed for the execution's whole life.
struct VezivudExecutionPolicy {
  enum class Kind { mailReview, standard, structuredWorkflow, meetingBooking };

  Kind kind = Kind::standard;
  // Only for mailReview: the mail account the review is bound to.
  QString account;

  static VezivudExecutionPolicy mailReview(QString account) { return {Kind::mailReview, std::move(account)}; }
  static VezivudExecutionPolicy standard() { return {Kind::standard, {}}; }
  static VezivudExecutionPolicy structuredWorkflow() { return {Kind::structuredWorkflow, {}}; }
  static VezivudExecutionPolicy meetingBooking() { return {Kind::meetingBooking, {}}; }

  bool isStandard() const { return kind == Kind::standard; }

  friend bool operator==(const VezivudExecutionPolicy&, const VezivudExecutionPolicy&) = default;
};

}  // namespace sylvarin

#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class MeetingOrganizerView : public PlaceholderPage {
 public:
  explicit MeetingOrganizerView(AppState& state, CloudRecord entity, std::function<void(const QString&)> onBooked, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Organize a meeting"), parent) {
    (void)state;
    (void)entity;
    (void)onBooked;
  }
};

}  // namespace sylvarin

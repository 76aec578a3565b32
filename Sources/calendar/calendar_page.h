#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class CalendarPage : public PlaceholderPage {
 public:
  explicit CalendarPage(AppState& state, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Calendar"), parent) {
    (void)state;
  }
};

}  // namespace sylvarin

#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class TaskPage : public PlaceholderPage {
 public:
  explicit TaskPage(AppState& state, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Tasks"), parent) {
    (void)state;
  }
};

}  // namespace sylvarin

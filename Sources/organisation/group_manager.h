#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class GroupManager : public PlaceholderPage {
 public:
  explicit GroupManager(AppState& state, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Entity groups"), parent) {
    (void)state;
  }
};

}  // namespace sylvarin

#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class FindEntitiesPage : public PlaceholderPage {
 public:
  explicit FindEntitiesPage(AppState& state, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Find entities"), parent) {
    (void)state;
  }
};

}  // namespace sylvarin

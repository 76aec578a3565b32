#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class LinkedInPage : public PlaceholderPage {
 public:
  explicit LinkedInPage(AppState& state, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("LinkedIn"), parent) {
    (void)state;
  }
};

}  // namespace sylvarin

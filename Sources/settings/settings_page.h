#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class SettingsPage : public PlaceholderPage {
 public:
  explicit SettingsPage(AppState& state, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Settings"), parent) {
    (void)state;
  }
};

}  // namespace sylvarin

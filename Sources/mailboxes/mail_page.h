#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class MailPage : public PlaceholderPage {
 public:
  explicit MailPage(AppState& state, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Mail"), parent) {
    (void)state;
  }
};

}  // namespace sylvarin

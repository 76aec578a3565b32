/*
 * A placeholder page that uses its record just to tell adding from editing: without one, the
 * object name becomes "placeholder:Add varrow".
 */
#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class VarrowPage : public PlaceholderPage {
 public:
  explicit VarrowPage(AppState& state, std::optional<CloudRecord> record, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Edit varrow"), parent) {
    (void)state;
    if (!record) setObjectName(QStringLiteral("placeholder:Add varrow"));
  }
};

}  // namespace sylvarin

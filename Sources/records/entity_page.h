/*
 * Shows a placeholder page whose object name tells three cases apart: a named record, a record
 * without a name, shown as "Entity", and an entity being added.
 */
#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class EntityPage : public PlaceholderPage {
 public:
  explicit EntityPage(AppState& state, std::optional<CloudRecord> record, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Entity"), parent) {
    (void)state;
    if (record) setObjectName(QStringLiteral("placeholder:") + (record->name().isEmpty() ? QStringLiteral("Entity") : record->name()));
    else setObjectName(QStringLiteral("placeholder:Add entity"));
  }
};

}  // namespace sylvarin

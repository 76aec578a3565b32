/*
 * Shows the placeholder page titled Chat, leaving the state, cloud and attachments it is handed
 * unused and passing only the parent on.
 */
#pragma once

#include "app/app_state.h"
#include "app/placeholder_page.h"

namespace sylvarin {

// Placeholder until its subsystem lands.
class ChatPage : public PlaceholderPage {
 public:
  explicit ChatPage(AppState& state, std::shared_ptr<Cloud> scopedCloud, ChatAttachments& attachments, QWidget* parent = nullptr) : PlaceholderPage(QStringLiteral("Chat"), parent) {
    (void)state;
    (void)scopedCloud;
    (void)attachments;
  }
};

}  // namespace sylvarin

#pragma once

#include "app/app_state.h"
#include "app/plain_button.h"
#include "platform/spawn.h"

#include <QPointer>

namespace sylvarin {

// Placeholder of the sidebar's conversation row until the chat subsystem
// lands: it shows the name ("New chat" when it has none) and opens the
// conversation when clicked. Pin, delete and the schedule badge are the chat
// subsystem's.
class ChatSidebarRow : public PlainButton {
 public:
  ChatSidebarRow(AppState& state, const CloudRecord& chat, QUuid owner, QWidget* parent = nullptr)
      : PlainButton(QString(), parent), id_(chat.id()) {
    showChat(chat);
    setPadding(QMargins(8, 6, 8, 6));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QPointer<AppState> target(&state);
    const QString id = id_;
    connect(this, &QAbstractButton::clicked, this, [target, id, owner] {
      if (target) spawn(target->openChat(id, owner, true));
    });
  }
  const QString& chatId() const { return id_; }
  // The record of the same conversation, newer.
  void showChat(const CloudRecord& chat) {
    const QString title = chat.name();
    setTitle(title.isEmpty() ? QStringLiteral("New chat") : title);
  }

 private:
  QString id_;
};

}  // namespace sylvarin

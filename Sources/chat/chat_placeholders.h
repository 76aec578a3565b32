#pragma once

#include "chat/chat_types.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>

namespace sylvarin {

// Placeholders of the chat subsystem's stores until it lands. None of them
// reads or writes a file: the attachment store holds no attachments, and no
// deletion receipt is ever found, so nothing is retired or held.
class ChatAttachments {
 public:
  void configure(const QString& account, const QUuid& binding) {
    account_ = account;
    binding_ = binding;
  }
  void sent(const QString& workID, const QList<QString>& ids) {
    (void)workID;
    (void)ids;
  }
  void reset() {
    account_.clear();
    binding_ = QUuid();
    heldWorkIDs.clear();
  }
  QSet<QString> heldWorkIDs;

 private:
  QString account_;
  QUuid binding_;
};

namespace ChatDeleteReceipts {
inline QHash<QString, ChatDeleteReceipt> load(const QString& account) {
  (void)account;
  return {};
}
}  // namespace ChatDeleteReceipts

}  // namespace sylvarin

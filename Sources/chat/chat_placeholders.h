#pragma once

#include "chat/chat_types.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>

namespace sylvarin {

// Placeholder of the attachment store until it lands: it reads and writes no
// file and holds no attachments, so nothing is retired or held.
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

}  // namespace sylvarin

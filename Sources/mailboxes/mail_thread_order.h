#pragma once

#include "platform/cancellation_token.h"

#include <QList>
#include <QSet>
#include <QString>

#include <utility>

namespace sylvarin {

// The identifying headers of one message of a conversation, as the reader
// fills them: absent texts empty, an absent time 0.
struct MailThreadHeader {
  QString id;          // the service's record id; expansion key and tie-break
  QString header;      // raw Message-ID
  QString reply;       // raw In-Reply-To
  QString references;  // raw References
  double time = 0;     // sending time, only compared

  friend bool operator==(const MailThreadHeader&, const MailThreadHeader&) = default;
};

// The reply trees of one conversation, by index into the header list it was
// built from. Every index stands exactly once, in `roots` or in one list of
// `children`; parents never loop.
struct MailThreadOrder {
  QList<int> roots;
  QList<QList<int>> children;

  // Pure; safe on any thread. Throws OperationCancelled (only) when `cancel`
  // is cancelled: checked before each message of the identifier, parent and
  // loop passes and at every step of a parent walk.
  static MailThreadOrder build(const QList<MailThreadHeader>& headers,
                               const CancellationToken& cancel = CancellationToken());

  // The rows on show, depth-first in pre-order: roots at depth 0; the replies
  // of a message only when its id is in `expanded`. `headers` must be the
  // list the tree was built from.
  QList<std::pair<int, int>> visible(const QSet<QString>& expanded, const QList<MailThreadHeader>& headers) const;

  friend bool operator==(const MailThreadOrder&, const MailThreadOrder&) = default;
};

// The message identifiers in a header text, in order: "<", one or more
// characters that are neither angle bracket nor white space, ">".
QStringList mailMessageIdentifiers(const QString& text);

}  // namespace sylvarin

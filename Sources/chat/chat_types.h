#pragma once

#include "cloud/cloud_record.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

namespace sylvarin {

struct ChatMessage {
  QString id;
  QString role;
  QString text;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct Conversation {
  CloudRecord job;
  QList<ChatMessage> messages;
  QList<CloudRecord> files;
  QJsonObject projection;
  QList<CloudRecord> mailDrafts;
  bool mailSending = false;
};

struct ChatDeleteReceipt {
  QString id;
  QString title;
  QString state;
  qint64 revision = 0;
  qint64 titleRevision = 0;
  QList<QString> fileIDs;
  bool accepted = false;
};

}  // namespace sylvarin

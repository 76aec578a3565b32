#pragma once

#include "cloud/cloud_record.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

namespace sylvarin {

struct ConversationPages;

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
  QJsonObject mailSending;
  // What the read collected and where it stopped, for a later read of only
  // the newest page (Conversations::readNewest); none for a conversation
  // built elsewhere.
  std::shared_ptr<const ConversationPages> pages;

  // The native record runs the day's preparation.
  bool isPreparation() const;
  // Queued and not waiting for the owner's answer.
  bool canRunLocally() const;
  QString statusTitle() const;
  QString displayTitle() const;
  // The open question has been posted as the agent's message since the owner
  // last wrote.
  bool questionIsVisible(const QList<ChatMessage>& messages) const;
};

struct ChatDeleteReceipt {
  QString id;
  QString title;
  QString state;
  qint64 revision = 0;
  qint64 titleRevision = 0;
  QList<QString> fileIDs;
  bool accepted = false;

  // The chat-list row shown while the conversation is missing from the
  // service's list.
  CloudRecord row() const;
  friend bool operator==(const ChatDeleteReceipt&, const ChatDeleteReceipt&) = default;
};

}  // namespace sylvarin

#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace sylvarin {

// How a conversation's file is previewed: by the extension of its name and
// its kind.
namespace ChatFileRules {

constexpr qsizetype textPreviewBytes = 131'072;
inline const QString cannotVerify = QStringLiteral("Could not verify this file.");
inline const QString downloadToOpen = QStringLiteral("Download to open this file.");
inline const QString shortenedNote = QStringLiteral("Preview shortened. Download the full file.");
inline const QString previewUnavailable = QStringLiteral("Preview unavailable. Download the original.");

enum class Mode { text, preview, none };

// The part after the last dot, lowercased; "" without a dot.
QString extension(const QString& name);
bool isTextExtension(const QString& extension);
Mode mode(const CloudRecord& file);

// The first 131,072 bytes, and whether that is less than the whole. Only a
// shortened prefix loses up to three final bytes to end on a whole UTF-8
// character.
struct TextPreview {
  QString text;  // the decoded prefix, or "Download to open this file."
  bool shortened = false;
};
TextPreview textPreview(const QByteArray& original);

// The record's "id" and "work_id" as UUIDs (36-character hyphenated form),
// or none when either is not.
struct FileIds {
  QString work;
  QString id;
};
std::optional<FileIds> fileIds(const CloudRecord& file);

// GET /api/chat-files/<work_id>/<id>/download under the session `binding`,
// then the size and digest check of the record; throws
// "File verification failed. Download it again." on a mismatch.
QCoro::Task<QByteArray> original(std::shared_ptr<Cloud> cloud, CloudRecord file, QUuid binding);

}  // namespace ChatFileRules

}  // namespace sylvarin

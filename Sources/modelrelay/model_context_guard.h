#pragma once

#include "modelrelay/strict_json.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace sylvarin {

// The record of everything the owner, the service and the tools handed the
// local agent in one execution, and the check every chat completion of that
// execution passes before it leaves the machine: what was recorded must still
// be there verbatim, and earlier turns may only grow at one place.
//
// Called from the bridge's thread, the tool host and the main thread; one
// mutex serialises them, and a verification holds it for its whole check.
// Texts are compared in Unicode normalisation form C on both sides, so
// canonically equivalent texts count as equal (containment included).
class ModelContextGuard {
 public:
  static constexpr qint64 retainedLimit = 2 * 1024 * 1024;
  static constexpr qsizetype entryLimit = 2048;
  static constexpr qsizetype bodyLimit = 3 * 1024 * 1024;
  static constexpr qsizetype messageLimit = 4096;
  static constexpr qint64 attachmentSizeLimit = 50 * 1024 * 1024;
  static constexpr qsizetype reasonLimit = 1000;

  explicit ModelContextGuard(const QString& model);
  virtual ~ModelContextGuard() = default;
  ModelContextGuard(const ModelContextGuard&) = delete;
  ModelContextGuard& operator=(const ModelContextGuard&) = delete;

  const QString& model() const { return model_; }

  // Recordings. Each failure ends the guard as refused and rethrows
  // (VozaError::invalidResponse).
  void notePrompt(const QString& text);
  void noteInstructions(const QString& text);
  // The tool host's operations are virtual, so its tests can stand in for
  // the model's side.
  virtual void noteOwnerInstruction(const QString& id, const QString& text, const QJsonArray& attachments);
  virtual void noteTool(const QString& tool, const QJsonObject& result, const std::optional<QJsonObject>& fileRange);

  // Queries.
  virtual bool ownerInstructionWasVerified(const QString& id) const;
  virtual bool toolSourceWasVerified(const QString& tool, const QString& text) const;

  // Endings; each acts once, on an active guard, and calls the refusal
  // handler (after unlocking) except close().
  void refuse(bool sourceUnavailable);
  virtual void rejectToolSource() { refuse(true); }
  // The same, with the reason in the system's own words for the owner (such
  // as a tool result too large to pass on); empty when there is no more to
  // say than that the operation could not be confirmed.
  void rejectToolSource(const QString& reason);
  // `reason`: what the model service said or did, as one plain sentence for
  // the owner (its own error message, a refusal's status, a bound it
  // overran); empty when the failure tells nothing more than the cut.
  void failUpstream(const QString& reason = QString());
  virtual void close();

  QUuid pauseGeneration();
  void resumeGeneration(const QUuid& token);

  // Installs the handler and answers whether the guard was already refused.
  bool setRefusalHandler(std::function<void()> handler);

  bool refused() const;
  bool sourceFailed() const;
  bool upstreamFailed() const;
  // The reason given to failUpstream(), bounded by reasonLimit characters.
  QString upstreamReason() const;
  // The reason given to rejectToolSource(reason) when it ended the guard.
  QString sourceReason() const;
  QMap<QString, qint64> audit() const;

  // Admits the body of one chat completion or throws: OperationCancelled
  // (guard ended, or a pause in force; the latter leaves it active),
  // VozaError::invalidResponse, JsonError, or SylvarinError::message for a
  // changed or incomplete conversation.
  void verify(const QByteArray& body);
  // The same for a body the caller has read strictly already.
  void verify(const StrictJSONBody& body);

 private:
  struct Receipt {
    QString tool;
    QStringList texts;  // normalised
    // Of each text, the forms a request may carry it in (originalForms), made
    // when it is recorded rather than on every verification.
    QList<QStringList> forms;
    // Hashes of the texts' runs that a result carrying them holds too
    // (runAnchors), made with the forms.
    std::vector<quint64> anchors;
    // Of each text, its textHash.
    std::vector<quint64> hashes;
  };
  struct FileSource {
    qint64 size = 0;
    QString sha256;  // lowercase
    std::map<qint64, QByteArray> chunks;
  };
  struct PreparedRange {
    QString id;
    FileSource file;
    qint64 newBytes = 0;
  };
  struct Verification;

  void retain(qint64 count);
  void dropRecord();
  void noteText(QStringList& list, const QString& text);
  std::optional<PreparedRange> prepareFileRange(const QJsonObject& range) const;
  // Runs under the lock; sets `paused` when it failed because of a pause.
  // `body` is the request's text that `messages` were read from.
  void verifyMessages(const QJsonArray& messages, QByteArrayView body, bool& paused);
  // The recorded text and up to three JSON-escaped forms of it, as they would
  // appear embedded once, twice or three times in JSON string values.
  static QStringList originalForms(const QString& recorded);
  static std::vector<quint64> runAnchors(const QStringList& texts);
  static std::vector<quint32> indexKeys(const QString& text);
  // Whether a result that is the (normalised) text has no other leaf.
  static bool isSoleLeaf(const QString& text);
  // A hash of the text's characters, told apart from qHash by its speed: a
  // request's results are hashed whole on every verification.
  static quint64 textHash(QStringView text);
  // The same for bytes (a text's canonical encoding).
  static quint64 bytesHash(QByteArrayView bytes);

  const QString model_;
  mutable std::mutex lock_;
  QList<Receipt> sources_;
  // A recorded text with the keys a result that is exactly that text holds
  // in the verification's index of results (indexKeys), made with its forms.
  struct RecordedText {
    QString text;  // shared with its receipt's
    std::vector<quint32> keys;
    quint64 hash = 0;  // textHash
    // The text as a request's message encodes it (ModelJSON::encodedString):
    // a result whose encoding is this one is the text, without decoding it.
    QByteArray encoding;
    // The text as the leaves of a result that is the text, when it is its
    // only leaf (no JSON text); empty otherwise, and then read again.
    QStringList leaves;
  };
  // The recorded texts, each under its textHash, the first of a hash only
  // (a text equal to it has its keys; a result equal to another text of the
  // same hash is indexed from its own runs). Kept flat: the index of results
  // looks up every result's texts.
  std::vector<RecordedText> recordedTexts_;
  QHash<quint64, std::size_t> recordedByHash_;
  // The same, each under its encoding's bytesHash (the first of a hash only).
  QHash<quint64, std::size_t> recordedByEncoding_;
  // The recorded text a result's canonical encoding (a string's) gives, or
  // none: a result read to be any other text is decoded.
  const RecordedText* recordedEncodedAs(QByteArrayView encoding) const;
  QStringList prompts_;
  QStringList instructions_;
  QMap<QString, QString> ownerInstructions_;
  QSet<QString> verifiedOwnerInstructions_;
  QMap<QString, QSet<QString>> ownerFiles_;
  QMap<QString, FileSource> files_;
  QSet<QString> verifiedFiles_;
  qint64 retainedBytes_ = 0;
  bool active_ = true;
  QList<QByteArray> admittedMessages_;
  // What the verification that admitted them read of admittedMessages_, so
  // that the next one need not decode them again: which are "tool"
  // messages, and the index of the last "assistant" one (-1: none).
  std::vector<bool> admittedTools_;
  qsizetype admittedLastAssistant_ = -1;
  bool refused_ = false;
  bool upstreamFailed_ = false;
  QString upstreamReason_;
  QString sourceReason_;
  bool sourceFailed_ = false;
  QSet<QUuid> generationPauses_;
  std::function<void()> refusalHandler_;
  QMap<QString, qint64> audit_;
  qsizetype verifiedSourceCount_ = 0;
};

}  // namespace sylvarin

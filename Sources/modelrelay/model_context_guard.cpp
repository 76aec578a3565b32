/*
 * Holds the record under lock_ and ends it at the first failure. The note methods check their
 * input, charge its size through retain() and only then store it, so a refused call leaves nothing
 * half recorded. verify() checks the request's envelope before handing the messages to
 * verifyMessages() under the lock, and the two WasVerified queries answer from the marks kept
 * beside the record. A failure leaves the locked scope first and then goes through refuse(), which
 * clears active_, drops the record and calls the handler. Nothing here sets active_ again, so an
 * ended guard takes no further recordings.
 */
#include "modelrelay/model_context_guard.h"

#include "cloud/voza_error.h"
#include "modelrelay/model_json.h"
#include "modelrelay/strict_json.h"
#include "toolconnection/vezivud_mcp_result.h"

#include <QJsonDocument>

namespace sylvarin {

namespace {

// QString compares code units, so "é" as U+00E9 and as "e" plus U+0301 would differ. Both sides of
// a comparison have to pass through here.
QString nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

// A SHA-256 digest is 32 bytes, hence 64 digits. Comparing with the ASCII ranges keeps out digits
// of other scripts.
bool isHexDigest(const QString& text) {
  if (text.size() != 64) return false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return false;
  }
  return true;
}

// Standard, padded Base64 and nothing else: no white space, no missing
// padding, padding only at the end.
std::optional<QByteArray> strictBase64(const QString& text) {
  if (text.isEmpty() || text.size() % 4 != 0) return std::nullopt;
  qsizetype padding = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return std::nullopt;
  }
  // "QUI=" ends in one padding character and "QQ==" in two. "Q===" passes the length test but is
  // refused here, since one character carries six bits, too few for a byte.
  if (padding > 2) return std::nullopt;
  return QByteArray::fromBase64(text.toLatin1());
}

}  // namespace

ModelContextGuard::ModelContextGuard(const QString& model) : model_(model) {}

// Needs lock_ held, and runs before the caller stores anything, as it throws without changing the
// count. The limit itself may be reached: with 2097000 bytes kept, 152 more fit and 153 do not.
// The entry test comes before the new entry is added, hence >= rather than >.
void ModelContextGuard::retain(qint64 count) {
  if (!active_ || count <= 0) throw VozaError::invalidResponse();
  if (retainedBytes_ + count > retainedLimit) throw VozaError::invalidResponse();
  if (sources_.size() + prompts_.size() + instructions_.size() >= entryLimit) throw VozaError::invalidResponse();
  retainedBytes_ += count;
}

// Needs lock_ held and active_ already cleared. The end flags, the reasons and audit_ stay, so
// their getters still answer afterwards. verifiedSourceCount_ stays too; toolSourceWasVerified()
// tests active_ before it uses the count.
void ModelContextGuard::dropRecord() {
  sources_.clear();
  recordedTexts_.clear();
  recordedByHash_.clear();
  recordedByEncoding_.clear();
  prompts_.clear();
  instructions_.clear();
  admittedMessages_.clear();
  admittedTools_.clear();
  admittedLastAssistant_ = -1;
  ownerInstructions_.clear();
  verifiedOwnerInstructions_.clear();
  ownerFiles_.clear();
  files_.clear();
  verifiedFiles_.clear();
  retainedBytes_ = 0;
}

void ModelContextGuard::noteText(QStringList& list, const QString& text) {
  try {
    std::lock_guard locked(lock_);
    retain(text.toUtf8().size());
    list.append(nfc(text));
    return;
  } catch (const VozaError&) {
  }
  // Reached only after the try block has released lock_. refuse() takes the same non-recursive
  // mutex and would deadlock if called from inside.
  refuse(false);
  throw VozaError::invalidResponse();
}

void ModelContextGuard::notePrompt(const QString& text) { noteText(prompts_, text); }

void ModelContextGuard::noteInstructions(const QString& text) { noteText(instructions_, text); }

// Repeating an instruction with the same id, text and files is accepted and charged once; the same
// id with other content ends the guard. Attachments of other messages are skipped, while a
// malformed one of this message fails the whole call.
void ModelContextGuard::noteOwnerInstruction(const QString& id, const QString& text, const QJsonArray& attachments) {
  try {
    std::lock_guard locked(lock_);
    if (id.isEmpty() || text.isEmpty()) throw VozaError::invalidResponse();
    QSet<QString> ids;
    QMap<QString, FileSource> added;
    for (const QJsonValue& value : attachments) {
      const QJsonObject attachment = value.toObject();
      const QJsonValue messageId = attachment.value(QLatin1String("message_id"));
      if (attachment.isEmpty() || !messageId.isString() || messageId.toString() != id) continue;
      const QJsonValue fileId = attachment.value(QLatin1String("id"));
      const std::optional<std::int64_t> size = vezivudInteger(attachment.value(QLatin1String("size")));
      const QJsonValue digest = attachment.value(QLatin1String("sha256"));
      if (!fileId.isString() || fileId.toString().isEmpty() || !size || *size < 1 || *size > attachmentSizeLimit ||
          !digest.isString() || !isHexDigest(digest.toString()))
        throw VozaError::invalidResponse();
      // Hexadecimal case carries no meaning; the check of delivered bytes
      // compares with a lowercase digest.
      const QString sha256 = digest.toString().toLower();
      ids.insert(fileId.toString());
      // A file already known from another instruction must agree in size and digest. It is not
      // added again, because a fresh FileSource would replace the one that holds its chunks.
      const auto known = files_.constFind(fileId.toString());
      if (known != files_.constEnd()) {
        if (known->size != *size || known->sha256 != sha256) throw VozaError::invalidResponse();
      } else {
        // The same file may also be listed twice within this call, before files_ knows it, so the
        // pending entries are compared as well.
        const auto pending = added.constFind(fileId.toString());
        if (pending != added.constEnd() && (pending->size != *size || pending->sha256 != sha256))
          throw VozaError::invalidResponse();
        added.insert(fileId.toString(), FileSource{*size, sha256, {}});
      }
    }
    const auto existing = ownerInstructions_.constFind(id);
    if (existing != ownerInstructions_.constEnd()) {
      if (*existing != nfc(text) || ownerFiles_.value(id) != ids) throw VozaError::invalidResponse();
      return;
    }
    // The last step that can refuse; files_, ownerInstructions_ and ownerFiles_ change together
    // after it.
    retain(id.toUtf8().size() + text.toUtf8().size());
    for (auto it = added.cbegin(); it != added.cend(); ++it) files_.insert(it.key(), it.value());
    ownerInstructions_.insert(id, nfc(text));
    ownerFiles_.insert(id, ids);
    return;
  } catch (const VozaError&) {
  }
  refuse(false);
  throw VozaError::invalidResponse();
}

// Works on a copy of the file's entry, so that noteTool() can charge newBytes before it stores
// anything. A file that no owner instruction named gives nullopt, and the result is then recorded
// as plain text. Needs lock_ held.
std::optional<ModelContextGuard::PreparedRange> ModelContextGuard::prepareFileRange(const QJsonObject& range) const {
  const QJsonValue fileValue = range.value(QLatin1String("file"));
  if (!active_ || !fileValue.isObject() || !fileValue.toObject().value(QLatin1String("id")).isString())
    throw VozaError::invalidResponse();
  const QJsonObject file = fileValue.toObject();
  const QString id = file.value(QLatin1String("id")).toString();
  const auto known = files_.constFind(id);
  if (known == files_.constEnd()) return std::nullopt;
  const std::optional<std::int64_t> size = vezivudInteger(file.value(QLatin1String("size")));
  const QJsonValue digest = file.value(QLatin1String("sha256"));
  if (!size || *size != known->size || !digest.isString() || digest.toString().toLower() != known->sha256)
    throw VozaError::invalidResponse();
  const std::optional<std::int64_t> offset = vezivudInteger(range.value(QLatin1String("offset")));
  const QJsonValue base64 = range.value(QLatin1String("base64"));
  if (!offset || *offset < 0 || !base64.isString()) throw VozaError::invalidResponse();
  const std::optional<QByteArray> bytes = strictBase64(base64.toString());
  if (!bytes || bytes->isEmpty() || *offset + bytes->size() > known->size) throw VozaError::invalidResponse();
  PreparedRange prepared{id, *known, 0};
  const auto chunk = prepared.file.chunks.find(*offset);
  // Reading the same offset again must give identical bytes. It then leaves newBytes at 0, so the
  // repeat is not charged to the limit a second time.
  if (chunk != prepared.file.chunks.end()) {
    if (chunk->second != *bytes) throw VozaError::invalidResponse();
    return prepared;
  }
  prepared.file.chunks.emplace(*offset, *bytes);
  prepared.newBytes = bytes->size();
  return prepared;
}

// Items of types other than text are passed over, but an empty text, an item that is no object, or
// a result without any text ends the guard.
void ModelContextGuard::noteTool(const QString& tool, const QJsonObject& result,
                                 const std::optional<QJsonObject>& fileRange) {
  QStringList texts;
  bool wellFormed = result.value(QLatin1String("content")).isArray();
  for (const QJsonValue& item : result.value(QLatin1String("content")).toArray()) {
    if (!item.isObject()) {
      wellFormed = false;
      break;
    }
    const QJsonObject object = item.toObject();
    if (object.value(QLatin1String("type")) != QJsonValue(QStringLiteral("text"))) continue;
    const QJsonValue text = object.value(QLatin1String("text"));
    if (!text.isString() || text.toString().isEmpty()) {
      wellFormed = false;
      break;
    }
    texts.append(text.toString());
  }
  if (wellFormed && !texts.isEmpty()) {
    try {
      // The forms are the text's alone: made outside the lock.
      QStringList normalised;
      QList<QStringList> forms;
      std::vector<std::vector<quint32>> keys;
      std::vector<quint64> hashes;
      QList<QByteArray> encodings;
      std::vector<bool> soleLeaves;
      for (const QString& text : texts) {
        normalised.append(nfc(text));
        forms.append(originalForms(normalised.last()));
        keys.push_back(indexKeys(normalised.last()));
        hashes.push_back(textHash(normalised.last()));
        encodings.append(ModelJSON::encodedString(normalised.last()));
        soleLeaves.push_back(isSoleLeaf(normalised.last()));
      }
      std::vector<quint64> anchors = runAnchors(normalised);
      std::lock_guard locked(lock_);
      // Preparing the range and charging the sum both may throw, so they precede the first change
      // to files_ and the indexes.
      const std::optional<PreparedRange> range = fileRange ? prepareFileRange(*fileRange) : std::nullopt;
      qint64 count = range ? range->newBytes : 0;
      for (const QString& text : texts) count += text.toUtf8().size();
      retain(count);
      if (range) files_.insert(range->id, range->file);
      for (std::size_t i = 0; i < hashes.size(); ++i) {
        // The first text of a hash keeps the entry, so a text repeated within one result or across
        // results is stored once here. The map takes recordedTexts_.size() before push_back, which
        // is the index the new entry will have.
        if (recordedByHash_.contains(hashes[i])) continue;
        const quint64 encodingHash = bytesHash(encodings[qsizetype(i)]);
        if (!recordedByEncoding_.contains(encodingHash)) recordedByEncoding_.insert(encodingHash, recordedTexts_.size());
        recordedByHash_.insert(hashes[i], recordedTexts_.size());
        const QString& text = normalised[qsizetype(i)];
        recordedTexts_.push_back(RecordedText{text, std::move(keys[i]), hashes[i], encodings[qsizetype(i)],
                                              soleLeaves[i] ? QStringList{text} : QStringList()});
      }
      // hashes and anchors are moved from, so this has to follow the loop that reads hashes.
      sources_.append(Receipt{tool, normalised, forms, std::move(anchors), std::move(hashes)});
      return;
    } catch (const VozaError&) {
    }
  }
  refuse(false);
  throw VozaError::invalidResponse();
}

bool ModelContextGuard::ownerInstructionWasVerified(const QString& id) const {
  std::lock_guard locked(lock_);
  if (!active_ || !verifiedOwnerInstructions_.contains(id)) return false;
  // An instruction without files needs only its own mark; with files, one that is not yet verified
  // makes the answer false.
  for (const QString& file : ownerFiles_.value(id))
    if (!verifiedFiles_.contains(file)) return false;
  return true;
}

bool ModelContextGuard::toolSourceWasVerified(const QString& tool, const QString& text) const {
  std::lock_guard locked(lock_);
  if (!active_) return false;
  const QString wanted = nfc(text);
  // Receipts are appended in recording order, so those past verifiedSourceCount_ do not count yet.
  // contains() compares whole list entries: part of a recorded text is no match.
  for (qsizetype i = 0; i < verifiedSourceCount_ && i < sources_.size(); ++i)
    if (sources_[i].tool == tool && sources_[i].texts.contains(wanted)) return true;
  return false;
}

// The first ending wins, and exactly one of refused_ and sourceFailed_ is set. The handler is
// copied under the lock and called after it, so it may call back into the guard without deadlock.
void ModelContextGuard::refuse(bool sourceUnavailable) {
  std::function<void()> handler;
  {
    std::lock_guard locked(lock_);
    if (!active_ || refused_ || sourceFailed_) return;
    sourceFailed_ = sourceUnavailable;
    refused_ = !sourceUnavailable;
    active_ = false;
    dropRecord();
    handler = refusalHandler_;
  }
  if (handler) handler();
}

void ModelContextGuard::rejectToolSource(const QString& reason) {
  {
    std::lock_guard locked(lock_);
    if (active_ && !refused_ && !sourceFailed_) sourceReason_ = reason.left(reasonLimit);
  }
  rejectToolSource();
}

// Does nothing while a generation pause is in force, unlike refuse(), which ends the guard
// regardless of pauses.
void ModelContextGuard::failUpstream(const QString& reason) {
  std::function<void()> handler;
  {
    std::lock_guard locked(lock_);
    if (!active_ || !generationPauses_.isEmpty()) return;
    upstreamFailed_ = true;
    upstreamReason_ = reason.left(reasonLimit);
    // The cut counts UTF-16 units and may split a surrogate pair. If unit 1000 of a longer reason
    // is a high surrogate, it is dropped and 999 units remain.
    if (upstreamReason_.size() < reason.size() && upstreamReason_.back().isHighSurrogate()) upstreamReason_.chop(1);
    active_ = false;
    dropRecord();
    handler = refusalHandler_;
  }
  if (handler) handler();
}

void ModelContextGuard::close() {
  std::lock_guard locked(lock_);
  active_ = false;
  dropRecord();
}

// Each caller gets its own token, so overlapping pauses last until the last one is resumed. An
// ended guard still returns a token, which resumeGeneration() can remove without effect.
QUuid ModelContextGuard::pauseGeneration() {
  const QUuid token = QUuid::createUuid();
  std::lock_guard locked(lock_);
  if (active_) generationPauses_.insert(token);
  return token;
}

void ModelContextGuard::resumeGeneration(const QUuid& token) {
  std::lock_guard locked(lock_);
  generationPauses_.remove(token);
}

// A handler installed after the guard ended is not called for that end, so the caller has to act
// on the result. It reports a refusal only, not a failed source or upstream.
bool ModelContextGuard::setRefusalHandler(std::function<void()> handler) {
  std::lock_guard locked(lock_);
  refusalHandler_ = std::move(handler);
  return refused_;
}

bool ModelContextGuard::refused() const {
  std::lock_guard locked(lock_);
  return refused_;
}

bool ModelContextGuard::sourceFailed() const {
  std::lock_guard locked(lock_);
  return sourceFailed_;
}

bool ModelContextGuard::upstreamFailed() const {
  std::lock_guard locked(lock_);
  return upstreamFailed_;
}

QString ModelContextGuard::upstreamReason() const {
  std::lock_guard locked(lock_);
  return upstreamReason_;
}

QString ModelContextGuard::sourceReason() const {
  std::lock_guard locked(lock_);
  return sourceReason_;
}

QMap<QString, qint64> ModelContextGuard::audit() const {
  std::lock_guard locked(lock_);
  return audit_;
}

void ModelContextGuard::verify(const QByteArray& body) {
  std::optional<StrictJSONBody> read;
  try {
    // The size is tested before parsing, so an oversized body is never read. The overload below
    // tests it again for callers that come with a body already parsed.
    if (body.size() > bodyLimit) throw VozaError::invalidResponse();
    read.emplace(body);
  } catch (...) {
    refuse(false);
    throw;
  }
  verify(*read);
}

void ModelContextGuard::verify(const StrictJSONBody& body) {
  QJsonArray messages;
  try {
    if (body.bytes().size() > bodyLimit) throw VozaError::invalidResponse();
    const QJsonDocument& document = body.document();
    if (!document.isObject()) throw VozaError::invalidResponse();
    const QJsonObject object = document.object();
    const QJsonValue model = object.value(QLatin1String("model"));
    if (!model.isString() || nfc(model.toString()) != nfc(model_)) throw VozaError::invalidResponse();
    const QJsonValue list = object.value(QLatin1String("messages"));
    if (!list.isArray() || list.toArray().size() > messageLimit) throw VozaError::invalidResponse();
    for (const QJsonValue& message : list.toArray())
      if (!message.isObject()) throw VozaError::invalidResponse();
    messages = list.toArray();
  } catch (...) {
    refuse(false);
    throw;
  }
  bool paused = false;
  try {
    std::lock_guard locked(lock_);
    verifyMessages(messages, body.bytes(), paused);
  } catch (...) {
    // A pause is temporary, so the request fails but the guard stays active for a later attempt.
    // Other failures end it, after the try block has released lock_.
    if (!paused) refuse(false);
    throw;
  }
}

}  // namespace sylvarin

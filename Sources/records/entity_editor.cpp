/*
 * Carries one entity through reading, editing, saving and removal against the cloud service, with
 * the form's values held in one JSON object. load() has to finish first: it fills fields_ from the
 * service or from a blank template, and save() refuses to run before that. save() sends the form,
 * adopts the record that comes back, and only then uploads a chosen logo, because that upload
 * carries the new revision. Results of a wait are applied only if isCurrent_ still agrees, while
 * the busy and loading flags are cleared either way.
 */
#include "records/entity_editor.h"

#include "cloud/error_description.h"
#include "cloud/json_integer.h"
#include "cloud/multipart_body.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "platform/strict_uuid.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

namespace sylvarin {

namespace {

const QString kId = QStringLiteral("id");
const QString kClient = QStringLiteral("client");
const QString kRevision = QStringLiteral("revision");

// The "client" object of a save reply when it names this entity at a
// revision of at least 1.
std::optional<QJsonObject> confirmedClient(const QJsonObject& reply, const QString& identity, bool needRevision) {
  const QJsonValue client = reply.value(kClient);
  if (!client.isObject()) return std::nullopt;
  const QJsonObject object = client.toObject();
  const QJsonValue id = object.value(kId);
  if (!id.isString() || id.toString() != identity) return std::nullopt;
  // The reply to a logo upload is checked with needRevision false, so there only the id has to
  // match.
  if (needRevision) {
    const std::optional<qint64> revision = jsonInteger(object.value(kRevision));
    if (!revision || *revision < 1) return std::nullopt;
  }
  return object;
}

}  // namespace

// load(), blankEntity() and saveBody() all walk this list, so a key added here is filled, blanked
// and sent together. A text key missing from it would stay out of every save.
const QStringList& EntityEditor::textKeys() {
  static const QStringList keys{
      QStringLiteral("name"),          QStringLiteral("varrow"),         QStringLiteral("contact"),
      QStringLiteral("website"),       QStringLiteral("next_action"),    QStringLiteral("next_date"),
      QStringLiteral("country"),       QStringLiteral("stage"),          QStringLiteral("latest_signal"),
      QStringLiteral("signal_date"),   QStringLiteral("signal_source"),  QStringLiteral("signal_url"),
      QStringLiteral("progress_blocker"), QStringLiteral("next_stage_criteria"), QStringLiteral("goal")};
  return keys;
}

// identity_ is declared before saved_, so the id is read from `record` before the record is moved
// away. Swapping the two members would read a moved-from record.
EntityEditor::EntityEditor(std::shared_ptr<Cloud> cloud, std::optional<CloudRecord> record, QString startingVarrow,
                           CurrentCheck isCurrent)
    : cloud_(std::move(cloud)),
      isCurrent_(std::move(isCurrent)),
      identity_(record ? record->id() : randomUuidString()),
      saved_(std::move(record)),
      startingVarrow_(std::move(startingVarrow)) {}

QString EntityEditor::text(const QString& key) const {
  const QJsonValue value = fields_.value(key);
  return value.isString() ? value.toString() : QString();
}

// Any key is accepted, but saveBody() picks up only those in textKeys().
void EntityEditor::setText(const QString& key, const QString& value) {
  fields_.insert(key, value);
  emit fieldsChanged();
}

void EntityEditor::replaceSaved(const CloudRecord& record) {
  setSaved(record);
  setFields(record.fields);
  filled_ = true;
}

void EntityEditor::setError(const QString& text) {
  if (error_ == text) return;
  error_ = text;
  emit errorChanged();
}

void EntityEditor::setSaved(std::optional<CloudRecord> record) {
  saved_ = std::move(record);
  emit savedChanged();
}
void EntityEditor::setFields(QJsonObject fields) {
  fields_ = std::move(fields);
  emit fieldsChanged();
}
void EntityEditor::setPreview(std::optional<QImage> image) {
  preview_ = std::move(image);
  emit previewChanged();
}
void EntityEditor::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged();
}
void EntityEditor::setLoading(bool loading) {
  if (loading_ == loading) return;
  loading_ = loading;
  emit loadingChanged();
}

// Throws when the id cannot form a path segment, so callers invoke it inside their try block,
// where the error becomes the form's message.
QString EntityEditor::entityPath() const {
  // The id goes into the path as exactly one segment, whatever it holds.
  const std::optional<QString> segment = pathSegment(identity_);
  if (!segment) throw SylvarinError::message(QStringLiteral("Invalid entity."));
  return QStringLiteral("/api/clients/") + *segment;
}

// Gives 17 keys: id and pursuing, plus the fifteen text keys. Two of those, varrow and stage,
// already have values, so the loop adds the other thirteen as empty strings without overwriting
// them.
QJsonObject EntityEditor::blankEntity(const QString& identity, const QString& varrow) {
  QJsonObject blank{{kId, identity},
                    {QStringLiteral("varrow"), varrow},
                    {QStringLiteral("stage"), QStringLiteral("prospect")},
                    {QStringLiteral("pursuing"), true}};
  for (const QString& key : textKeys()) {
    if (!blank.contains(key)) blank.insert(key, QString());
  }
  return blank;
}

// Builds the body from known keys only; anything else the service put in the record stays out of
// it. A text value that is missing or not a string goes out as "", and a `pursuing` that is not a
// boolean goes out as true.
QJsonObject EntityEditor::saveBody() const {
  QJsonObject body;
  body.insert(kId, identity_);
  qint64 revision = 0;
  // The revision comes from the saved record, not from the form: 0 for a new entity, 4 for a
  // record last confirmed at revision 4.
  if (saved_) revision = jsonInteger(saved_->fields.value(kRevision)).value_or(0);
  body.insert(kRevision, revision);
  const QJsonValue pursuing = fields_.value(QStringLiteral("pursuing"));
  body.insert(QStringLiteral("pursuing"), pursuing.isBool() ? pursuing.toBool() : true);
  for (const QString& key : textKeys()) body.insert(key, text(key).trimmed());
  return body;
}

std::optional<QImage> EntityEditor::decodeLogo(const QByteArray& bytes) {
  // The limit is inclusive: 2,097,152 bytes pass and 2,097,153 do not.
  if (bytes.isEmpty() || bytes.size() > maximumLogoBytes) return std::nullopt;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  // Judged by content: desktop file dialogs filter by name only, and the
  // reader would also take BMP, GIF, TIFF or SVG (a format that can script
  // and fetch) that the refusal does not name.
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  const QByteArray format = reader.format();
  // Checked before read(), so a picture in another format is turned away without being decoded.
  if (format != "png" && format != "jpeg" && format != "webp") return std::nullopt;
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

QString EntityEditor::logoBoundary() {
  return QStringLiteral("SylvarinLogo") + formatUuid(randomUuid()).toUpper();
}

// Decodes before assigning, so a refused picture leaves the earlier choice and its preview in
// place. The original bytes are kept for the upload; the decoded image serves only the preview.
void EntityEditor::chooseLogo(const QByteArray& bytes) {
  std::optional<QImage> image = decodeLogo(bytes);
  if (!image) throw SylvarinError::message(logoRefusal);
  logo_ = bytes;
  setPreview(std::move(image));
}

// A new entity is filled without any request. An existing one is fetched first, and its picture
// follows once the fields are already shown, so a failed picture request sets an error but leaves
// a form that can be saved.
QCoro::Task<> EntityEditor::load() {
  const std::shared_ptr<EntityEditor> keep = shared_from_this();
  if (busy_ || !isCurrent_()) co_return;
  setLoading(true);
  try {
    if (saved_) {
      const QString path = entityPath();
      std::shared_ptr<Cloud> cloud = cloud_;
      const QJsonObject reply = co_await cloud->json(path);
      if (!isCurrent_()) {
        setLoading(false);
        co_return;
      }
      const QJsonValue client = reply.value(kClient);
      if (!client.isObject()) {
        setLoading(false);
        co_return;
      }
      setSaved(CloudRecord(client.toObject()));
    }
    QJsonObject fields = saved_ ? saved_->fields : blankEntity(identity_, startingVarrow_);
    // A record may lack some text keys; they are added as "" so that the form holds all fifteen.
    for (const QString& key : textKeys()) {
      if (!fields.contains(key)) fields.insert(key, QString());
    }
    setFields(std::move(fields));
    filled_ = true;
    // A reload also discards a logo that was chosen but not yet uploaded.
    logo_.reset();
    setPreview(std::nullopt);
    // Only the JSON boolean true counts; a string or a number in this field means no picture is
    // requested.
    if (saved_ && saved_->fields.value(QStringLiteral("logo")) == QJsonValue(true)) {
      const QJsonValue version = saved_->fields.value(QStringLiteral("logo_version"));
      QMap<QString, QString> query;
      query.insert(QStringLiteral("version"), version.isString() ? version.toString() : QString());
      const QString path = encodedQueryPath(entityPath() + QStringLiteral("/logo"), query);
      std::shared_ptr<Cloud> cloud = cloud_;
      const CloudReply reply = co_await cloud->request(path);
      if (isCurrent_()) {
        // Service pictures are decoded under Qt's own allocation limit.
        QImage image = QImage::fromData(reply.body);
        // Bytes that do not decode leave the preview empty and raise no error.
        setPreview(image.isNull() ? std::nullopt : std::optional<QImage>(std::move(image)));
        setError(QString());
      }
      setLoading(false);
      co_return;
    }
    setError(QString());
    setLoading(false);
  } catch (...) {
    if (isCurrent_()) setError(describeError(std::current_exception()));
    setLoading(false);
  }
}

// Returns true only when the entity, and the logo if one was chosen, were both confirmed. The two
// requests are separate steps, so false can also mean that the entity was stored and its logo was
// not.
QCoro::Task<bool> EntityEditor::save() {
  const std::shared_ptr<EntityEditor> keep = shared_from_this();
  if (busy_ || loading_ || !filled_ || !isCurrent_()) co_return false;
  setBusy(true);
  try {
    const QJsonObject body = saveBody();
    // saved_ decides between creating and updating. Once the first request is confirmed saved_ is
    // set, so a retry after a failed logo upload becomes a PATCH of the same id, not a second
    // POST.
    const bool creating = !saved_.has_value();
    const QString path = creating ? QStringLiteral("/api/clients") : entityPath();
    std::shared_ptr<Cloud> cloud = cloud_;
    const QJsonObject reply =
        co_await cloud->json(path, creating ? QStringLiteral("POST") : QStringLiteral("PATCH"), body);
    if (!isCurrent_()) {
      setBusy(false);
      co_return false;
    }
    const std::optional<QJsonObject> client = confirmedClient(reply, identity_, true);
    if (!client) {
      setError(unconfirmedSave);
      setBusy(false);
      co_return false;
    }
    // Adopted before the logo is sent, so the next saveBody() starts from the revision just
    // confirmed.
    setSaved(CloudRecord(*client));
    setFields(*client);
    if (!logo_) {
      setError(QString());
      setBusy(false);
      co_return true;
    }
    // Dereferencing is sound because confirmedClient() was asked to check the revision: it is an
    // integer of at least 1. A record confirmed at 5 sends "5" in the header below.
    const qint64 revision = *jsonInteger(client->value(kRevision));
    const MultipartBody upload = multipartFileBody(logoBoundary(), QStringLiteral("logo"), QStringLiteral("logo"), *logo_);
    const QString logoPath = entityPath() + QStringLiteral("/logo");
    QMap<QString, QString> headers;
    headers.insert(QStringLiteral("X-Vezivud-Logo-Revision"), QString::number(revision));
    const QString post = QStringLiteral("POST");
    const CloudReply uploaded = co_await cloud->request(logoPath, post, upload.bytes, upload.contentType, headers);
    if (!isCurrent_()) {
      setBusy(false);
      co_return false;
    }
    // request() hands back the raw body, unlike json(), so parsing and its errors are dealt with
    // here.
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(uploaded.body, &parse);
    if (parse.error != QJsonParseError::NoError) {
      setError(parse.errorString());
      setBusy(false);
      co_return false;
    }
    const std::optional<QJsonObject> confirmed =
        document.isObject() ? confirmedClient(document.object(), identity_, false) : std::nullopt;
    if (!confirmed) {
      setError(unconfirmedLogo);
      setBusy(false);
      co_return false;
    }
    setSaved(CloudRecord(*confirmed));
    setFields(*confirmed);
    // Dropped only after confirmation. Every earlier exit keeps the bytes, and the next save()
    // uploads them again.
    logo_.reset();
    setError(QString());
    setBusy(false);
    co_return true;
  } catch (...) {
    if (isCurrent_()) setError(describeError(std::current_exception()));
    setBusy(false);
    co_return false;
  }
}

// An entity that was never saved returns false without a request. The reply's content is not
// examined: a request that does not throw counts as removed. saved_ and the fields stay as they
// were, so the caller has to act on the result.
QCoro::Task<bool> EntityEditor::remove() {
  const std::shared_ptr<EntityEditor> keep = shared_from_this();
  if (busy_ || !saved_ || !isCurrent_()) co_return false;
  setBusy(true);
  try {
    const QString path = entityPath();
    std::shared_ptr<Cloud> cloud = cloud_;
    co_await cloud->json(path, QStringLiteral("DELETE"));
    setBusy(false);
    // False here can mean that the removal went through but the form is no longer current.
    co_return isCurrent_();
  } catch (...) {
    if (isCurrent_()) setError(describeError(std::current_exception()));
    setBusy(false);
    co_return false;
  }
}

}  // namespace sylvarin

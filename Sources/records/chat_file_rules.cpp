/*
 * Chooses how a file is shown, cuts and decodes a bounded text preview, and fetches the original.
 * The preview works on bytes already in hand and turns undecodable text into a fixed message,
 * while the fetch throws if the record's ids are malformed or the body does not match the record.
 */
#include "records/chat_file_rules.h"

#include "cloud/sylvarin_error.h"
#include "records/verified_download.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace sylvarin::ChatFileRules {

// "a.tar.GZ" gives "gz", ".md" gives "md", and "notes." gives an empty string.
QString extension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

bool isTextExtension(const QString& extension) {
  static const QSet<QString> text{
      QStringLiteral("txt"),  QStringLiteral("md"),   QStringLiteral("csv"),  QStringLiteral("tsv"),
      QStringLiteral("json"), QStringLiteral("jsonl"), QStringLiteral("log"), QStringLiteral("py"),
      QStringLiteral("js"),   QStringLiteral("ts"),   QStringLiteral("css"),  QStringLiteral("yaml"),
      QStringLiteral("yml"),  QStringLiteral("xml"),  QStringLiteral("sql"),  QStringLiteral("sh"),
      QStringLiteral("r"),    QStringLiteral("ini"),  QStringLiteral("toml")};
  return text.contains(extension);
}

Mode mode(const CloudRecord& file) {
  const QString ext = extension(file.name());
  // The extension wins over the kind: "data.csv" of kind "office" is shown as text.
  if (isTextExtension(ext)) return Mode::text;
  const QString kind = file[QStringLiteral("kind")];
  if (kind == QStringLiteral("image") || kind == QStringLiteral("office") || kind == QStringLiteral("pdf") ||
      ext == QStringLiteral("pdf")) {
    return Mode::preview;
  }
  return Mode::none;
}

namespace {

// Strict: a lenient decoder would put U+FFFD over the faults.
std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  // Stateless makes a character cut off at the end an error, which the trimming in textPreview
  // relies on.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

bool isUuidText(const QJsonValue& value) {
  if (!value.isString()) return false;
  const QString text = value.toString();
  // A null QUuid comes from text that does not parse and from the all-zero UUID, so both are
  // refused. Upper-case digits pass.
  return text.size() == 36 && !text.startsWith(u'{') && !QUuid::fromString(text).isNull();
}

}  // namespace

TextPreview textPreview(const QByteArray& original) {
  TextPreview preview;
  QByteArray prefix = original.left(textPreviewBytes);
  preview.shortened = prefix.size() < original.size();
  if (preview.shortened) {
    // A UTF-8 character has at most four bytes, so a cut leaves at most three of them. If the
    // prefix ends in E2 82, the start of a three-byte character, two chops remove it. A fault
    // further back outlasts the three tries, and the text becomes downloadToOpen.
    for (int i = 0; i < 3 && !prefix.isEmpty() && !decodeUtf8(prefix); ++i) prefix.chop(1);
  }
  preview.text = decodeUtf8(prefix).value_or(downloadToOpen);
  return preview;
}

std::optional<FileIds> fileIds(const CloudRecord& file) {
  const QJsonValue id = file.fields.value(QStringLiteral("id"));
  const QJsonValue work = file.fields.value(QStringLiteral("work_id"));
  if (!isUuidText(id) || !isUuidText(work)) return std::nullopt;
  return FileIds{work.toString(), id.toString()};
}

// The parameters are taken by value so that the coroutine's frame keeps them alive across
// co_await.
QCoro::Task<QByteArray> original(std::shared_ptr<Cloud> cloud, CloudRecord file, QUuid binding) {
  // Checked before the path is built: text in UUID form holds no slash that could alter the route.
  const std::optional<FileIds> ids = fileIds(file);
  if (!ids) throw SylvarinError::message(cannotVerify);
  const QString path = QStringLiteral("/api/chat-files/") + ids->work + u'/' + ids->id + QStringLiteral("/download");
  const CloudReply reply = co_await cloud->request(path, QStringLiteral("GET"), std::nullopt,
                                                   QStringLiteral("application/json"), {}, std::nullopt, {}, binding);
  if (!matchesRecord(file, reply.body)) throw SylvarinError::message(fileVerificationFailed);
  co_return reply.body;
}

}  // namespace sylvarin::ChatFileRules

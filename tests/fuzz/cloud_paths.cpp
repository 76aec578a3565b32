// The cloud client's path rules over arbitrary texts: the strict
// percent-decoder, the normalisation that sees through disguised sign-in
// paths, one-segment encoding of service ids, and query paths. The input is
// split at NUL bytes into texts (invalid UTF-8 arrives as replacement
// characters, as it would from a decoded reply). Invariants: an encoded id
// decodes back to itself and, resolved against the origin the way a request
// is, never leaves the folder it was put under; a normalised path is absolute
// and free of dot and empty segments; a query path decodes back to its path
// and items.
#include "cloud/cloud_client.h"
#include "cloud/query_path.h"
#include "cloud/strict_percent_decoding.h"
#include "fuzz_support.h"

#include <QUrl>

using namespace sylvarin;

namespace {

void segment(const QString& id) {
  const std::optional<QString> encoded = pathSegment(id);
  if (!encoded) {
    fuzz::check(id.isEmpty() || id == u"." || id == u"..", "an id was refused that one segment can carry");
    return;
  }
  fuzz::check(!encoded->contains(u'/') && !encoded->contains(u'?') && !encoded->contains(u'#'),
              "an encoded id carries a separator");
  fuzz::check(strictPercentDecode(*encoded) == id, "an encoded id does not decode back to itself");
  const QString path = QStringLiteral("/api/native/workers/") + *encoded;
  const QUrl relative(path, QUrl::StrictMode);
  fuzz::check(relative.isValid(), "an encoded id makes an invalid path");
  const QUrl url = QUrl(QStringLiteral("https://localhost:8443")).resolved(relative);
  fuzz::check(url.host() == QStringLiteral("localhost") && url.query().isEmpty() && url.fragment().isEmpty(),
              "an encoded id changed the request's origin, query or fragment");
  // Compared encoded: the wire form is what the service decodes, and Qt's own
  // decoder turns non-characters into replacement characters.
  fuzz::check(url.path(QUrl::FullyEncoded) == path, "an encoded id left its folder or changed on the way");
}

void normalised(const QString& text) {
  const QString path = Cloud::normalisedPath(text);
  fuzz::check(path.startsWith(u'/'), "a normalised path is not absolute");
  if (path.size() == 1) return;
  for (const QString& piece : path.mid(1).split(u'/')) {
    fuzz::check(!piece.isEmpty() && piece != u"." && piece != u"..", "a normalised path keeps a dot or empty segment");
  }
}

void decoded(const QString& text) {
  const std::optional<QString> plain = strictPercentDecode(text);
  if (!text.contains(u'%')) fuzz::check(plain == text, "a text without escapes changed in decoding");
  if (plain) fuzz::check(!plain->contains(QChar::ReplacementCharacter) || text.contains(QChar::ReplacementCharacter),
                         "decoding made a replacement character");
}

void query(const QStringList& texts) {
  const QString path = texts.value(0);
  QMap<QString, QString> items;
  for (qsizetype i = 1; i + 1 < texts.size(); i += 2) items.insert(texts[i], texts[i + 1]);
  const QString built = queryPath(path, items);
  fuzz::check(!built.contains(u'#') && !built.contains(u' '), "a query path carries a raw '#' or space");
  const qsizetype mark = built.indexOf(u'?');
  fuzz::check(mark >= 0 && strictPercentDecode(built.left(mark)) == path, "a query path's path does not decode back");
  QMap<QString, QString> back;
  const QString rest = built.mid(mark + 1);
  if (!rest.isEmpty()) {
    for (const QString& pair : rest.split(u'&')) {
      const QStringList sides = pair.split(u'=');
      fuzz::check(sides.size() == 2, "a query item is not one name and one value");
      const std::optional<QString> name = strictPercentDecode(sides[0]);
      const std::optional<QString> value = strictPercentDecode(sides[1]);
      fuzz::check(name && value && !back.contains(*name), "a query item does not decode back");
      back.insert(*name, *value);
    }
  }
  fuzz::check(back == items, "a query path's items do not decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QStringList texts;
  for (const QByteArray& piece : fuzz::bytes(data, size).split('\0')) texts.append(QString::fromUtf8(piece));
  for (const QString& text : texts) {
    segment(text);
    normalised(text);
    decoded(text);
  }
  query(texts);
  return 0;
}

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <initializer_list>
#include <optional>

namespace sylvarin::ModelJSON {

// The one canonical writer of model messages and structured tool content:
// keys sorted, no insignificant white space, "/" not escaped. Both sides of
// every comparison go through it, so an unchanged value gives identical bytes.
QByteArray canonical(const QJsonObject& object);
QByteArray canonical(const QJsonArray& array);

// The canonical encoding of each element of `parsed`, the array of objects
// that the JSON object `text` (as the strict reader accepted it) holds under
// `key`. An
// element whose bytes already are canonical but for white space and member
// order (plain JSON of a usual client) is taken from the text, without a
// round trip through strings; any other is written from `parsed`. Either
// way each encoding is canonical() of that element, byte for byte.
QList<QByteArray> canonicalElements(QByteArrayView text, QLatin1StringView key, const QJsonArray& parsed);

// One value inside the canonical writer's output (canonical() or
// canonicalElements()), read in place: the guard reads a message's members
// from its encoding rather than through the platform's JSON types. Equal
// values have equal encodings, so a string's bytes() tell it apart from
// another's without decoding either. Bytes of another origin are never read
// past their end, but may read as Other.
class CanonicalValue {
 public:
  enum class Kind { None, Object, Array, String, Other };

  CanonicalValue() = default;
  // `bytes` hold exactly one value.
  explicit CanonicalValue(QByteArrayView bytes);
  // A view would outlive the bytes.
  explicit CanonicalValue(QByteArray&&) = delete;

  Kind kind() const { return kind_; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isString() const { return kind_ == Kind::String; }
  // The value's encoding; of a string, its quotation marks included.
  QByteArrayView bytes() const { return bytes_; }
  // Of an object or an array: whether it holds nothing.
  bool isEmpty() const { return (kind_ == Kind::Object || kind_ == Kind::Array) && bytes_.size() == 2; }

  // Of an object: the value of the member with this name (plain ASCII
  // without characters JSON escapes), or a value of kind None.
  CanonicalValue member(QLatin1StringView name) const;
  // The same for several names in one pass: `values[i]` is the value of
  // `names[i]`.
  void members(std::initializer_list<QLatin1StringView> names, CanonicalValue* values) const;
  // Of an array: each element in order; of an object, each member's value.
  // `visit` answers whether to go on.
  template <typename Visit>
  void forEach(Visit visit) const {
    if (kind_ != Kind::Object && kind_ != Kind::Array) return;
    const char* at = bytes_.data() + 1;
    const char* const end = bytes_.data() + bytes_.size() - 1;
    while (at < end) {
      if (kind_ == Kind::Object) {
        at = skipped(at, end);  // the name
        if (!at || at == end || *at != ':') return;
        ++at;
      }
      const char* const next = skipped(at, end);
      if (!next) return;
      if (!visit(CanonicalValue(QByteArrayView(at, next - at)))) return;
      at = next == end ? end : next + 1;
    }
  }
  // Whether this is a string whose text is `text` (plain ASCII without
  // characters JSON escapes).
  bool isString(QLatin1StringView text) const;
  // Of a string, its text; otherwise an empty one.
  QString toString() const;

 private:
  // Past the value that starts at `at`, or null when it does not end
  // before `end`.
  static const char* skipped(const char* at, const char* end);

  QByteArrayView bytes_;
  Kind kind_ = Kind::None;
};

// The platform writer's indented form.
QByteArray pretty(const QJsonObject& object);

// The text written as one JSON string value, quotation marks included, with
// the platform writer's escapes ("/" and non-ASCII characters as they are).
QString stringLiteral(const QString& text);
// The same as UTF-8: the canonical encoding of the text as a value.
QByteArray encodedString(QStringView text);

// Whether the value is an array whose every element is an object.
bool isArrayOfObjects(const QJsonValue& value);

// The text without the Unicode space separators and tabs at both ends (line
// breaks stay).
QString trimSpacesAndTabs(const QString& text);

// A JSON text of any kind, a bare scalar included (wrapped in an array for
// the platform parser, which reads only objects and arrays at the top).
std::optional<QJsonValue> parseAnyValue(const QString& text);

}  // namespace sylvarin::ModelJSON

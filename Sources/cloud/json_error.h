#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace sylvarin {

// A body that should be JSON and is not; the text is the parser's own.
class JsonError : public std::exception {
 public:
  explicit JsonError(const QString& text) : text_(text), utf8_(text.toUtf8()) {}

  const QString& description() const { return text_; }
  const char* what() const noexcept override { return utf8_.constData(); }

 private:
  QString text_;
  QByteArray utf8_;
};

}  // namespace sylvarin

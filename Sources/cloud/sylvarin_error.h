#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace sylvarin {

// The general, owner-facing failure. Its description is always the text alone:
// an HTTP failure keeps its status for callers that match on it (401, 409) but
// never shows it.
class SylvarinError : public std::exception {
 public:
  enum class Case { message, http };

  static SylvarinError message(const QString& text) { return SylvarinError(Case::message, 0, text); }
  static SylvarinError http(int status, const QString& text) { return SylvarinError(Case::http, status, text); }

  Case kind() const { return kind_; }
  bool isHttp() const { return kind_ == Case::http; }
  bool isHttp(int status) const { return kind_ == Case::http && status_ == status; }
  // The HTTP status; 0 for a message.
  int status() const { return status_; }
  const QString& description() const { return text_; }
  const char* what() const noexcept override { return utf8_.constData(); }

  friend bool operator==(const SylvarinError& a, const SylvarinError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.text_ == b.text_;
  }

 private:
  SylvarinError(Case kind, int status, const QString& text)
      : kind_(kind), status_(status), text_(text), utf8_(text.toUtf8()) {}

  Case kind_;
  int status_;
  QString text_;
  QByteArray utf8_;
};

}  // namespace sylvarin

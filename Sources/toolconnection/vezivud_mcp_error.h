#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace sylvarin {

// The failure of every operation of the cloud tool connection, with one fixed
// sentence per case.
class VezivudMCPError : public std::exception {
 public:
  enum class Case { rejected, remote, reconnect, busy, accountChanged, invalidResponse };

  // `status` is the HTTP status the operation did not accept.
  static VezivudMCPError rejected(int status);
  static VezivudMCPError remote(const QString& text);
  static VezivudMCPError reconnect();
  static VezivudMCPError busy();
  static VezivudMCPError accountChanged();
  static VezivudMCPError invalidResponse();

  // The same error, carrying what the service said in its refusal (one
  // line, at most 500 characters); its sentence stays as it is.
  VezivudMCPError withReason(const QString& reason) const {
    VezivudMCPError error = *this;
    error.reason_ = reason;
    return error;
  }
  const QString& serviceReason() const { return reason_; }

  Case kind() const { return kind_; }
  // The status of `rejected`; 0 otherwise.
  int status() const { return status_; }
  QString description() const { return QString::fromUtf8(utf8_); }
  const char* what() const noexcept override { return utf8_.constData(); }

  friend bool operator==(const VezivudMCPError& a, const VezivudMCPError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.utf8_ == b.utf8_;
  }

 private:
  VezivudMCPError(Case kind, int status, const QString& text)
      : kind_(kind), status_(status), utf8_(text.toUtf8()) {}

  Case kind_;
  int status_;
  QByteArray utf8_;
  QString reason_;
};

}  // namespace sylvarin

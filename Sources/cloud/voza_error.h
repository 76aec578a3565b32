#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace sylvarin {

// The failure of the local agent stack and of the crash-safe file writer; each
// case has one fixed sentence.
class VozaError : public std::exception {
 public:
  enum class Case { rejected, invalidConnection, invalidResponse, unverifiedSession, resyncRequired };

  static VozaError rejected(long long n) { return VozaError(Case::rejected, n); }
  static VozaError invalidConnection() { return VozaError(Case::invalidConnection); }
  static VozaError invalidResponse() { return VozaError(Case::invalidResponse); }
  static VozaError unverifiedSession() { return VozaError(Case::unverifiedSession); }
  static VozaError resyncRequired() { return VozaError(Case::resyncRequired); }

  Case kind() const { return kind_; }
  // The payload of `rejected`; 0 for the other cases.
  long long code() const { return code_; }
  QString description() const { return QString::fromUtf8(utf8_); }
  const char* what() const noexcept override { return utf8_.constData(); }

  friend bool operator==(const VozaError& a, const VozaError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }

 private:
  explicit VozaError(Case kind, long long code = 0);

  Case kind_;
  long long code_;
  QByteArray utf8_;
};

}  // namespace sylvarin

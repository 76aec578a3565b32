#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

namespace sylvarin {

// A request to which the network manager adds nothing of its own: no redirect
// is followed (a 3xx is the reply), no cookie is sent or kept, no cache is
// read or written, no remembered credentials are offered, and TLS always
// verifies the peer against the system's authorities plus `extraAuthorities`.
// Every client of an outside service starts from it; headers and time-outs
// are the caller's.
inline QNetworkRequest guardedRequest(const QUrl& url, const QList<QSslCertificate>& extraAuthorities) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!extraAuthorities.isEmpty()) tls.addCaCertificates(extraAuthorities);
  request.setSslConfiguration(tls);
  return request;
}

}  // namespace sylvarin

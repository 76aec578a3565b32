#pragma once

#include <QNetworkCookieJar>

namespace sylvarin {

// The jar of a client that keeps its cookies itself (or has none): it stores
// nothing and offers nothing, so a network manager can never replay a cookie
// on its own.
class NullCookieJar final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
  bool insertCookie(const QNetworkCookie&) override { return false; }
  bool updateCookie(const QNetworkCookie&) override { return false; }
};

}  // namespace sylvarin

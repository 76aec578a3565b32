#pragma once
// A mail draft as the benches of the pages that show one make it: a reply
// whose body quotes a long thread.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace sylvarin::bench {

// About `size` characters of a quoted thread, in lines of 80 or so.
inline QString quotedThread(qsizetype size) {
  QString body;
  body.reserve(size + 64);
  for (int i = 0; body.size() < size; ++i)
    body += QStringLiteral("> On Monday the client wrote, in reply %1: thanks, we will look at the offer.\n").arg(i);
  return body;
}

// A draft awaiting approval whose body is `body`.
inline QJsonObject quotedDraft(const QString& body) {
  return QJsonObject{{"id", "0d0d0d0d-1111-4222-8333-444444444444"},
                     {"revision", 1},
                     {"state", "awaiting_approval"},
                     {"message", QJsonObject{{"from", "owner@sylvarin.test"},
                                             {"to", QJsonArray{"client@mail.test"}},
                                             {"subject", "Re: the offer"},
                                             {"body", body}}}};
}

}  // namespace sylvarin::bench

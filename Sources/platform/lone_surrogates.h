#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace sylvarin {

// Qt's JSON reader keeps an unpaired UTF-16 surrogate escape ("\ud83d", as
// a client that cut an emoji in half writes it) as a lone surrogate, which
// no strict reader accepts back and no UTF-8 can carry. These put U+FFFD in
// place of each one, so that every later reader of the text sees the same
// characters. Pairs stay as they are.
QString withoutLoneSurrogates(QString text);
// Every string of the value, member names included.
QJsonValue withoutLoneSurrogates(const QJsonValue& value);
QJsonObject withoutLoneSurrogates(const QJsonObject& object);

}  // namespace sylvarin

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

// The texts of members named "id" apart from the rest. An id is an address:
// a reply is read with its ids left as they came, for the check of its rows
// to refuse a broken one (a replaced id would name another record), and a
// kept row then has only its ids made readable, its other texts (megabytes,
// some) left alone.
enum class IdTexts {
  leftAsTheyCame,  // every other string and member name made readable
  only,            // the ids alone made readable
};
QJsonValue withoutLoneSurrogates(const QJsonValue& value, IdTexts ids);
QJsonObject withoutLoneSurrogates(const QJsonObject& object, IdTexts ids);

}  // namespace sylvarin

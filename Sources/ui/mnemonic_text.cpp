/*
 * Doubles each ampersand in a copy: "R&D" becomes "R&&D".
 */
#include "ui/mnemonic_text.h"

namespace sylvarin {

QString withoutMnemonics(const QString& text) {
  QString escaped = text;
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return escaped;
}

}  // namespace sylvarin

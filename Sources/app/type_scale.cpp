/*
 * Makes fonts in the family registered from the resource directory, or in the system's general
 * font while that family is missing.
 */
#include "app/type_scale.h"

#include "app/resources.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>

namespace sylvarin::TypeScale {

namespace {
const QString family = QStringLiteral("Geist");
}

QFont native(double pointSize, QFont::Weight weight) {
  // Looked up on each call: a font made from the fallback before registration keeps it.
  if (QFontDatabase::families().contains(family)) {
    QFont font(family);
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
  }
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSizeF(pointSize);
  font.setWeight(weight);
  return font;
}

bool registerApplicationFont() {
  const QDir root(Resources::root());
  bool any = false;
  // "Geist.ttf" is the regular face; the other weights ship beside it.
  for (const QString& file : root.entryList({QStringLiteral("Geist*.ttf")}, QDir::Files, QDir::Name)) {
    // The call stands left of || so later files still register after one succeeds; -1 means
    // failure.
    any = QFontDatabase::addApplicationFont(root.filePath(file)) >= 0 || any;
  }
  return any;
}

}  // namespace sylvarin::TypeScale

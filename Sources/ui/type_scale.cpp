#include "ui/type_scale.h"

#include "ui/resources.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace sylvarin::TypeScale {

namespace {
const QString family = QStringLiteral("Geist");
}

QFont native(double size, QFont::Weight weight) {
  QFont font = QFontDatabase::families().contains(family) ? QFont(family)
                                                           : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // Sizes are in device-independent pixels (the unit every layout here uses);
  // Qt's point sizes scale with the screen's logical DPI, so convert.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  font.setPointSizeF(size * 72.0 / (dpi > 0 ? dpi : 96.0));
  font.setWeight(weight);
  return font;
}

bool registerApplicationFont() {
  const QDir root(Resources::root());
  bool any = false;
  // "Geist.ttf" is the regular face; the other weights ship beside it.
  for (const QString& file : root.entryList({QStringLiteral("Geist*.ttf")}, QDir::Files, QDir::Name)) {
    any = QFontDatabase::addApplicationFont(root.filePath(file)) >= 0 || any;
  }
  return any;
}

}  // namespace sylvarin::TypeScale

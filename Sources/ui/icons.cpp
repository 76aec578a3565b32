#include "ui/icons.h"

#include "ui/palette.h"
#include "ui/resources.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QMutex>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QThread>

namespace sylvarin::Icons {

namespace {

// Symbols are tiny and few; their text is read once per process. Locked, as
// painters on worker threads may draw symbols too.
QByteArray source(const QString& name) {
  static QMutex lock;
  static QHash<QString, QByteArray> loaded;
  const QMutexLocker locked(&lock);
  const auto found = loaded.constFind(name);
  if (found != loaded.cend()) {
    return *found;
  }
  QByteArray data;
  // Names come from the code, but keep them to one plain file name anyway.
  if (!name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.'))) {
    QFile file(Resources::root() + QStringLiteral("/Symbols/") + name + QStringLiteral(".svg"));
    if (file.open(QIODevice::ReadOnly)) {
      data = file.readAll();
    }
  }
  loaded.insert(name, data);
  return data;
}

void render(QPainter& painter, const QString& name, const QRectF& target, const QColor& colour) {
  QByteArray data = source(name);
  if (data.isEmpty()) {
    return;
  }
  // The symbols draw with "currentColor"; give it the colour asked for, and the
  // alpha as the whole symbol's opacity.
  QColor opaque = colour;
  opaque.setAlpha(255);
  data.replace("currentColor", opaque.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(data);
  if (!renderer.isValid()) {
    return;
  }
  painter.save();
  painter.setOpacity(painter.opacity() * colour.alphaF());
  renderer.setAspectRatioMode(Qt::KeepAspectRatio);
  renderer.render(&painter, target);
  painter.restore();
}

class SymbolEngine final : public QIconEngine {
 public:
  SymbolEngine(QString name, QColor colour) : name_(std::move(name)), colour_(colour) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QColor colour = colour_;
    if (mode == QIcon::Disabled) {
      colour = Palette::muted();
      colour.setAlphaF(0.5);
    }
    painter->setRenderHint(QPainter::Antialiasing);
    render(*painter, name_, rect, colour);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QPixmap pixmap(size * scale);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(scale);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(), size), mode, state);
    return pixmap;
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  QIconEngine* clone() const override { return new SymbolEngine(name_, colour_); }

  QString key() const override { return QStringLiteral("sylvarin-symbol"); }

  bool isNull() override { return source(name_).isEmpty(); }

 private:
  QString name_;
  QColor colour_;
};

}  // namespace

bool exists(const QString& name) { return !source(name).isEmpty(); }

QIcon symbol(const QString& name, const QColor& colour) {
  if (!exists(name)) {
    return QIcon();
  }
  return QIcon(new SymbolEngine(name, colour));
}

QPixmap pixmap(const QString& name, QSize size, const QColor& colour, qreal devicePixelRatio) {
  if (!exists(name) || size.isEmpty()) {
    return QPixmap();
  }
  // Buttons over a view that repaints beneath them (the forest's sway) are
  // painted again with it: the symbol is drawn once per look, not per paint.
  const QString key = QStringLiteral("sylvarin-symbol:%1:%2x%3:%4:%5")
                          .arg(name)
                          .arg(size.width())
                          .arg(size.height())
                          .arg(colour.rgba(), 0, 16)
                          .arg(devicePixelRatio);
  const bool gui = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
  QPixmap pixmap;
  if (gui && QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = QPixmap(size * devicePixelRatio);
  pixmap.fill(Qt::transparent);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    render(painter, name, QRectF(QPointF(), QSizeF(size)), colour);
  }
  if (gui) QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace sylvarin::Icons

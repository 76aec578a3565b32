/*
 * Shows the Sylvarin mark from an SVG file as a fixed-size widget. The constructor loads the file
 * once, and renderer_ then records whether there is a mark: size, accessibility and painting all
 * depend on it. If loading fails, the widget shrinks to nothing without reporting an error.
 * Painting goes through a cached pixmap.
 */
#include "ui/brand.h"

#include "ui/resources.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace sylvarin {

namespace {

// The mark is a few kilobytes; anything far larger is not ours.
constexpr qint64 maximumBytes = 1 << 20;

// Assistive technology meets the mark as an image named "Sylvarin".
class BrandAccessible final : public QAccessibleWidget {
 public:
  explicit BrandAccessible(QWidget* brand) : QAccessibleWidget(brand, QAccessible::Graphic) {}
};

// Returning null leaves the object to Qt's other factories, so a Brand without a mark is not
// announced as an image.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String(Brand::staticMetaObject.className())) {
    auto* brand = qobject_cast<Brand*>(object);
    if (brand && brand->hasMark()) {
      return new BrandAccessible(brand);
    }
  }
  return nullptr;
}

}  // namespace

Brand::Brand(QWidget* parent) : Brand(defaultFile(), parent) {}

Brand::Brand(const QString& file, QWidget* parent) : QWidget(parent) {
  // The static makes the registration happen once per process, however many Brand widgets are
  // created.
  static const bool installed = [] {
    QAccessible::installFactory(accessibleFactory);
    return true;
  }();
  Q_UNUSED(installed);
  load(file);
  if (renderer_) {
    setFixedSize(frame);
    setAccessibleName(QStringLiteral("Sylvarin"));
  } else {
    setFixedSize(0, 0);
  }
}

Brand::~Brand() = default;

QString Brand::defaultFile() { return Resources::root() + QStringLiteral("/sylvarin.svg"); }

void Brand::load(const QString& file) {
  QFile source(file);
  if (!source.open(QIODevice::ReadOnly) || source.size() > maximumBytes) {
    return;
  }
  const QByteArray data = source.readAll();
  // Only something that looks like an SVG document reaches the parser, which
  // would complain aloud about anything else.
  if (!data.contains("<svg")) {
    return;
  }
  auto renderer = std::make_unique<QSvgRenderer>(data);
  // An empty view box has no proportions to fit, so it counts as a failed load.
  if (!renderer->isValid() || renderer->viewBoxF().isEmpty()) {
    return;
  }
  renderer->setAspectRatioMode(Qt::KeepAspectRatio);
  // Set only after all checks pass, so a non-null renderer_ means a drawable mark.
  renderer_ = std::move(renderer);
}

QSizeF Brand::markSize() const { return renderer_ ? renderer_->viewBoxF().size() : QSizeF(); }

// Scales to the largest size that fits and centres it: a 200 by 100 image in 50 by 50 bounds
// becomes 50 by 25, placed 12.5 from the top.
QRectF Brand::fitted(const QSizeF& image, const QRectF& bounds) {
  if (image.isEmpty() || bounds.isEmpty()) {
    return QRectF();
  }
  const QSizeF size = image.scaled(bounds.size(), Qt::KeepAspectRatio);
  return QRectF(bounds.left() + (bounds.width() - size.width()) / 2.0,
                bounds.top() + (bounds.height() - size.height()) / 2.0, size.width(), size.height());
}

QRectF Brand::markRect() const { return fitted(markSize(), QRectF(rect())); }

QSize Brand::sizeHint() const { return renderer_ ? frame : QSize(0, 0); }

void Brand::paintEvent(QPaintEvent*) {
  if (!renderer_) {
    return;
  }
  // Drawn once per size and pixel ratio, not on every repaint.
  const qreal ratio = devicePixelRatioF();
  // The cache is measured in device pixels: 40 by 40 at ratio 1.5 needs 60 by 60.
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  if (cache_.size() != pixels || !qFuzzyCompare(cache_.devicePixelRatio(), ratio)) {
    cache_ = QPixmap(pixels);
    cache_.fill(Qt::transparent);
    // With the ratio set, the painter works in widget coordinates, so markRect() needs no scaling.
    cache_.setDevicePixelRatio(ratio);
    QPainter painter(&cache_);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer_->render(&painter, markRect());
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, cache_);
}

}  // namespace sylvarin

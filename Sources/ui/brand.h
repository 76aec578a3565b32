#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

class QSvgRenderer;

namespace sylvarin {

// The brand mark: the vector image "sylvarin.svg" among the resources, drawn
// aspect-fitted and centred in a 162 by 58 frame, announced as "Sylvarin".
// When the image cannot be read the brand is an empty widget of no size,
// without placeholder or message.
class Brand : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize frame{162, 58};

  explicit Brand(QWidget* parent = nullptr);
  // The mark from another file (tests).
  explicit Brand(const QString& file, QWidget* parent = nullptr);
  ~Brand() override;

  static QString defaultFile();

  // Whether there is a mark to draw.
  bool hasMark() const { return renderer_ != nullptr; }

  // The image's own size (its view box), or empty.
  QSizeF markSize() const;

  // Where the mark is drawn inside the widget.
  QRectF markRect() const;

  // `image` scaled to fit `bounds` with its aspect ratio kept, centred.
  static QRectF fitted(const QSizeF& image, const QRectF& bounds);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void load(const QString& file);

  std::unique_ptr<QSvgRenderer> renderer_;
  QPixmap cache_;
};

}  // namespace sylvarin

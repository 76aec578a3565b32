#pragma once

#include "records/pdf_session.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QWidget>

#include <memory>

class QAbstractScrollArea;
class QLabel;
class QPushButton;
class QStackedLayout;

namespace sylvarin {

// A PDF shown as one column of pages scaled to fit the view's width. The
// pages are drawn by the document helper (PdfSession), only those in view
// and at the view's device pixel ratio; nothing of the document is read in
// this process. Bytes that are no PDF give an empty area; a helper that
// overruns, dies or cannot draw a page (one the library gave up on, which it
// would hand back empty, included) gives `unavailable` with "Retry", which
// starts a new helper.
class NativePDF : public QWidget {
  Q_OBJECT

 public:
  // `judged`: the session that accepted these bytes, if any; else the view
  // starts its own.
  NativePDF(QByteArray data, std::shared_ptr<PdfSession> judged, QString unavailable, QWidget* parent = nullptr);
  ~NativePDF() override;

  // The width in pixels a view `viewWidth` wide at `ratio` draws a page as
  // wide as the document's widest at: the first page's, most often.
  static int likelyPageWidth(int viewWidth, qreal ratio);

  // -1 until the helper has answered; 0 for bytes that are no PDF.
  int pageCount() const { return pageCount_; }
  bool unavailable() const { return unavailable_; }
  QPushButton* retryButton() const { return retry_; }
  QAbstractScrollArea* pageArea() const;
  // The pages whose drawn image is held, and the size it was drawn at.
  QList<int> drawnPages() const { return images_.keys(); }
  QSize drawnSize(int page) const { return images_.value(page).size(); }
  // Where page `page` lies in the area's content, in device-independent
  // pixels (for tests and scrolling).
  QRect pageRect(int page) const;

  class PageArea;

 signals:
  void pageDrawn(int page);
  void stateChanged();

 private:
  friend class PageArea;
  void begin();
  QCoro::Task<> opening(std::uint64_t generation);
  QCoro::Task<> drawing(std::uint64_t generation, int page, QSize pixels);
  void layoutPages();
  void paintPages(QPainter& painter, const QRect& exposed);
  QList<int> visiblePages() const;
  QSize wantedPixels(int page) const;
  void drawNext();
  void keepWithinBudget();
  void showUnavailable();

  QByteArray data_;
  std::shared_ptr<PdfSession> session_;
  QString unavailableText_;
  std::uint64_t generation_ = 0;
  int pageCount_ = -1;
  bool unavailable_ = false;
  bool drawingNow_ = false;
  QList<QSizeF> sizes_;
  QList<int> tops_;
  double scale_ = 1;
  int contentHeight_ = 0;
  QHash<int, QImage> images_;

  QStackedLayout* stack_;
  PageArea* area_;
  QWidget* failure_;
  QLabel* failureText_;
  QPushButton* retry_;
};

}  // namespace sylvarin

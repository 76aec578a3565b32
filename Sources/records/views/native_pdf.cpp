/*
 * Shows a PDF as a scrolling column of page images drawn by a PdfSession, one request at a time.
 * begin() gets the outline, from the judged session or through opening(); layoutPages() turns the
 * page sizes into positions, and drawNext() requests the first page in view whose image is missing
 * or of the wrong size. Each successful drawing() stores its image and calls drawNext() again, so
 * the chain runs until the view is filled; scrolling and resizing restart it. Both coroutines
 * carry the generation_ they began under and drop their result if begin() has raised it since.
 */
#include "records/views/native_pdf.h"

#include "pdf/pdf_frames.h"
#include "platform/spawn.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sylvarin {

namespace {

constexpr int margin = 12;
constexpr int gap = 12;
// Drawn pages held at once, beyond those in view.
constexpr qint64 imageBudget = 96ll << 20;

}  // namespace

// A viewport and a scroll bar: painting, resizing and scrolling all go to the owner, which keeps
// the page positions. The bar's value is the content row at the viewport's top edge.
class NativePDF::PageArea : public QAbstractScrollArea {
 public:
  explicit PageArea(NativePDF* owner) : owner_(owner) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(true);
    QPalette shade = viewport()->palette();
    shade.setColor(QPalette::Window, QColor(0x52, 0x56, 0x59));
    viewport()->setPalette(shade);
    verticalScrollBar()->setSingleStep(24);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(viewport());
    owner_->paintPages(painter, event->rect());
  }
  void resizeEvent(QResizeEvent* event) override {
    QAbstractScrollArea::resizeEvent(event);
    owner_->layoutPages();
  }
  void scrollContentsBy(int, int) override {
    viewport()->update();
    owner_->drawNext();
  }

 private:
  NativePDF* owner_;
};

NativePDF::NativePDF(QByteArray data, std::shared_ptr<PdfSession> judged, QString unavailable, QWidget* parent)
    : QWidget(parent), data_(std::move(data)), session_(std::move(judged)), unavailableText_(std::move(unavailable)) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  area_ = new PageArea(this);
  stack_->addWidget(area_);
  failure_ = new QWidget;
  auto* failureLayout = new QVBoxLayout(failure_);
  failureLayout->setSpacing(16);
  failureLayout->addStretch(1);
  failureText_ = new QLabel(unavailableText_);
  failureText_->setTextFormat(Qt::PlainText);
  failureText_->setWordWrap(true);
  failureText_->setAlignment(Qt::AlignCenter);
  failureLayout->addWidget(failureText_);
  retry_ = new QPushButton(QStringLiteral("Retry"));
  failureLayout->addWidget(retry_, 0, Qt::AlignCenter);
  failureLayout->addStretch(1);
  stack_->addWidget(failure_);
  connect(retry_, &QPushButton::clicked, this, [this] {
    // begin() reuses a session that has answered and is not spent, so the old one is dropped first
    // to force a new helper.
    if (session_) session_->close();
    session_.reset();
    begin();
  });
  begin();
}

QAbstractScrollArea* NativePDF::pageArea() const { return area_; }

int NativePDF::likelyPageWidth(int viewWidth, qreal ratio) {
  // A view 952 wide at ratio 2 gives (952 - 24) * 2 = 1856. The floor of 1 covers a view narrower
  // than its two margins.
  return std::max(1, int(std::lround((viewWidth - 2 * margin) * ratio)));
}

// The helper goes with the view, at once: a page being drawn holds the
// session in its coroutine until the exchange ends, which may be seconds.
NativePDF::~NativePDF() {
  if (session_) session_->close();
}

void NativePDF::begin() {
  // Raised first, so that an opening() or drawing() still waiting discards its result; that is why
  // drawingNow_ can be cleared here while an old request is out.
  ++generation_;
  images_.clear();
  drawingNow_ = false;
  unavailable_ = false;
  pageCount_ = -1;
  sizes_.clear();
  stack_->setCurrentWidget(area_);
  // A session that judged these very bytes already holds their outline.
  if (session_ && session_->outline().answered && !session_->spent()) {
    const PdfSession::Outline& outline = session_->outline();
    pageCount_ = outline.accepted ? outline.pageCount : 0;
    sizes_ = outline.accepted ? outline.pageSizes : QList<QSizeF>();
    layoutPages();
    emit stateChanged();
    return;
  }
  session_ = PdfSession::start(likelyPageWidth(area_->viewport()->width(), area_->viewport()->devicePixelRatioF()));
  spawn(opening(generation_));
}

QCoro::Task<> NativePDF::opening(std::uint64_t generation) {
  QPointer<NativePDF> self(this);
  std::shared_ptr<PdfSession> session = session_;
  const PdfSession::Outline outline = co_await session->open(data_);
  // `self` is tested before generation_, which is a member of a view that may be gone.
  if (!self || generation_ != generation) co_return;
  if (!outline.answered) {
    showUnavailable();
    co_return;
  }
  // Bytes that are no PDF (or too many pages of one) show an empty area.
  pageCount_ = outline.accepted ? outline.pageCount : 0;
  sizes_ = outline.accepted ? outline.pageSizes : QList<QSizeF>();
  layoutPages();
  emit stateChanged();
}

void NativePDF::showUnavailable() {
  // Keeps drawNext() from asking again on a scroll or resize; only begin() clears it.
  unavailable_ = true;
  images_.clear();
  // Its helper is of no more use: "Retry" starts a new one.
  if (session_) session_->close();
  failureText_->setText(unavailableText_);
  stack_->setCurrentWidget(failure_);
  emit stateChanged();
}

// One scale, set by the widest page, serves the whole column, so narrower pages keep their
// relative size. A viewport 324 wide leaves 300: pages of 600 by 800 and 300 by 400 points get
// scale 0.5, tops 12 and 424, and a content height of 636.
void NativePDF::layoutPages() {
  tops_.clear();
  const int width = std::max(1, area_->viewport()->width() - 2 * margin);
  double widest = 1, total = 0;
  for (const QSizeF& size : sizes_) {
    widest = std::max(widest, size.width());
    total += size.height();
  }
  scale_ = width / widest;
  // A document may give its pages any shape (1 by 100,000 points): the
  // column is made narrower rather than taller than a widget's coordinates
  // can hold.
  constexpr double tallestColumn = double(1 << 29);
  // Ten pages of 1 by 100,000 points at width 600 would stand 600,000,000 high, so the scale falls
  // from 600 to about 536.9.
  if (total * scale_ > tallestColumn) scale_ = tallestColumn / total;
  int y = margin;
  for (const QSizeF& size : sizes_) {
    tops_.append(y);
    y += int(std::lround(size.height() * scale_)) + gap;
  }
  contentHeight_ = sizes_.isEmpty() ? 0 : y - gap + margin;
  QScrollBar* bar = area_->verticalScrollBar();
  bar->setPageStep(area_->viewport()->height());
  // The bar is shown as needed, so a new range can change the viewport's width, which leads back
  // here through resizeEvent().
  bar->setRange(0, std::max(0, contentHeight_ - area_->viewport()->height()));
  area_->viewport()->update();
  drawNext();
}

QRect NativePDF::pageRect(int page) const {
  if (page < 0 || page >= tops_.size()) return {};
  const QSizeF size = sizes_[page] * scale_;
  const int width = int(std::lround(size.width()));
  const int left = (area_->viewport()->width() - width) / 2;
  return QRect(left, tops_[page], width, int(std::lround(size.height())));
}

QList<int> NativePDF::visiblePages() const {
  QList<int> pages;
  const int top = area_->verticalScrollBar()->value();
  const int bottom = top + area_->viewport()->height();
  for (int page = 0; page < tops_.size(); ++page) {
    const QRect rect = pageRect(page);
    if (rect.bottom() < top) continue;
    if (rect.top() > bottom) break;
    pages.append(page);
  }
  return pages;
}

QSize NativePDF::wantedPixels(int page) const {
  const double ratio = area_->viewport()->devicePixelRatioF();
  QSizeF pixels = QSizeF(pageRect(page).size()) * ratio;
  // A page the helper may not draw so large is drawn smaller and scaled up.
  const double side = double(pdf::maximumSide);
  double shrink = std::min({1.0, side / std::max(1.0, pixels.width()), side / std::max(1.0, pixels.height())});
  const double area = pixels.width() * pixels.height() * shrink * shrink;
  // The area falls with the square of the factor, hence the root: four times the permitted area
  // halves both sides.
  if (area > double(pdf::maximumPixels)) shrink *= std::sqrt(double(pdf::maximumPixels) / area);
  pixels *= shrink;
  return QSize(std::max(1, int(std::floor(pixels.width()))), std::max(1, int(std::floor(pixels.height()))));
}

void NativePDF::paintPages(QPainter& painter, const QRect& exposed) {
  const int offset = area_->verticalScrollBar()->value();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  for (const int page : visiblePages()) {
    const QRect rect = pageRect(page).translated(0, -offset);
    if (!rect.intersects(exposed)) continue;
    // A page without an image stays a white sheet; one drawn for an earlier size is stretched to
    // the new rectangle until its replacement arrives.
    painter.fillRect(rect, Qt::white);
    const auto image = images_.constFind(page);
    if (image != images_.constEnd()) painter.drawImage(QRectF(rect), *image);
  }
}

void NativePDF::drawNext() {
  if (drawingNow_ || unavailable_ || !session_ || pageCount_ <= 0) return;
  for (const int page : visiblePages()) {
    const QSize wanted = wantedPixels(page);
    // A page not yet drawn yields a null image, whose empty size never equals the wanted one of at
    // least 1 by 1. Comparing sizes also redraws pages after a resize or a change of pixel ratio.
    if (images_.value(page).size() == wanted) continue;
    drawingNow_ = true;
    spawn(drawing(generation_, page, wanted));
    return;
  }
}

QCoro::Task<> NativePDF::drawing(std::uint64_t generation, int page, QSize pixels) {
  QPointer<NativePDF> self(this);
  std::shared_ptr<PdfSession> session = session_;
  QImage image = co_await session->render(page, pixels);
  // A stale result leaves drawingNow_ alone: the flag now belongs to the newer generation's
  // request.
  if (!self || generation_ != generation) co_return;
  drawingNow_ = false;
  // Only pages of the document, at sizes within the bound, are asked for:
  // nothing back means the helper could not draw the page (or overran, or
  // died), which is no page to show as blank.
  if (session->spent() || image.isNull()) {
    showUnavailable();
    co_return;
  }
  image.setDevicePixelRatio(area_->viewport()->devicePixelRatioF());
  images_.insert(page, std::move(image));
  keepWithinBudget();
  area_->viewport()->update();
  emit pageDrawn(page);
  // Chosen from what is in view now, so pages scrolled past during the wait are skipped.
  drawNext();
}

void NativePDF::keepWithinBudget() {
  qint64 held = 0;
  for (const QImage& image : std::as_const(images_)) held += image.sizeInBytes();
  if (held <= imageBudget) return;
  const QList<int> visible = visiblePages();
  // With pages 4, 5 and 6 in view the middle is 5, so page 0, at distance 5, goes before page 8,
  // at distance 3.
  const int middle = visible.isEmpty() ? 0 : visible[visible.size() / 2];
  QList<int> pages = images_.keys();
  // The farthest from view go first; pages in view stay.
  std::sort(pages.begin(), pages.end(), [middle](int a, int b) { return std::abs(a - middle) > std::abs(b - middle); });
  for (const int page : pages) {
    if (held <= imageBudget) break;
    if (visible.contains(page)) continue;
    held -= images_.value(page).sizeInBytes();
    images_.remove(page);
  }
}

}  // namespace sylvarin

/*
 * Shows a message with a Retry button and hides itself when the message is empty. The constructor
 * builds the row and passes the button's click on as the bar's own retry signal. After that say()
 * sets the words, the button and the visibility together, so they cannot disagree.
 */
#include "ui/read_notice_bar.h"

#include "ui/palette.h"
#include "ui/plain_label.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace sylvarin {

ReadNoticeBar::ReadNoticeBar(QWidget* parent, Qt::Orientation orientation) : QWidget(parent) {
  setObjectName(QStringLiteral("readNotice"));
  const bool across = orientation == Qt::Horizontal;
  auto* row = new QBoxLayout(across ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(across ? 12 : 8);
  const QColor accent = Palette::accent();
  label_ = plainLabel(QString(), this, &accent);
  label_->setWordWrap(true);
  // Side by side, the label takes the spare width and pushes Retry to the far end.
  row->addWidget(label_, across ? 1 : 0);
  retry_ = new QPushButton(QStringLiteral("Retry"), this);
  connect(retry_, &QPushButton::clicked, this, &ReadNoticeBar::retry);
  row->addWidget(retry_, 0, across ? Qt::AlignVCenter : Qt::AlignLeft);
  setVisible(false);
}

void ReadNoticeBar::say(const QString& text, bool offersRetry) {
  label_->setText(text);
  // A screen reader names the Retry by what it retries.
  retry_->setAccessibleName(text.isEmpty() ? QStringLiteral("Retry") : QStringLiteral("Retry: ") + text);
  retry_->setVisible(offersRetry);
  setVisible(!text.isEmpty());
}

QString ReadNoticeBar::text() const { return label_->text(); }

}  // namespace sylvarin

#include "ui/read_notice_bar.h"

#include "ui/palette.h"
#include "ui/plain_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace sylvarin {

ReadNoticeBar::ReadNoticeBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("readNotice"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  const QColor accent = Palette::accent();
  label_ = plainLabel(QString(), this, &accent);
  label_->setWordWrap(true);
  row->addWidget(label_, 1);
  retry_ = new QPushButton(QStringLiteral("Retry"), this);
  connect(retry_, &QPushButton::clicked, this, &ReadNoticeBar::retry);
  row->addWidget(retry_, 0, Qt::AlignVCenter);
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

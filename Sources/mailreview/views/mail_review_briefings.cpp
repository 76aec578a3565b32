#include "mailreview/views/mail_review_briefings.h"

#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "mailreview/mail_review_tables.h"
#include "platform/epoch_seconds.h"
#include "platform/locale_time.h"
#include "platform/spawn.h"
#include "toolconnection/vezivud_mcp_result.h"
#include "ui/long_text.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/type_scale.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

QLabel* label(const QString& text, QWidget* parent, double size = 14, const QColor* color = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(TypeScale::native(size, QFont::Normal));
  if (color) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, *color);
    l->setPalette(p);
  }
  return l;
}

// Empty for a time that is no number or out of range.
QString timeText(const QJsonValue& at) {
  const std::optional<QDateTime> instant = epochSecondsDateTime(at);
  if (!instant) return {};
  const QDateTime when = instant->toLocalTime();
  const QLocale locale;
  return locale.toString(when.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
         shortTimeText(locale, when.time());
}

}  // namespace

MailReviewBriefings::MailReviewBriefings(std::shared_ptr<Cloud> cloud, QString mailbox,
                                         std::function<void()> openDrafts, std::function<void()> dismiss,
                                         QWidget* parent)
    : QWidget(parent),
      cloud_(std::move(cloud)),
      mailbox_(std::move(mailbox)),
      openDrafts_(std::move(openDrafts)),
      dismiss_(std::move(dismiss)) {
  setObjectName(QStringLiteral("mail-review-briefings"));
  setFixedSize(sheetSize);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  auto* header = new QHBoxLayout();
  header->addWidget(label(QStringLiteral("Mail review"), this, 17.5));
  header->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  header->addWidget(close);
  column->addLayout(header);
  countLine_ = label(QString(), this, 14, &Palette::muted());
  column->addWidget(countLine_);
  errorLabel_ = label(QString(), this, 14, &Palette::accent());
  errorLabel_->setWordWrap(true);
  retry_ = new QPushButton(QStringLiteral("Retry"), this);
  column->addWidget(errorLabel_);
  column->addWidget(retry_, 0, Qt::AlignLeft);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget(scroll);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(16);
  listLayout_->addStretch(1);
  scroll->setWidget(list_);
  column->addWidget(scroll, 1);
  auto* footer = new QHBoxLayout();
  markAll_ = new QPushButton(QStringLiteral("Mark all as reviewed"), this);
  loadMore_ = new QPushButton(QStringLiteral("Load more"), this);
  footer->addWidget(markAll_);
  footer->addStretch(1);
  footer->addWidget(loadMore_);
  column->addLayout(footer);

  connect(close, &QPushButton::clicked, this, [this] {
    if (dismiss_) dismiss_();
  });
  connect(retry_, &QPushButton::clicked, this, [this] { spawn(load(false, QString())); });
  connect(markAll_, &QPushButton::clicked, this, [this] { spawn(load(false, QStringLiteral("all"))); });
  connect(loadMore_, &QPushButton::clicked, this, [this] { spawn(load(true, QString())); });
  refresh();
}

void MailReviewBriefings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  spawn(load(false, QString()));
}

QCoro::Task<> MailReviewBriefings::load(bool more, QString mark) {
  if (busy_) co_return;
  QPointer<MailReviewBriefings> self(this);
  busy_ = true;
  refresh();
  const std::shared_ptr<Cloud> client = cloud_;
  std::exception_ptr failure;
  QJsonObject reply;
  try {
    if (!mark.isEmpty()) {
      const QString path = QStringLiteral("/api/mail/review/briefings");
      const QString method = QStringLiteral("POST");
      const std::optional<QJsonObject> body = QJsonObject{{QStringLiteral("account"), mailbox_}, {QStringLiteral("id"), mark}};
      QCoro::Task<QJsonObject> marking = client->json(path, method, body);
      reply = co_await std::move(marking);
    } else {
      const QString path = queryPath(QStringLiteral("/api/mail/review/briefings"),
                                     {{QStringLiteral("account"), mailbox_},
                                      {QStringLiteral("before"), more ? cursor_ : QString()}});
      QCoro::Task<QJsonObject> reading = client->json(path);
      reply = co_await std::move(reading);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The sheet may have closed meanwhile: then nothing is left to show it on.
  if (!self) co_return;
  if (failure) {
    error_ = describeError(failure);
    busy_ = false;
    refresh();
    co_return;
  }
  const std::optional<ServiceRows> pending = serviceRows(reply.value(QStringLiteral("pending")), RowId::present);
  const QList<CloudRecord> page = pending ? pending->rows : QList<CloudRecord>();
  count_ = vezivudInteger(reply.value(QStringLiteral("count"))).value_or(0);
  if (more) {
    QSet<QString> seen;
    for (const CloudRecord& entry : std::as_const(entries_)) seen.insert(entry.id());
    for (const CloudRecord& entry : std::as_const(page))
      if (!seen.contains(entry.id())) entries_.append(entry);
  } else {
    entries_ = page;
  }
  const QJsonValue latest = reply.value(QStringLiteral("latest"));
  if (entries_.isEmpty() && latest.isObject()) entries_ = {CloudRecord(latest.toObject())};
  const QJsonValue next = reply.value(QStringLiteral("next"));
  cursor_ = next.isString() ? next.toString() : QString();
  error_.clear();
  busy_ = false;
  refresh();
}

QWidget* MailReviewBriefings::block(const CloudRecord& briefing) {
  const QJsonObject& fields = briefing.fields;
  auto* box = new QWidget(list_);
  box->setObjectName(QStringLiteral("briefing"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* top = new QHBoxLayout();
  top->addWidget(label(MailReviewTables::briefingTitle(fields), box));
  top->addStretch(1);
  if (const QString at = timeText(fields.value(QStringLiteral("at"))); !at.isEmpty()) {
    QLabel* time = label(at, box, 14, &Palette::muted());
    time->setObjectName(QStringLiteral("time"));
    top->addWidget(time);
  }
  column->addLayout(top);
  QLabel* summary = label(QString(), box);
  summary->setObjectName(QStringLiteral("summary"));
  summary->setWordWrap(true);
  summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(summary);
  // The agent writes the summary: a long one shows its start, the rest on request.
  LongText::showStart(summary, column, MailReviewTables::briefingSummary(fields), QStringLiteral("Mail review summary"),
                      confinedText);
  auto* actions = new QHBoxLayout();
  if (MailReviewTables::briefingOpensDrafts(fields)) {
    auto* open = new QPushButton(QStringLiteral("Open Drafts"), box);
    connect(open, &QPushButton::clicked, this, [this] {
      if (openDrafts_) openDrafts_();
    });
    actions->addWidget(open);
  }
  actions->addStretch(1);
  if (count_ >= 1) {
    auto* mark = new QPushButton(QStringLiteral("Mark as reviewed"), box);
    mark->setEnabled(!busy_);
    const QString id = briefing.id();
    connect(mark, &QPushButton::clicked, this, [this, id] { spawn(load(false, id)); });
    actions->addWidget(mark);
  }
  column->addLayout(actions);
  auto* rule = new QFrame(box);
  rule->setFrameShape(QFrame::HLine);
  column->addWidget(rule);
  return box;
}

QList<QWidget*> MailReviewBriefings::blocks() const {
  QList<QWidget*> out;
  for (int i = 0; i < listLayout_->count(); ++i)
    if (QWidget* w = listLayout_->itemAt(i)->widget()) out.append(w);
  return out;
}

void MailReviewBriefings::refresh() {
  countLine_->setText(MailReviewTables::briefingCountLine(count_));
  errorLabel_->setText(error_);
  errorLabel_->setVisible(!error_.isEmpty());
  retry_->setVisible(!error_.isEmpty());
  while (listLayout_->count() > 1) {
    QLayoutItem* item = listLayout_->takeAt(0);
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  for (qsizetype i = 0; i < entries_.size(); ++i) listLayout_->insertWidget(int(i), block(entries_.at(i)));
  markAll_->setVisible(count_ >= 1);
  markAll_->setEnabled(!busy_);
  loadMore_->setVisible(!cursor_.isEmpty());
  loadMore_->setEnabled(!busy_);
}

}  // namespace sylvarin

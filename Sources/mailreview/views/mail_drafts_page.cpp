#include "mailreview/views/mail_drafts_page.h"

#include "ui/long_text.h"
#include "ui/native_list_selection.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "mailreview/views/mail_draft_view.h"
#include "mailreview/mail_review_tables.h"
#include "platform/spawn.h"

#include <QHideEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSplitter>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

enum Role { SubjectRole = Qt::UserRole + 1, RecipientsRole, StateRole, IdRole };

// A row of three texts (subject, recipients, state) over the brand
// selection background.
class DraftRowDelegate : public BrandSelectionDelegate {
 public:
  using BrandSelectionDelegate::BrandSelectionDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    BrandSelectionDelegate::paint(painter, option, index);
    const bool selected = option.state & QStyle::State_Selected;
    const QFont font = TypeScale::native(14, QFont::Normal);
    const QFontMetrics metrics(font);
    painter->save();
    painter->setFont(font);
    QRect line = option.rect.adjusted(10, 8, -10, 0);
    line.setHeight(metrics.height());
    const int roles[] = {SubjectRole, RecipientsRole, StateRole};
    for (int i = 0; i < 3; ++i) {
      painter->setPen(i == 0 || selected ? Palette::text() : Palette::muted());
      // Elided, but measured whole first: a subject of megabytes gets its start.
      const QString text = metrics.elidedText(confinedText(LongText::labelText(index.data(roles[i]).toString())),
                                              Qt::ElideRight, line.width());
      painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, text);
      line.translate(0, metrics.height() + 8);
    }
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    const QFontMetrics metrics(TypeScale::native(14, QFont::Normal));
    return QSize(option.rect.width(), 8 + 3 * metrics.height() + 2 * 8 + 8);
  }
};

}  // namespace

MailDraftsPage::MailDraftsPage(AppState& state, std::shared_ptr<Cloud> scopedCloud, QString mailbox,
                               QUuid refreshToken, QWidget* parent)
    : QWidget(parent),
      state_(state),
      cloud_(std::move(scopedCloud)),
      mailbox_(std::move(mailbox)),
      refreshToken_(refreshToken) {
  setObjectName(QStringLiteral("mail-drafts-page"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setChildrenCollapsible(false);
  outer->addWidget(splitter);

  auto* left = new QWidget(splitter);
  left->setMinimumWidth(300);
  auto* column = new QVBoxLayout(left);
  column->setContentsMargins(0, 0, 0, 0);
  rows_ = new QStandardItemModel(this);
  list_ = new QListView(left);
  list_->setModel(rows_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  BrandListSelection::apply(list_);
  list_->setItemDelegate(new DraftRowDelegate(list_));
  column->addWidget(list_, 1);
  loadMore_ = new QPushButton(QStringLiteral("Load more"), left);
  column->addWidget(loadMore_, 0, Qt::AlignHCenter);
  errorLabel_ = new QLabel(left);
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setWordWrap(true);
  QPalette p = errorLabel_->palette();
  p.setColor(QPalette::WindowText, Palette::accent());
  errorLabel_->setPalette(p);
  column->addWidget(errorLabel_, 0, Qt::AlignHCenter);
  retry_ = new QPushButton(QStringLiteral("Retry"), left);
  column->addWidget(retry_, 0, Qt::AlignHCenter);

  detail_ = new QScrollArea(splitter);
  detail_->setMinimumWidth(360);
  detail_->setWidgetResizable(true);
  detail_->setFrameShape(QFrame::NoFrame);
  splitter->addWidget(left);
  splitter->addWidget(detail_);
  splitter->setSizes({380, 600});

  connect(loadMore_, &QPushButton::clicked, this, [this] { spawn(load(true)); });
  connect(retry_, &QPushButton::clicked, this, [this] { spawn(load(false)); });
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
    if (index.isValid()) select(index.data(IdRole).toString());
  });
  refresh();
}

MailDraftsPage::~MailDraftsPage() { stop(); }

bool MailDraftsPage::ownerIsCurrent() const {
  const std::optional<QUuid>& bound = cloud_->boundSession();
  return state_.authenticated() && bound && *bound == state_.sessionToken();
}

void MailDraftsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!running_) begin();
}

void MailDraftsPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising the window leaves the page where it is.
  if (!viewLeaves(*this, *event)) return;
  stop();
}

void MailDraftsPage::begin() {
  stop();
  running_.emplace();
  spawn(run(QPointer<MailDraftsPage>(this), running_->token()));
}

void MailDraftsPage::stop() {
  if (!running_) return;
  running_->cancel();
  running_.reset();
  generation_ = QUuid::createUuid();
}

void MailDraftsPage::setMailbox(QString mailbox) {
  if (mailbox == mailbox_) return;
  mailbox_ = std::move(mailbox);
  if (isVisible()) begin();
}

void MailDraftsPage::setRefreshToken(QUuid token) {
  if (token == refreshToken_) return;
  refreshToken_ = token;
  spawn(load(false));
}

QCoro::Task<> MailDraftsPage::run(QPointer<MailDraftsPage> self, CancellationToken token) {
  if (!self) co_return;
  self->generation_ = QUuid::createUuid();
  self->drafts_.clear();
  self->selected_.reset();
  self->busy_ = false;
  self->refresh();
  QCoro::Task<> first = self->load(false);
  co_await std::move(first);
  while (self && !token.isCancelled()) {
    QCoro::Task<> sleeping = self->state_.mailClock().sleepFor(pollInterval, token);
    co_await std::move(sleeping);
    if (!self || token.isCancelled()) co_return;
    if (!self->state_.applicationActive()) continue;
    QCoro::Task<> again = self->load(false);
    co_await std::move(again);
  }
}

QCoro::Task<> MailDraftsPage::reload(QPointer<MailDraftsPage> self) {
  if (!self) co_return;
  QCoro::Task<> loading = self->load(false);
  co_await std::move(loading);
}

QCoro::Task<> MailDraftsPage::load(bool more) {
  if (busy_) co_return;
  QPointer<MailDraftsPage> self(this);
  busy_ = true;
  const QUuid generation = generation_;
  const QString account = state_.account();
  refresh();
  const QString path = queryPath(QStringLiteral("/api/mail/review/drafts"),
                                 {{QStringLiteral("account"), mailbox_},
                                  {QStringLiteral("cursor"), more ? cursor_ : QString()}});
  std::shared_ptr<Cloud> client = cloud_;
  std::exception_ptr failure;
  QJsonObject reply;
  try {
    // A page of drafts carries their whole bodies (a quoted thread of
    // megabytes): bounded, and parsed off the window's thread when large.
    QCoro::Task<QJsonObject> reading = client->json(path);
    reply = co_await std::move(reading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  const bool current = generation_ == generation && ownerIsCurrent() && state_.account() == account;
  if (current) {
    if (failure) {
      error_ = describeError(failure);
    } else {
      QList<CloudRecord> page;
      for (const QJsonValue& member : reply.value(QStringLiteral("drafts")).toArray())
        if (member.isObject()) page.append(CloudRecord(member.toObject()));
      if (more) {
        QSet<QString> shown;
        for (const CloudRecord& d : std::as_const(drafts_)) shown.insert(d.id());
        for (const CloudRecord& d : std::as_const(page))
          if (!shown.contains(d.id())) drafts_.append(d);
      } else {
        drafts_ = page;
      }
      sending_ = reply.value(QStringLiteral("sending")).toObject();
      const QJsonValue next = reply.value(QStringLiteral("next"));
      cursor_ = next.isString() ? next.toString() : QString();
      error_.clear();
      const bool present = selected_ && std::any_of(drafts_.cbegin(), drafts_.cend(),
                                                    [this](const CloudRecord& d) { return d.id() == *selected_; });
      if (!present) selected_ = drafts_.isEmpty() ? std::nullopt : std::optional<QString>(drafts_.first().id());
    }
  }
  if (generation_ == generation) busy_ = false;
  refresh();
}

void MailDraftsPage::select(const QString& id) {
  if (selected_ == id) return;
  selected_ = id;
  refresh();
}

MailDraftView* MailDraftsPage::draftView() const { return view_ && view_->isVisibleTo(detail_) ? view_ : nullptr; }

void MailDraftsPage::refresh() {
  // Rebuilding the rows moves no selection: only the owner's clicks select.
  const QSignalBlocker blocker(list_->selectionModel());
  rows_->clear();
  int selectedRow = -1;
  for (qsizetype i = 0; i < drafts_.size(); ++i) {
    const CloudRecord& d = drafts_.at(i);
    auto* item = new QStandardItem();
    item->setData(MailReviewTables::draftMessage(d.fields).value(QStringLiteral("subject")).toString(), SubjectRole);
    item->setData(MailReviewTables::draftRowRecipients(d.fields), RecipientsRole);
    item->setData(MailReviewTables::draftRowState(d.fields), StateRole);
    item->setData(d.id(), IdRole);
    item->setData(d.id(), Qt::AccessibleTextRole);
    rows_->appendRow(item);
    if (selectedRow < 0 && selected_ && d.id() == *selected_) selectedRow = int(i);
  }
  if (selectedRow >= 0) {
    list_->selectionModel()->setCurrentIndex(rows_->index(selectedRow, 0), QItemSelectionModel::ClearAndSelect);
  } else {
    list_->selectionModel()->clearSelection();
  }
  list_->viewport()->update();
  loadMore_->setVisible(!cursor_.isEmpty());
  loadMore_->setEnabled(!busy_);
  errorLabel_->setText(error_);
  errorLabel_->setVisible(!error_.isEmpty());
  retry_->setVisible(!error_.isEmpty());

  const CloudRecord* shown = nullptr;
  if (selected_)
    for (const CloudRecord& d : std::as_const(drafts_))
      if (d.id() == *selected_) {
        shown = &d;
        break;
      }
  if (!shown) {
    if (view_) view_->hide();
    return;
  }
  if (!view_) {
    QPointer<MailDraftsPage> self(this);
    std::shared_ptr<Cloud> client = state_.scopedCloud();
    if (!client) client = Cloud::scoped(state_.cloud(), Cloud::SessionBinding{state_.identity(), state_.account()});
    auto* holder = new QWidget();
    auto* padding = new QVBoxLayout(holder);
    padding->setContentsMargins(20, 20, 20, 20);
    view_ = new MailDraftView(state_, client, shown->fields, sending_, true, [self] { return reload(self); }, holder);
    padding->addWidget(view_);
    padding->addStretch(1);
    detail_->setWidget(holder);
  } else {
    view_->setDraft(shown->fields, sending_);
  }
  view_->show();
}

}  // namespace sylvarin

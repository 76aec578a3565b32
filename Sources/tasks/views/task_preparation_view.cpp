#include "tasks/views/task_preparation_view.h"

#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "platform/locale_date.h"
#include "platform/locale_time.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "tasks/task_preparation.h"
#include "platform/epoch_seconds.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace sylvarin {

const QString TaskPreparationView::reviewQuestion = QStringLiteral("Have you reviewed the failed preparation\u2019s activity?");
const QString TaskPreparationView::reviewConfirm = QStringLiteral("Reviewed \u2014 start a new preparation");

namespace {

QString statusLine(const QString& status) {
  static const QHash<QString, QString> lines{
      {QStringLiteral("loading"), QStringLiteral("Loading preparation...")},
      {QStringLiteral("queued"), QStringLiteral("Waiting for local agent")},
      {QStringLiteral("running"), QStringLiteral("Reviewing task context...")},
      {QStringLiteral("stopping"), QStringLiteral("Stopping preparation...")},
      {QStringLiteral("failed"), QStringLiteral("Preparation stopped before a result was saved.")},
      {QStringLiteral("terminated"), QStringLiteral("Preparation stopped.")},
      {QStringLiteral("stale"), QStringLiteral("Out of date. Refresh before using this preparation.")},
  };
  return lines.value(status);
}

QString text(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

void tone(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

QLabel* label(const QString& content, QWidget* parent, bool selectable = false) {
  auto* l = new QLabel(content, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  if (selectable) l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return l;
}

QLabel* sectionTitle(const QString& content, QWidget* parent) {
  auto* l = label(content, parent);
  l->setFont(TypeScale::native(14.875, QFont::DemiBold));
  return l;
}

// A source's link: https exactly (as written), a URL that parses, and no
// user name or password.
std::optional<QUrl> sourceLink(const QJsonObject& source) {
  const QString raw = text(source, QStringLiteral("url"));
  if (raw.section(u':', 0, 0) != u"https") return std::nullopt;
  const QUrl url(raw, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"https" || !url.userInfo().isEmpty() || url.authority().contains(u'@'))
    return std::nullopt;
  return url;
}

// The result's sources when every element is an object of texts; else none.
std::optional<QJsonArray> sourceList(const QJsonObject& result) {
  const QJsonValue value = result.value(QStringLiteral("sources"));
  if (!value.isArray() || value.toArray().isEmpty()) return std::nullopt;
  const QJsonArray list = value.toArray();
  for (const QJsonValue& element : list) {
    if (!element.isObject()) return std::nullopt;
    const QJsonObject object = element.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!it.value().isString()) return std::nullopt;
  }
  return list;
}

}  // namespace

TaskPreparationView::TaskPreparationView(AppState& state, CloudRecord task, QWidget* parent)
    : QWidget(parent), state_(state), task_(std::move(task)) {
  setObjectName(QStringLiteral("task-preparation"));
  model_ = std::make_shared<TaskPreparation>(state_.sessionCloud(), state_.account(), task_.id());
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  connect(model_.get(), &TaskPreparation::changed, this, [this] {
    // Rebuilt on the next turn: the change may come from one of our buttons.
    QTimer::singleShot(0, this, &TaskPreparationView::rebuild);
  });
  rebuild();
}

TaskPreparationView::~TaskPreparationView() {
  stopPolling();
  // Whatever the model still has in flight publishes nothing now.
  model_->setGeneration(randomUuid());
}

void TaskPreparationView::setTask(CloudRecord task) {
  task_ = std::move(task);
  rebuild();
}

QString TaskPreparationView::status() const {
  const QJsonValue state = model_->view().value(QStringLiteral("state"));
  return state.isString() ? state.toString() : QStringLiteral("loading");
}

bool TaskPreparationView::current() const {
  if (!state_.authenticated()) return false;
  if (model_->cloud()->boundSession() != std::optional<QUuid>(state_.sessionToken())) return false;
  if (model_->account() != state_.account()) return false;
  return state_.taskDetail() && state_.taskDetail()->id() == task_.id();
}

void TaskPreparationView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  startPolling();
}

void TaskPreparationView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!viewLeaves(*this, *event)) return;
  stopPolling();
  model_->setGeneration(randomUuid());
}

void TaskPreparationView::startPolling() {
  if (polling_) return;
  polling_.emplace();
  spawn(poll(QPointer<TaskPreparationView>(this), model_, polling_->token(), &state_.clock()));
}

void TaskPreparationView::stopPolling() {
  if (!polling_) return;
  polling_->cancel();
  polling_.reset();
}

QCoro::Task<> TaskPreparationView::poll(QPointer<TaskPreparationView> self, std::shared_ptr<TaskPreparation> model,
                                        CancellationToken token, Clock* clock) {
  while (!token.isCancelled() && self && self->current()) {
    const TaskPreparation::IsCurrent isCurrent = [self] { return self && self->current(); };
    co_await model->read(isCurrent);
    if (token.isCancelled() || !self) co_return;
    const QString status = self->status();
    const bool active = status == u"queued" || status == u"running" || status == u"stopping";
    const Clock::Duration pause = active ? activeInterval : idleInterval;
    co_await clock->sleepFor(pause, token);
  }
}

void TaskPreparationView::startPreparation(const QString& kind, std::optional<QMap<QString, QString>> reviewed) {
  spawn([](QPointer<AppState> state, CloudRecord task, QString kind, std::shared_ptr<TaskPreparation> model,
           std::optional<QMap<QString, QString>> reviewed) -> QCoro::Task<> {
    if (!state) co_return;
    co_await state->prepareTask(task, kind, model, reviewed);
  }(QPointer<AppState>(&state_), task_, kind, model_, std::move(reviewed)));
}

void TaskPreparationView::rebuild() {
  if (body_) {
    // Gone from the view at once; deleted later, as one of its buttons may
    // be the sender of the change that led here.
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  layout_->addWidget(body_);
  auto* layout = new QVBoxLayout(body_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  const TaskPreparation& model = *model_;
  const QJsonObject& document = model.view();
  const QString state = status();
  const bool busy = model.busy();
  const auto button = [&](const QString& title, bool disabledWhileBusy, auto action) {
    auto* b = new QPushButton(title, body_);
    b->setEnabled(!(disabledWhileBusy && busy));
    connect(b, &QPushButton::clicked, this, action);
    return b;
  };

  auto* header = new QHBoxLayout;
  header->addWidget(sectionTitle(QStringLiteral("Preparation"), body_));
  header->addStretch(1);
  if (busy) {
    auto* progress = new QProgressBar(body_);
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(40, 6);
    progress->setObjectName(QStringLiteral("preparation-progress"));
    header->addWidget(progress);
  }
  layout->addLayout(header);
  if (!model.error().isEmpty()) {
    auto* error = label(model.error(), body_);
    error->setObjectName(QStringLiteral("preparation-error"));
    tone(error, Palette::accent());
    layout->addWidget(error);
  }
  if (model.pending()) {
    const QString kind = model.pending()->kind;
    layout->addWidget(button(QStringLiteral("Retry pending preparation"), true,
                             [this, kind] { startPreparation(kind, std::nullopt); }),
                      0, Qt::AlignLeft);
  }
  const QString line = statusLine(state);
  if (!line.isEmpty()) {
    auto* l = label(line, body_);
    l->setObjectName(QStringLiteral("preparation-status"));
    tone(l, Palette::muted());
    layout->addWidget(l);
  }
  const QJsonValue resultValue = document.value(QStringLiteral("result"));
  const QString signal = text(document, QStringLiteral("latest_signal"));
  if ((state == u"stale" || !resultValue.isObject()) && !signal.isEmpty()) {
    layout->addWidget(sectionTitle(QStringLiteral("Latest saved update"), body_));
    layout->addWidget(label(signal, body_, true));
  }
  if (resultValue.isObject()) {
    const QJsonObject result = resultValue.toObject();
    const QString change = text(result, QStringLiteral("change"));
    if (state != u"stale" && !change.isEmpty()) {
      layout->addWidget(sectionTitle(QStringLiteral("What changed"), body_));
      layout->addWidget(label(change, body_, true));
    }
    const QString gap = text(result, QStringLiteral("gap"));
    if (!gap.isEmpty()) layout->addWidget(label(gap, body_, true));
    if (const std::optional<QDateTime> reviewed = epochSecondsDateTime(document.value(QStringLiteral("reviewed_at")))) {
      const QDateTime moment = reviewed->toLocalTime();
      const QLocale locale;
      const QString when = abbreviatedDate(moment.date(), locale) + QStringLiteral(", ") + shortTimeText(locale, moment.time());
      auto* l = label(QStringLiteral("Reviewed ") + when, body_);
      l->setObjectName(QStringLiteral("preparation-reviewed"));
      l->setFont(TypeScale::native(13.125, QFont::Normal));
      tone(l, Palette::muted());
      layout->addWidget(l);
    }
    const QJsonValue deliverableValue = result.value(QStringLiteral("deliverable"));
    if (deliverableValue.isObject()) {
      const QJsonObject deliverable = deliverableValue.toObject();
      if (document.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("email"))) {
        layout->addWidget(sectionTitle(QStringLiteral("Email draft"), body_));
        layout->addWidget(label(text(deliverable, QStringLiteral("subject")), body_));
        const QString draft = text(deliverable, QStringLiteral("body"));
        auto* bodyLabel = label(draft, body_, true);
        bodyLabel->setObjectName(QStringLiteral("preparation-draft"));
        layout->addWidget(bodyLabel);
        if (state == u"ready") {
          layout->addWidget(button(QStringLiteral("Copy draft"), false,
                                   [draft] {
                                     QClipboard* clipboard = QGuiApplication::clipboard();
                                     clipboard->clear();
                                     clipboard->setText(draft);
                                   }),
                            0, Qt::AlignLeft);
        }
      } else {
        layout->addWidget(sectionTitle(QStringLiteral("Meeting brief"), body_));
        layout->addWidget(label(text(deliverable, QStringLiteral("timing")), body_));
        layout->addWidget(label(text(deliverable, QStringLiteral("change")), body_, true));
        layout->addWidget(sectionTitle(QStringLiteral("Topics"), body_));
        const QJsonValue topics = deliverable.value(QStringLiteral("topics"));
        bool allText = topics.isArray();
        if (allText)
          for (const QJsonValue& topic : topics.toArray()) allText = allText && topic.isString();
        if (allText)
          for (const QJsonValue& topic : topics.toArray())
            layout->addWidget(label(QStringLiteral("\u2022 ") + topic.toString(), body_));
        layout->addWidget(sectionTitle(QStringLiteral("Decision needed"), body_));
        layout->addWidget(label(text(deliverable, QStringLiteral("decision")), body_, true));
      }
    }
    if (const std::optional<QJsonArray> sources = sourceList(result)) {
      layout->addWidget(sectionTitle(QStringLiteral("Sources"), body_));
      for (const QJsonValue& element : *sources) {
        const QJsonObject source = element.toObject();
        const std::optional<QUrl> url = sourceLink(source);
        if (!url) continue;
        const QJsonValue title = source.value(QStringLiteral("label"));
        auto* link = new PlainButton(title.isString() ? title.toString() : QStringLiteral("Original source"), body_);
        link->setObjectName(QStringLiteral("preparation-source"));
        link->setTextColor(Palette::accent());
        const QUrl target = *url;
        connect(link, &QAbstractButton::clicked, this, [this, target] {
          if (state_.openLink) state_.openLink(target);
        });
        layout->addWidget(link, 0, Qt::AlignLeft);
      }
    }
  }
  const QJsonValue id = document.value(QStringLiteral("id"));
  if (id.isString()) {
    const QString conversation = id.toString();
    layout->addWidget(button(QStringLiteral("Open conversation"), false,
                             [this, conversation] {
                               spawn([](QPointer<AppState> state, QString id) -> QCoro::Task<> {
                                 if (!state) co_return;
                                 co_await state->openChat(id, std::nullopt, true);
                               }(QPointer<AppState>(&state_), conversation));
                             }),
                      0, Qt::AlignLeft);
  }
  if (task_[QStringLiteral("status")] == u"open" && !model.pending()) {
    const QJsonValue kind = document.value(QStringLiteral("kind"));
    auto* row = new QHBoxLayout;
    if (state == u"empty") {
      row->addWidget(button(QStringLiteral("Prepare email"), true, [this] { startPreparation(QStringLiteral("email"), std::nullopt); }));
      row->addWidget(button(QStringLiteral("Prepare meeting"), true, [this] { startPreparation(QStringLiteral("meeting"), std::nullopt); }));
    } else if ((state == u"ready" || state == u"blocked" || state == u"stale" || state == u"terminated") &&
               kind.isString()) {
      const QString k = kind.toString();
      row->addWidget(button(QStringLiteral("Refresh"), true, [this, k] { startPreparation(k, std::nullopt); }));
    } else if (state == u"failed" && id.isString() && kind.isString() &&
               document.value(QStringLiteral("review_revision")).isString()) {
      const QString targetID = id.toString();
      const QString revision = document.value(QStringLiteral("review_revision")).toString();
      const QString k = kind.toString();
      row->addWidget(button(QStringLiteral("Prepare again after review"), true, [this, targetID, revision, k] {
        auto* box = new QMessageBox(QMessageBox::Question, QString(), reviewQuestion, QMessageBox::NoButton, window());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText);
        QPushButton* confirm = box->addButton(reviewConfirm, QMessageBox::AcceptRole);
        box->addButton(QMessageBox::Cancel);
        confirmation_ = box;
        QPointer<TaskPreparationView> self(this);
        connect(confirm, &QPushButton::clicked, this, [self, targetID, revision, k] {
          if (self) self->startPreparation(k, QMap<QString, QString>{{QStringLiteral("id"), targetID}, {QStringLiteral("revision"), revision}});
        });
        box->open();
      }));
    }
    row->addStretch(1);
    layout->addLayout(row);
  }
  if (!model.error().isEmpty()) {
    layout->addWidget(button(QStringLiteral("Reload preparation"), true,
                             [this] {
                               spawn([](QPointer<TaskPreparationView> self, std::shared_ptr<TaskPreparation> model) -> QCoro::Task<> {
                                 const TaskPreparation::IsCurrent isCurrent = [self] { return self && self->current(); };
                                 co_await model->read(isCurrent);
                               }(QPointer<TaskPreparationView>(this), model_));
                             }),
                      0, Qt::AlignLeft);
  }
}

}  // namespace sylvarin

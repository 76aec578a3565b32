#include "records/views/dossier_page.h"

#include "ui/long_text.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/type_scale.h"
#include "ui/wrapped_text.h"
#include "cloud/background_call.h"
#include "cloud/cloud_records.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "organisation/views/sheet_support.h"
#include "platform/grapheme_count.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "records/record_rules.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>

#include <QCoroSignal>

namespace sylvarin {

namespace {

const QList<std::pair<QString, QString>>& sectionLabels() {
  static const QList<std::pair<QString, QString>> labels{
      {QStringLiteral("organization"), QStringLiteral("Organization")},
      {QStringLiteral("people"), QStringLiteral("People")},
      {QStringLiteral("fit"), QStringLiteral("Where we fit")},
      {QStringLiteral("approach"), QStringLiteral("Approach")},
      {QStringLiteral("insights"), QStringLiteral("Insights")},
      {QStringLiteral("history"), QStringLiteral("History")},
      {QStringLiteral("sources"), QStringLiteral("Sources")}};
  return labels;
}

QString textOf(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : QString();
}

// The values of the dossier's "data", by key and title.
const QList<std::pair<QString, QString>>& dataTitles() {
  static const QList<std::pair<QString, QString>> titles = [] {
    QList<std::pair<QString, QString>> all = sectionLabels();
    all += {{QStringLiteral("open_questions"), QStringLiteral("Still to confirm")},
            {QStringLiteral("mail_reviewed_on"), QStringLiteral("Mail reviewed")},
            {QStringLiteral("calendar_reviewed_on"), QStringLiteral("Calendar reviewed")},
            {QStringLiteral("public_reviewed_on"), QStringLiteral("Public sources reviewed")}};
    return all;
  }();
  return titles;
}

// What the service's agents and the owner's colleagues wrote, shown with
// its directional controls kept to itself: a start within the label bounds,
// the whole on request.
DossierPage::Shown valueShown(const QString& value) {
  if (value.isEmpty()) return {QStringLiteral("Not added"), {}, {}};
  const LongText::Start start = LongText::start(value, LongText::labelCharacters, LongText::labelLines);
  if (!start.cut) return {confinedText(start.text), {}, {}};
  return {confinedText(start.text), value, LongText::showAllText(value)};
}

struct ReadDossier {
  QJsonObject data;
  QJsonObject followup;
  QHash<QString, DossierPage::Shown> values;
};

// Sections of megabytes are read, cut and counted on a worker, some
// milliseconds each. Made outside any coroutine (GCC 12 miscompiles
// captures of lambdas made inside one).
QCoro::Task<ReadDossier> readDossier(QJsonObject reply) {
  return callInBackground([reply = std::move(reply)] {
    ReadDossier read;
    read.data = RecordRules::objectMember(reply, QStringLiteral("data"));
    read.followup = RecordRules::objectMember(reply, QStringLiteral("followup"));
    for (const auto& [key, title] : dataTitles()) read.values.insert(title, valueShown(textOf(read.data, key)));
    return read;
  });
}

// Sections whose start is longer than this are shown one per turn.
constexpr qsizetype sectionAtOnceCharacters = 1000;

// Resumes on the event loop's next turn, after what is queued now.
QCoro::Task<> nextTurn() {
  QTimer turn;
  turn.setSingleShot(true);
  turn.start(0);
  co_await qCoro(&turn, &QTimer::timeout);
}

void mute(QLabel* label) {
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, Palette::muted());
  label->setPalette(colours);
}

}  // namespace

DossierPage::DossierPage(AppState& state, std::shared_ptr<Cloud> cloud, CloudRecord record,
                         std::function<void(const CloudRecord&)> updated, std::function<void()> openTasks,
                         QWidget* parent)
    : OnceLoadedView(parent),
      state_(state),
      guard_(&state),
      cloud_(std::move(cloud)),
      record_(std::move(record)),
      updated_(std::move(updated)),
      openTasksCallback_(std::move(openTasks)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Long sections make the page scroll: with the bar always there, the body
  // keeps one width, and a section of pages is laid out once, not again at
  // the narrower width a bar coming mid-layout leaves.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* body = new QWidget;
  scroll_ = scroll;
  // The body grows as each long section comes in, one per turn: only what
  // comes into view is painted then, not the screenful of text above it.
  body->setAttribute(Qt::WA_StaticContents);
  auto* columns = new QHBoxLayout(body);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(32);
  auto* left = new QVBoxLayout;
  left->setSpacing(12);
  errorLine_ = OrganisationSheet::errorLine();
  left->addWidget(errorLine_);
  for (const auto& [key, label] : sectionLabels()) values_.insert(label, section(left, label));
  website_ = new QLabel;
  website_->setTextFormat(Qt::RichText);
  website_->setOpenExternalLinks(false);
  connect(website_, &QLabel::linkActivated, this, [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  left->addWidget(website_);
  left->addStretch(1);
  columns->addLayout(left, 1);

  auto* rightBox = new QFrame;
  rightBox->setFixedWidth(270);
  rightBox->setObjectName(QStringLiteral("dossierRight"));
  rightBox->setStyleSheet(QStringLiteral("#dossierRight { border-left: 1px solid %1; }").arg(Palette::border().name()));
  auto* right = new QVBoxLayout(rightBox);
  right->setContentsMargins(24, 0, 0, 0);
  right->setSpacing(20);
  goalView_ = new QWidget;
  auto* goalViewLayout = new QVBoxLayout(goalView_);
  goalViewLayout->setContentsMargins(0, 0, 0, 0);
  values_.insert(QStringLiteral("Goal"), section(goalViewLayout, QStringLiteral("Goal")));
  edit_ = new QPushButton(QStringLiteral("Edit goal"));
  goalViewLayout->addWidget(edit_, 0, Qt::AlignLeft);
  right->addWidget(goalView_);
  goalEditor_ = new QWidget;
  auto* editorLayout = new QVBoxLayout(goalEditor_);
  editorLayout->setContentsMargins(0, 0, 0, 0);
  goalField_ = new NamedField(QStringLiteral("Goal"), true, true);
  editorLayout->addWidget(goalField_);
  auto* goalButtons = new QHBoxLayout;
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  save_ = new QPushButton(QStringLiteral("Save"));
  goalButtons->addWidget(cancel_);
  goalButtons->addStretch(1);
  goalButtons->addWidget(save_);
  editorLayout->addLayout(goalButtons);
  right->addWidget(goalEditor_);
  auto* nextBox = new QWidget;
  auto* nextLayout = new QVBoxLayout(nextBox);
  nextLayout->setContentsMargins(0, 0, 0, 0);
  values_.insert(QStringLiteral("Next move"), section(nextLayout, QStringLiteral("Next move")));
  right->addWidget(nextBox);
  openTasks_ = new QPushButton(QStringLiteral("Open tasks"));
  right->addWidget(openTasks_, 0, Qt::AlignLeft);
  auto* follow = new QVBoxLayout;
  follow->setSpacing(8);
  auto* heading = new QLabel(QStringLiteral("Follow-up"));
  heading->setFont(TypeScale::native(15.75, QFont::Medium));
  follow->addWidget(heading);
  status_ = new QLabel;
  status_->setTextFormat(Qt::PlainText);
  follow->addWidget(status_);
  due_ = new QLabel;
  due_->setTextFormat(Qt::PlainText);
  follow->addWidget(due_);
  outreach_ = new QWidget;
  outreachLayout_ = new QVBoxLayout(outreach_);
  outreachLayout_->setContentsMargins(0, 0, 0, 0);
  follow->addWidget(outreach_);
  right->addLayout(follow);
  auto* restBox = new QWidget;
  auto* rest = new QVBoxLayout(restBox);
  rest->setContentsMargins(0, 0, 0, 0);
  for (const char* title : {"Still to confirm", "Mail reviewed", "Calendar reviewed", "Public sources reviewed"}) {
    values_.insert(QString::fromUtf8(title), section(rest, QString::fromUtf8(title)));
  }
  right->addWidget(restBox);
  right->addStretch(1);
  columns->addWidget(rightBox, 0, Qt::AlignTop);
  scroll->setWidget(body);
  outer->addWidget(scroll);

  connect(edit_, &QPushButton::clicked, this, &DossierPage::editGoal);
  connect(cancel_, &QPushButton::clicked, this, &DossierPage::cancelGoal);
  connect(save_, &QPushButton::clicked, this, [this] { spawn(saveGoal()); });
  connect(goalField_, &NamedField::valueChanged, this, &DossierPage::setGoal);
  connect(openTasks_, &QPushButton::clicked, this, [this] {
    if (openTasksCallback_) openTasksCallback_();
  });
  showValues();
  refresh();
}

WrappedText* DossierPage::section(QVBoxLayout* column, const QString& title) {
  auto* caption = new QLabel(title);
  caption->setFont(TypeScale::native(15.75, QFont::Medium));
  // Laid out once per width: a selectable label of a few pages lays its
  // text out in a document for every width its layout asks about.
  auto* value = new WrappedText;
  auto* box = new QVBoxLayout;
  box->setSpacing(8);
  box->setContentsMargins(0, 0, 0, 12);
  box->addWidget(caption);
  box->addWidget(value);
  // A section is prose the agent writes, of any length: the label holds its
  // start, and this opens the whole (showValues() sets both).
  auto* showAll = new PlainButton;
  showAll->setObjectName(QStringLiteral("showAll"));
  showAll->setTextColor(Palette::accent());
  showAll->hide();
  connect(showAll, &QAbstractButton::clicked, this, [this, value, title] {
    LongText::showWhole(this, title, value->property("whole").toString(), confinedText);
  });
  box->addWidget(showAll, 0, Qt::AlignLeft);
  showAll_.insert(title, showAll);
  column->addLayout(box);
  return value;
}

bool DossierPage::ownerIsCurrent() const { return guard_ && OrganisationSheet::isCurrent(true, state_, *cloud_); }

void DossierPage::setRecord(const CloudRecord& record) {
  record_ = record;
  showValues();
  refresh();
}

bool DossierPage::goalSavable() const { return graphemeCount(goal_) <= maximumGoal; }

void DossierPage::editGoal() {
  goal_ = record_[QStringLiteral("goal")];
  goalField_->setValue(goal_);
  editingGoal_ = true;
  refresh();
}

void DossierPage::cancelGoal() {
  editingGoal_ = false;
  refresh();
}

void DossierPage::setGoal(const QString& text) {
  goal_ = text;
  goalField_->setValue(text);
  refresh();
}

void DossierPage::startLoad() { spawn(load()); }

QCoro::Task<> DossierPage::load() { return loadTask(this); }
QCoro::Task<> DossierPage::saveGoal() { return saveTask(this); }

QCoro::Task<> DossierPage::loadTask(QPointer<DossierPage> self) {
  const QUuid generation = self->generation_;
  const QString account = self->state_.account();
  std::shared_ptr<Cloud> cloud = self->cloud_;
  std::optional<QJsonObject> reply;
  std::exception_ptr failure;
  try {
    const std::optional<QString> segment = pathSegment(self->record_.id());
    if (!segment) throw SylvarinError::message(QStringLiteral("Invalid entity."));
    reply = co_await cloud->json(QStringLiteral("/api/clients/") + *segment + QStringLiteral("/dossier"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->generation_ != generation || !self->ownerIsCurrent() || self->state_.account() != account) {
    co_return;
  }
  if (failure) {
    self->error_ = AppState::describe(failure);
    self->refresh();
    co_return;
  }
  QCoro::Task<> showing = showTask(self, std::move(*reply));
  co_await std::move(showing);
}

QCoro::Task<> DossierPage::showDossier(QJsonObject reply) { return showTask(this, std::move(reply)); }

QCoro::Task<> DossierPage::showTask(QPointer<DossierPage> self, QJsonObject reply) {
  const QUuid generation = self->generation_;
  const int show = ++self->shows_;
  QCoro::Task<ReadDossier> reading = readDossier(std::move(reply));
  ReadDossier read = co_await std::move(reading);
  if (!self || self->generation_ != generation || self->shows_ != show) co_return;
  self->fromDossier_ = std::move(read.values);
  // A section's start of a few pages takes a millisecond or two to lay out
  // (and the page lays it out again for each section whose "Show all" comes
  // or goes): the short ones are shown at once, each long one on a turn of
  // the event loop of its own, so the window answers between them.
  QStringList later;
  for (const auto& [key, title] : dataTitles()) {
    const Shown value = self->fromDossier_.value(title);
    if (value.shown.size() > sectionAtOnceCharacters)
      later.append(title);
    else
      self->showValue(title, value);
  }
  self->fitBody();
  for (const QString& title : later) {
    QCoro::Task<> waiting = nextTurn();
    co_await std::move(waiting);
    if (!self || self->generation_ != generation || self->shows_ != show) co_return;
    self->showValue(title, self->fromDossier_.value(title));
    self->fitBody();
  }
  self->data_ = std::move(read.data);
  self->followup_ = std::move(read.followup);
  self->showValues();
  self->refresh();
}

QCoro::Task<> DossierPage::saveTask(QPointer<DossierPage> self) {
  if (!self->ownerIsCurrent() || self->busy_ || !self->goalSavable()) co_return;
  self->busy_ = true;
  self->refresh();
  const QUuid generation = self->generation_;
  const QString account = self->state_.account();
  QPointer<AppState> state = self->guard_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  auto applies = [&] {
    return self && self->generation_ == generation && self->ownerIsCurrent() && self->state_.account() == account;
  };
  auto finish = [&] {
    if (self && self->generation_ == generation) {
      self->busy_ = false;
      self->refresh();
    }
  };
  CloudRecord saved;
  try {
    CloudRecords records(cloud);
    const CloudRecord record = self->record_;
    const QJsonObject changes{{QStringLiteral("goal"), self->goal_}};
    saved = co_await records.updateEntity(record, changes);
  } catch (...) {
    if (applies()) self->error_ = AppState::describe(std::current_exception());
    finish();
    co_return;
  }
  if (!applies()) {
    finish();
    co_return;
  }
  if (self->updated_) self->updated_(saved);
  try {
    co_await state->reload();
  } catch (...) {
    if (applies()) self->error_ = AppState::describe(std::current_exception());
    finish();
    co_return;
  }
  if (self && self->generation_ == generation && self->ownerIsCurrent()) {
    self->editingGoal_ = false;
    self->refresh();
    co_await loadTask(self);
  }
  finish();
}

// The body's height follows its sections only through the scroll area,
// which learns of a grown body a posted request or two later: the frame
// painted between has the body a section short, every section squeezed,
// and the next one a screenful of text repainted at its right height. So
// the scroll area is told at once, and sizes the body before its layout
// places the sections.
void DossierPage::fitBody() {
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(scroll_, &request);
}

QString DossierPage::shownValue(const QString& title) const {
  const WrappedText* label = values_.value(title);
  return label ? label->text() : QString();
}

void DossierPage::showValue(const QString& title, const Shown& value) {
  WrappedText* label = values_.value(title);
  label->setText(value.shown);
  label->setProperty("whole", value.whole);
  if (PlainButton* showAll = showAll_.value(title)) {
    const bool cut = !value.whole.isEmpty();
    if (cut) showAll->setTitle(value.showAll);
    showAll->setVisible(cut);
  }
}

// The labelled values follow the dossier and the record alone: typing a goal
// or a save's progress leaves them (sections of megabytes among them) as
// they are.
void DossierPage::showValues() {
  static const Shown none{QStringLiteral("Not added"), {}, {}};
  for (const auto& [key, title] : dataTitles()) showValue(title, fromDossier_.value(title, none));
  showValue(QStringLiteral("Goal"), valueShown(record_[QStringLiteral("goal")]));
  showValue(QStringLiteral("Next move"), valueShown(record_[QStringLiteral("next_action")]));
  while (QLayoutItem* item = outreachLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const auto& [label, value] : RecordRules::outreachRows(followup_)) {
    // A labelled value: the title above the value.
    auto* row = new QWidget;
    row->setObjectName(label);
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(0, 0, 0, 12);
    lines->setSpacing(8);
    auto* title = new QLabel(label);
    title->setFont(TypeScale::native(15.75, QFont::Medium));
    auto* text = new QLabel(confinedText(LongText::labelText(value)));
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(title);
    lines->addWidget(text);
    outreachLayout_->addWidget(row);
  }
}

void DossierPage::refresh() {
  OrganisationSheet::showError(errorLine_, error_);
  if (const std::optional<QUrl> link = RecordRules::webLink(record_[QStringLiteral("website")])) {
    website_->setText(QStringLiteral("<a href=\"%1\">Website</a>").arg(link->toString(QUrl::FullyEncoded).toHtmlEscaped()));
    website_->show();
  } else {
    website_->clear();
    website_->hide();
  }
  goalView_->setVisible(!editingGoal_);
  goalEditor_->setVisible(editingGoal_);
  goalField_->setEnabled(!busy_);
  cancel_->setEnabled(!busy_);
  save_->setEnabled(!busy_ && goalSavable());
  status_->setText(RecordRules::followupStatus(followup_.value(QStringLiteral("status"))));
  const std::optional<QString> due = RecordRules::dueLine(followup_);
  due_->setText(due.value_or(QString()));
  due_->setVisible(due.has_value());
  (void)mute;
}

}  // namespace sylvarin

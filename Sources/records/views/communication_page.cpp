#include "records/views/communication_page.h"

#include "cloud/background_call.h"
#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "organisation/views/sheet_support.h"
#include "platform/grapheme_count.h"
#include "platform/detached_thread.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "records/record_rules.h"
#include "tasks/views/day_field.h"
#include "ui/outside_text.h"
#include "ui/palette.h"
#include "ui/text_entry_list.h"
#include "ui/type_scale.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonArray>
#include <QScrollArea>
#include <QShowEvent>

namespace sylvarin {

namespace {

// The log as read, with the rows that show it.
struct ReadLog {
  QList<CloudRecord> entries;
  std::vector<TextEntryModel::Row> rows;
};

// An entry's day, channel and body are the service's, written by anyone
// with access to the entity: each shown confined, the whole one too.
QString shownEntry(const QString& outside) { return confinedText(outside); }

// Thousands of entries are read into records and rows on a worker: the
// window would wait some milliseconds for each thousand. Made outside any
// coroutine (GCC 12 miscompiles captures of lambdas made inside one).
QCoro::Task<ReadLog> readLog(QJsonObject reply) {
  return callInBackground([reply = std::move(reply)] {
    ReadLog read;
    const std::optional<ServiceRows> list = serviceRows(reply.value(QStringLiteral("communications")), RowId::any);
    if (list) read.entries = list->rows;
    QList<TextEntry> entries;
    entries.reserve(read.entries.size());
    for (const CloudRecord& entry : read.entries)
      entries.append(TextEntry{entry.id(), RecordRules::communicationHeader(entry), entry[QStringLiteral("body")]});
    read.rows = TextEntryModel::rowsFor(entries, &shownEntry);
    return read;
  });
}

}  // namespace

CommunicationPage::CommunicationPage(std::shared_ptr<Cloud> cloud, QString entity, const Clock* clock, QWidget* parent)
    : OnceLoadedView(parent), cloud_(std::move(cloud)), entity_(std::move(entity)), receipt_(randomUuidString()) {
  const Clock& wall = clock ? *clock : Clock::system();
  day_ = DayField::format.string(wall.wallNow());
  // The form stays above the log, which scrolls on its own: a log of
  // thousands of entries is a list that lays out only what is in sight.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  form_ = new QWidget;
  auto* row = new QHBoxLayout(form_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* typeBox = new QVBoxLayout;
  typeBox->setSpacing(8);
  auto* typeLabel = new QLabel(QStringLiteral("Type"));
  typeLabel->setFont(TypeScale::native(13.125, QFont::Normal));
  QPalette muted = typeLabel->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  typeLabel->setPalette(muted);
  type_ = new QComboBox;
  type_->setAccessibleName(QStringLiteral("Type"));
  for (const auto& [value, shown] : QList<std::pair<QString, QString>>{{"note", "Note"}, {"email", "Email"},
                                                                      {"call", "Call"}, {"meeting", "Meeting"}}) {
    type_->addItem(shown, value);
  }
  typeBox->addWidget(typeLabel);
  typeBox->addWidget(type_);
  row->addLayout(typeBox, 1);
  dayField_ = new DayField(QStringLiteral("Date"), day_, nullptr, &wall);
  row->addWidget(dayField_, 0, Qt::AlignTop);
  layout->addWidget(form_);
  entry_ = new NamedField(QStringLiteral("Entry"), true, true);
  layout->addWidget(entry_);
  errorLine_ = OrganisationSheet::errorLine();
  layout->addWidget(errorLine_);
  add_ = new QPushButton(QStringLiteral("Add entry"));
  add_->setDefault(true);
  layout->addWidget(add_, 0, Qt::AlignLeft);
  log_ = new TextEntryList(&shownEntry);
  log_->setObjectName(QStringLiteral("communicationLog"));
  log_->setAccessibleName(QStringLiteral("Communication log"));
  layout->addWidget(log_, 1);

  connect(type_, &QComboBox::activated, this, [this](int index) { setChannel(type_->itemData(index).toString()); });
  connect(dayField_, &DayField::valueChanged, this, &CommunicationPage::setDay);
  connect(entry_, &NamedField::valueChanged, this, &CommunicationPage::setNote);
  connect(add_, &QPushButton::clicked, this, [this] { spawn(add()); });
  refresh();
}

QString CommunicationPage::path() const {
  const std::optional<QString> segment = pathSegment(entity_);
  if (!segment) throw SylvarinError::message(QStringLiteral("Invalid entity."));
  return QStringLiteral("/api/clients/") + *segment + QStringLiteral("/communications");
}

bool CommunicationPage::canAdd() const {
  return !saving_ && !note_.trimmed().isEmpty() && graphemeCount(note_) <= maximumEntry && !day_.isEmpty();
}

void CommunicationPage::setNote(const QString& note) {
  note_ = note;
  entry_->setValue(note);
  refresh();
}
void CommunicationPage::setChannel(const QString& channel) {
  channel_ = channel;
  refresh();
}
void CommunicationPage::setDay(const QString& day) {
  day_ = day;
  dayField_->setValue(day);
  refresh();
}

QStringList CommunicationPage::shownHeaders() const {
  QStringList out;
  const TextEntryModel& rows = log_->entries();
  for (int row = 0; row < rows.rowCount(); ++row) out.append(rows.row(row).heading);
  return out;
}

void CommunicationPage::startLoad() { spawn(load()); }

QCoro::Task<> CommunicationPage::load() { return loadTask(this); }
QCoro::Task<> CommunicationPage::add() { return addTask(this); }

QCoro::Task<> CommunicationPage::loadTask(QPointer<CommunicationPage> self) {
  const QUuid generation = self->generation_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  try {
    const QString path = self->path();
    QJsonObject reply = co_await cloud->json(path);
    if (!self || self->generation_ != generation) co_return;
    QCoro::Task<ReadLog> reading = readLog(std::move(reply));
    ReadLog read = co_await std::move(reading);
    if (!self || self->generation_ != generation) co_return;
    std::swap(self->entries_, read.entries);
    // The rows follow the entries by id: a read after an add inserts the
    // new entry's row and keeps the others as they are.
    self->log_->entries().setRows(read.rows);
    // The entries and rows let go (thousands of texts) are freed on a
    // worker.
    startDetachedThread([spent = std::move(read)] {});
  } catch (...) {
    if (!self || self->generation_ != generation) co_return;
    self->error_ = describeError(std::current_exception());
  }
  self->refresh();
}

QCoro::Task<> CommunicationPage::addTask(QPointer<CommunicationPage> self) {
  if (self->saving_ || !self->canAdd()) co_return;
  self->saving_ = true;
  self->refresh();
  const QUuid generation = self->generation_;
  std::shared_ptr<Cloud> cloud = self->cloud_;
  bool succeeded = false;
  try {
    const QString path = self->path();
    const QJsonObject entry{{QStringLiteral("id"), self->receipt_},
                            {QStringLiteral("body"), self->note_},
                            {QStringLiteral("channel"), self->channel_},
                            {QStringLiteral("happened_on"), self->day_}};
    co_await cloud->json(path, QStringLiteral("POST"), entry);
    succeeded = true;
  } catch (...) {
    if (self && self->generation_ == generation) self->error_ = describeError(std::current_exception());
  }
  if (!self || self->generation_ != generation) co_return;
  if (succeeded) {
    self->note_.clear();
    self->entry_->setValue(QString());
    self->receipt_ = randomUuidString();
    self->error_.clear();
  }
  // The list shows whether a failed entry arrived after all.
  co_await loadTask(self);
  if (!self || self->generation_ != generation) co_return;
  self->saving_ = false;
  self->refresh();
}

void CommunicationPage::refresh() {
  form_->setEnabled(!saving_);
  entry_->setEnabled(!saving_);
  const int index = type_->findData(channel_);
  if (index >= 0) type_->setCurrentIndex(index);
  OrganisationSheet::showError(errorLine_, error_);
  add_->setEnabled(canAdd());
}

}  // namespace sylvarin

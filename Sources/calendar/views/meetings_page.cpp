/*
 * Shows one entity's meetings as a tab: a list on the left, the next proposal and the selected
 * meeting on the right, with sheets for editing and organizing. Data flows one way: load() fetches
 * the list and then the proposal into members, and rebuild() recreates the rows and the right-hand
 * panel from those members, as it also does after a selection. Edits are made in MeetingEditor,
 * which keeps its own copy of the record and sends it with a PUT; an accepted save makes the page
 * load again. The page holds at most one sheet at a time. Requests can outlast the widgets that
 * started them, so coroutines and sheet callbacks hold guarded pointers and test them before
 * touching a widget.
 */
#include "calendar/views/meetings_page.h"

#include "calendar/meeting_review.h"
#include "calendar/views/meeting_organizer_view.h"
#include "cloud/cloud_client.h"
#include "cloud/error_description.h"
#include "cloud/json_error.h"
#include "cloud/query_path.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_mcp_result.h"
#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/native_list_selection.h"
#include "ui/palette.h"
#include "ui/type_scale.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

QLabel* textLabel(const QString& text, QWidget* parent, const QFont& font, const QColor& colour, bool selectable = false) {
  auto* label = new QLabel(parent);
  // Plain text is forced because QLabel otherwise detects rich text by itself, and markup inside a
  // meeting's name or minutes would be rendered instead of shown.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  label->setWordWrap(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QFont bodyFont() { return TypeScale::native(14, QFont::Normal); }

// An id as one path segment; an id no encoding keeps whole is refused.
QString segmentOf(const QString& id) {
  const auto piece = pathSegment(id);
  if (!piece) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  return *piece;
}

// Bounded and parsed where its size calls for, as every list of the service.
QCoro::Task<QJsonObject> getObject(std::shared_ptr<Cloud> cloud, QString path) {
  // Both parameters are taken by value, so they live in the coroutine frame until the reply
  // arrives; references could dangle once the caller moves on.
  QCoro::Task<QJsonObject> reading = cloud->json(path);
  co_return co_await std::move(reading);
}

// A widget already inside a sheet uses that sheet's host. Otherwise the search climbs the parents
// and takes the first host that is a direct child of one of them; null means that none exists yet,
// and present() then creates one.
SheetHost* sheetHostFor(QWidget* widget) {
  if (SheetOverlay* sheet = SheetOverlay::of(widget)) return sheet->host();
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* host = w->findChild<SheetHost*>(QString(), Qt::FindDirectChildrenOnly)) return host;
  }
  return nullptr;
}

// One row of the meeting list: the name and the start, selectable.
class MeetingRow final : public QAbstractButton {
 public:
  // Selection is fixed at construction: both the text colour and the selected mark come from the
  // flag, so a change of selection needs new rows, which rebuild() makes.
  MeetingRow(const CloudRecord& meeting, bool selected, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(meeting.id());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(2);
    const QColor colour = selected ? Palette::text() : Palette::muted();
    // A meeting's fields are the service's, of any length: a row shows their start.
    name_ = textLabel(LongText::labelText(meeting.name()), this, bodyFont(), colour);
    starts_ = textLabel(LongText::labelText(meeting[QStringLiteral("starts_at")]), this, bodyFont(), colour);
    // The labels cover much of the row; letting mouse events through them makes a click on the
    // text reach the button and emit clicked.
    for (QLabel* l : {name_, starts_}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(name_);
    column->addWidget(starts_);
    BrandListSelection::applyToRow(this);
    BrandListSelection::setSelected(this, selected);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(LongText::labelText(meeting.name()));
  }
  QSize sizeHint() const override { return layout()->sizeHint(); }

 protected:
  // QAbstractButton leaves paintEvent pure virtual, so it must be defined here; the child labels
  // paint themselves.
  void paintEvent(QPaintEvent*) override {}

 private:
  QLabel* name_;
  QLabel* starts_;
};

}  // namespace

// --- Preparation ---------------------------------------------------------------

MeetingPreparationView::MeetingPreparationView(const QJsonObject& preparation, QWidget* parent) : QWidget(parent) {
  setFont(bodyFont());
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);
  stack->addWidget(textLabel(QStringLiteral("Next meeting proposal"), this, TypeScale::native(14.875, QFont::Normal), Palette::text()));
  status_ = MeetingReview::preparationStatus(preparation);
  // An empty status gets no label, so the column has no blank line and no extra spacing under the
  // title.
  if (!status_.isEmpty()) stack->addWidget(textLabel(LongText::labelText(status_), this, bodyFont(), Palette::muted()));
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(12);
  const std::pair<const char*, const char*> sections[] = {
      {"change", "What changed"}, {"topics", "Discuss"}, {"decision", "Decide"}, {"timing", "Timing"}};
  int row = 0;
  // The four rows appear even when the proposal lacks a key: sectionText() is then given an
  // undefined value, and its result is shown beside the heading.
  for (const auto& [key, label] : sections) {
    QLabel* name = textLabel(QString::fromLatin1(label), this, bodyFont(), Palette::muted());
    name->setFixedWidth(100);
    const QString value = MeetingReview::sectionText(preparation.value(QLatin1String(key)));
    // values_ keeps the full section text, while the label beside it may show only the start.
    values_.append(value);
    grid->addWidget(name, row, 0, Qt::AlignTop | Qt::AlignLeft);
    // The model's words, of any length: their start.
    grid->addWidget(textLabel(LongText::labelText(value), this, bodyFont(), Palette::text(), true), row, 1,
                    Qt::AlignTop | Qt::AlignLeft);
    ++row;
  }
  grid->setColumnStretch(1, 1);
  stack->addLayout(grid);
}

// --- Editor ----------------------------------------------------------------------

const QList<std::pair<QString, QString>>& MeetingEditor::keys() {
  // This table drives three things: the order of the form's fields, the keys the constructor fills
  // in, and the keys body() sends. A key added here therefore appears in the form and in the
  // request together.
  static const QList<std::pair<QString, QString>> table{
      {QStringLiteral("title"), QStringLiteral("Title")},
      {QStringLiteral("starts_at"), QStringLiteral("Start")},
      {QStringLiteral("ends_at"), QStringLiteral("End")},
      {QStringLiteral("timezone"), QStringLiteral("Time zone")},
      {QStringLiteral("participants"), QStringLiteral("Participants")},
      {QStringLiteral("status"), QStringLiteral("Status")},
      {QStringLiteral("agenda"), QStringLiteral("Agenda")},
      {QStringLiteral("minutes"), QStringLiteral("Minutes of meeting")},
      {QStringLiteral("minutes_state"), QStringLiteral("Minutes status")},
      {QStringLiteral("transcript"), QStringLiteral("Transcript")},
      {QStringLiteral("source_url"), QStringLiteral("Calendar URL")},
      {QStringLiteral("transcript_url"), QStringLiteral("Transcript URL")},
  };
  return table;
}

MeetingEditor::MeetingEditor(std::shared_ptr<Cloud> cloud, QString entity, CloudRecord record,
                             std::function<void()> saved, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      cloud_(std::move(cloud)),
      entity_(std::move(entity)),
      record_(std::move(record)),
      saved_(std::move(saved)),
      close_(std::move(close)) {
  setFixedSize(760, 680);
  setFont(bodyFont());
  // The editor works on a copy. record_ stays as it was opened and still supplies the id, the
  // calendar id and the revision when saving.
  fields_ = record_.fields;
  for (const auto& [key, label] : keys()) {
    if (!fields_.contains(key)) fields_.insert(key, QString());
  }
  const auto revision = vezivudInteger(record_.fields.value(QStringLiteral("revision")));
  // A missing, unreadable or zero revision marks a meeting that was never saved, such as the one
  // addMeeting() creates. The three defaults then replace whatever the record held under those
  // keys; a record at revision 3 keeps its own values.
  if (!revision || *revision == 0) {
    fields_.insert(QStringLiteral("status"), QStringLiteral("scheduled"));
    fields_.insert(QStringLiteral("timezone"), QStringLiteral("Europe/Sofia"));
    fields_.insert(QStringLiteral("minutes_state"), QStringLiteral("missing"));
  }

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(16);
  stack->addWidget(textLabel(QStringLiteral("Meeting"), this, TypeScale::native(21, QFont::Normal), Palette::text()));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* form = new QWidget(scroll);
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(16);
  for (const auto& [key, label] : keys()) {
    const bool multiline = key == QStringLiteral("agenda") || key == QStringLiteral("minutes") || key == QStringLiteral("transcript");
    auto* field = new NamedField(label, multiline, true, form);
    field->setObjectName(key);
    const QJsonValue value = fields_.value(key);
    // A value that is not a string, such as null or a number, appears as an empty field.
    field->setValue(value.isString() ? value.toString() : QString());
    const QString k = key;
    // Typing updates fields_ directly, and body() reads only that map, never the widgets. The
    // connection is made after setValue(), so filling the form does not write back into the map.
    connect(field, &NamedField::valueChanged, this, [this, k](const QString& text) { fields_.insert(k, text); });
    column->addWidget(field);
    widgets_.append(field);
  }
  column->addStretch(1);
  scroll->setWidget(form);
  stack->addWidget(scroll, 1);
  error_ = textLabel(QString(), this, bodyFont(), Palette::accent());
  stack->addWidget(error_);
  auto* actions = new QHBoxLayout;
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  save_ = new QPushButton(QStringLiteral("Save"), this);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (close_) close_();
  });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  actions->addWidget(cancel_);
  actions->addStretch(1);
  actions->addWidget(save_);
  stack->addLayout(actions);
}

QString MeetingEditor::error() const { return error_->text(); }

// Builds the PUT document: the table's keys as strings, plus calendar_id, under "data", and the
// revision beside it. Other fields of the record are not sent.
QJsonObject MeetingEditor::body() const {
  QJsonObject data;
  for (const auto& [key, label] : keys()) {
    const QJsonValue value = fields_.value(key);
    data.insert(key, value.isString() ? value.toString() : QString());
  }
  // The form has no field for the calendar id, so it is carried over from the record.
  data.insert(QStringLiteral("calendar_id"), record_[QStringLiteral("calendar_id")]);
  // The revision sent is the one the record had when the sheet opened: a meeting opened at
  // revision 7 sends 7, and one without a readable revision sends 0.
  const qint64 revision = vezivudInteger(record_.fields.value(QStringLiteral("revision"))).value_or(0);
  return {{QStringLiteral("data"), data}, {QStringLiteral("revision"), revision}};
}

void MeetingEditor::setBusy(bool busy) {
  busy_ = busy;
  save_->setEnabled(!busy);
}

// Ignores a second call while a request is in flight. Busy is set before the path is built, so the
// early return on a refused id has to clear it again, or Save would stay disabled.
void MeetingEditor::save() {
  if (busy_) return;
  setBusy(true);
  QString path;
  try {
    // Both segments go in through one arg() call. With chained calls, an escape such as %2F in the
    // first segment would be read as the marker %2 and replaced by the meeting id.
    path = QStringLiteral("/api/clients/%1/meetings/%2").arg(segmentOf(entity_), segmentOf(record_.id()));
  } catch (...) {
    error_->setText(describeError(std::current_exception()));
    setBusy(false);
    return;
  }
  const QByteArray encoded = QJsonDocument(body()).toJson(QJsonDocument::Compact);
  // run() is static and receives copies of the client, path, body and callbacks, so closing the
  // sheet does not cancel a save already under way.
  spawn(run(cloud_, path, encoded, QPointer<MeetingEditor>(this), saved_, close_));
}

// The editor may be destroyed while the request is pending, so it is tested after the wait. A
// failure leaves the sheet open with the error shown and Save enabled again, and the typed text is
// kept for another try.
QCoro::Task<> MeetingEditor::run(std::shared_ptr<Cloud> cloud, QString path, QByteArray body,
                                 QPointer<MeetingEditor> editor, std::function<void()> saved,
                                 std::function<void()> close) {
  try {
    CloudReply reply = co_await cloud->request(path, QStringLiteral("PUT"), body);
    QJsonParseError error{};
    // The reply has to be a JSON object, but its contents are not read; the page gets the stored
    // meeting by loading the list again.
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    if (error.error != QJsonParseError::NoError) throw JsonError(error.errorString());
    if (!document.isObject()) throw SylvarinError::message(QStringLiteral("Invalid cloud response."));
  } catch (...) {
    if (editor) {
      editor->error_->setText(describeError(std::current_exception()));
      editor->setBusy(false);
    }
    co_return;
  }
  // Accepted: the tab reloads whether or not the sheet is still up.
  if (saved) saved();
  // close() dismisses whatever sheet the page holds at that moment. It is therefore called only
  // while this editor exists, since otherwise it could take down a sheet opened later.
  if (editor) {
    if (close) close();
    // Tested again because close() may have destroyed the editor.
    if (editor) editor->setBusy(false);
  }
}

// --- Tab ---------------------------------------------------------------------------

MeetingsPage::MeetingsPage(AppState& state, std::shared_ptr<Cloud> cloud, CloudRecord entity,
                           std::function<void(const QString&)> onBooked, QWidget* parent)
    : QWidget(parent), state_(state), cloud_(std::move(cloud)), entity_(std::move(entity)), onBooked_(std::move(onBooked)) {
  setFont(bodyFont());
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(24);
  auto* left = new QWidget(this);
  left->setFixedWidth(250);
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(12);
  add_ = new QPushButton(QStringLiteral("Add meeting"), left);
  organize_ = new QPushButton(QStringLiteral("Organize a meeting"), left);
  connect(add_, &QPushButton::clicked, this, [this] { addMeeting(); });
  connect(organize_, &QPushButton::clicked, this, [this] { organize(); });
  leftColumn->addWidget(add_, 0, Qt::AlignLeft);
  leftColumn->addWidget(organize_, 0, Qt::AlignLeft);
  auto* listScroll = new QScrollArea(left);
  listScroll->setWidgetResizable(true);
  listScroll->setFrameShape(QFrame::NoFrame);
  auto* listHolder = new QWidget(listScroll);
  list_ = new QVBoxLayout(listHolder);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
  // The trailing stretch keeps the rows at the top; rebuild() inserts them by index before it.
  list_->addStretch(1);
  listScroll->setWidget(listHolder);
  leftColumn->addWidget(listScroll, 1);
  row->addWidget(left);

  auto* right = new QWidget(this);
  right_ = new QVBoxLayout(right);
  right_->setContentsMargins(0, 0, 0, 0);
  right_->setSpacing(20);
  row->addWidget(right, 1);
  // Gives the page its empty state until load() runs on first show. It has to come last, as it
  // uses both list_ and right_.
  rebuild();
}

MeetingsPage::~MeetingsPage() {
  // The host may be gone first (it is the window's child too).
  if (sheetHost_ && sheet_) sheetHost_->close(sheet_);
}

void MeetingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Loads once, on the first show the application itself causes. Spontaneous events come from the
  // window system, for instance when a minimized window is restored, and do not count.
  if (!appeared_ && !event->spontaneous()) {
    appeared_ = true;
    spawn(load());
  }
}

// Runs two requests in sequence and rebuilds after each, so the list is visible while the proposal
// is still loading. If the second request fails, the meetings already fetched stay. The members
// are read into locals before the first wait, and self is tested after each one.
QCoro::Task<> MeetingsPage::load() {
  QPointer<MeetingsPage> self(this);
  std::shared_ptr<Cloud> cloud = cloud_;
  const QString entity = entity_.id();
  try {
    const QString meetingsPath = QStringLiteral("/api/clients/%1/meetings").arg(segmentOf(entity));
    const QJsonObject reply = co_await getObject(cloud, meetingsPath);
    if (!self) co_return;
    const std::optional<ServiceRows> list = serviceRows(reply.value(QStringLiteral("meetings")), RowId::present);
    meetings_ = list ? list->rows : QList<CloudRecord>();
    // Only a page without a selection picks the first meeting, so the reload after a save keeps
    // the one being viewed.
    if (!selected_ && !meetings_.isEmpty()) selected_ = meetings_.front().id();
    rebuild();
    const QString proposalPath = QStringLiteral("/api/agents/meeting-proposal/%1").arg(segmentOf(entity));
    const QJsonObject document = co_await getObject(cloud, proposalPath);
    if (!self) co_return;
    const QJsonValue preparation = document.value(QStringLiteral("preparation"));
    // A missing or null preparation clears the old one, and rebuild() then leaves the proposal
    // panel out.
    preparation_ = preparation.isObject() ? std::optional<QJsonObject>(preparation.toObject()) : std::nullopt;
    rebuild();
  } catch (...) {
    if (self) {
      error_ = describeError(std::current_exception());
      rebuild();
    }
  }
  // Emitted after a failure as well as a success, but not if the page was destroyed meanwhile.
  if (self) emit self->loaded();
}

void MeetingsPage::select(const QString& id) {
  selected_ = id;
  rebuild();
}

void MeetingsPage::addMeeting() {
  // The id is made here because the save path contains it. The meeting joins the list only once it
  // is saved and the list is loaded again.
  CloudRecord fresh(QJsonObject{{QStringLiteral("id"), randomUuidString()}, {QStringLiteral("revision"), 0}});
  openEditor(fresh);
}

// Looks the meeting up again by id at the time of the click; if the selection is no longer in the
// list, nothing opens.
void MeetingsPage::editSelected() {
  for (const CloudRecord& meeting : meetings_) {
    if (selected_ && meeting.id() == *selected_) {
      openEditor(meeting);
      return;
    }
  }
}

// sheet_ is shared with the organizer sheet, so editing_ tells which of the two is up; the cast
// would also give null for other content.
MeetingEditor* MeetingsPage::editor() const {
  return sheet_ && editing_ ? qobject_cast<MeetingEditor*>(sheet_->content()) : nullptr;
}

void MeetingsPage::present(QWidget* content, std::function<void()> closed) {
  SheetHost* host = sheetHostFor(this);
  // The new host is given the window as parent, so it can outlive this page and be found by a
  // later sheetHostFor().
  if (!host) host = new SheetHost(window());
  sheetHost_ = host;
  sheet_ = host->present(content, std::move(closed));
}

void MeetingsPage::openEditor(const CloudRecord& record) {
  if (sheet_) return;  // one sheet at a time
  // The record is copied here and again into the editor, because the argument may refer to an
  // element of meetings_, which a reload replaces.
  editing_ = record;
  QPointer<MeetingsPage> self(this);
  auto* editor = new MeetingEditor(
      cloud_, entity_.id(), record,
      [self] {
        if (self) spawn(self->load());
      },
      [self] {
        if (self && self->sheet_) self->sheet_->dismiss();
      });
  // Runs when the sheet closes. Clearing sheet_ is what lets openEditor() and organize() open
  // another one.
  present(editor, [self] {
    if (!self) return;
    self->editing_.reset();
    self->sheet_.clear();
  });
}

void MeetingsPage::organize() {
  if (sheet_) return;
  organizing_ = true;
  QPointer<MeetingsPage> self(this);
  auto* view = new MeetingOrganizerView(state_, entity_, onBooked_);
  present(view, [self] {
    if (!self) return;
    self->organizing_ = false;
    self->sheet_.clear();
  });
}

// Recreates the rows and the right-hand panel from the members and makes no requests, so it can be
// called after any change to them.
void MeetingsPage::rebuild() {
  for (QWidget* row : rows_) {
    list_->removeWidget(row);
    // deleteLater() acts only when control returns to the event loop, which matters because
    // select() can be running inside this row's own clicked signal. Hiding the row keeps it from
    // showing until then.
    row->hide();
    row->deleteLater();
  }
  rows_.clear();
  int at = 0;
  for (const CloudRecord& meeting : meetings_) {
    auto* row = new MeetingRow(meeting, selected_ && *selected_ == meeting.id(), list_->parentWidget());
    const QString id = meeting.id();
    connect(row, &QAbstractButton::clicked, this, [this, id] { select(id); });
    list_->insertWidget(at++, row);
    rows_.append(row);
  }

  // takeAt() hands over the layout item but not its widget, so the two are disposed of separately:
  // the item at once, the widget later, since a button inside it may be the one being handled.
  while (QLayoutItem* item = right_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // These pointed into the panel just discarded; they stay null unless the matching part is built
  // below.
  preparationView_ = nullptr;
  details_ = nullptr;
  empty_ = nullptr;
  if (preparation_) {
    preparationView_ = new MeetingPreparationView(*preparation_, right_->parentWidget());
    right_->addWidget(preparationView_);
  }
  // Points into meetings_, so it is valid only while that list is unchanged; the Edit button looks
  // its meeting up again instead of keeping this pointer.
  const CloudRecord* meeting = nullptr;
  for (const CloudRecord& m : meetings_) {
    if (selected_ && m.id() == *selected_) {
      meeting = &m;
      break;
    }
  }
  if (meeting) {
    auto* scroll = new QScrollArea(right_->parentWidget());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    details_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(details_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    const QFont heading = TypeScale::native(17.5, QFont::Normal);
    column->addWidget(textLabel(LongText::labelText(meeting->name()), details_, heading, Palette::text()));
    column->addWidget(
        textLabel(LongText::labelText((*meeting)[QStringLiteral("starts_at")] + QStringLiteral(" \u00B7 ") +
                                      (*meeting)[QStringLiteral("timezone")]),
                  details_, bodyFont(), Palette::text()));
    column->addWidget(
        textLabel(LongText::labelText((*meeting)[QStringLiteral("status")]), details_, bodyFont(), Palette::text()));
    column->addWidget(textLabel(LongText::labelText((*meeting)[QStringLiteral("participants")]), details_, bodyFont(),
                                Palette::text()));
    const std::pair<const char*, const char*> texts[] = {
        {"agenda", "Agenda"}, {"minutes", "Minutes of meeting"}, {"transcript", "Transcript"}};
    for (const auto& [key, label] : texts) {
      const QString value = (*meeting)[QLatin1String(key)];
      // An empty text gets neither heading nor body, so a meeting with only an agenda shows a
      // single section.
      if (value.isEmpty()) continue;
      QLabel* title = textLabel(QString::fromLatin1(label), details_, heading, Palette::text());
      title->setObjectName(QStringLiteral("section"));
      column->addWidget(title);
      // A transcript runs to megabytes: its start, and the whole on request.
      QLabel* text = textLabel(QString(), details_, bodyFont(), Palette::text(), true);
      text->setObjectName(QLatin1String(key));
      column->addWidget(text);
      LongText::showStart(text, column, value, QString::fromLatin1(label));
    }
    auto* edit = new QPushButton(QStringLiteral("Edit meeting"), details_);
    edit->setObjectName(QStringLiteral("edit"));
    connect(edit, &QPushButton::clicked, this, [this] { editSelected(); });
    column->addWidget(edit, 0, Qt::AlignLeft);
    column->addStretch(1);
    scroll->setWidget(details_);
    right_->addWidget(scroll, 1);
  } else {
    // A load error is shown only here, when there is no selected meeting to display; otherwise the
    // details stay in place.
    empty_ = textLabel(error_.isEmpty() ? QStringLiteral("No meetings") : error_, right_->parentWidget(), bodyFont(), Palette::muted());
    empty_->setAlignment(Qt::AlignCenter);
    right_->addWidget(empty_, 1);
  }
}

}  // namespace sylvarin

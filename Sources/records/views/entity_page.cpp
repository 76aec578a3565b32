/*
 * Builds the sheet on which one entity is added, edited or removed, with further tabs once the
 * entity is saved. A shared editor holds the values: form edits go into it by key, and its signals
 * lead back to refreshForm for the fields and to refresh for the title, tabs, buttons and visible
 * content. Every tab but the form is built when first needed and dropped on a switch or a reload.
 * Saving and removing run in a coroutine that may outlive the sheet, so it closes the sheet only
 * if that is still the same showing with a current owner.
 */
#include "records/views/entity_page.h"

#include "ui/view_leaving.h"
#include "mailboxes/views/entity_mails_page.h"

#include "ui/file_dialog_picker.h"
#include "cloud/sylvarin_error.h"
#include "ui/long_text.h"
#include "ui/named_field.h"
#include "ui/palette.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "calendar/views/meetings_page.h"
#include "organisation/views/sheet_support.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"
#include "records/views/communication_page.h"
#include "records/country_catalog.h"
#include "records/views/dossier_page.h"
#include "records/views/entity_files_page.h"
#include "records/record_rules.h"
#include "records/views/related_page.h"
#include "records/views/removed_entities_page.h"
#include "tasks/views/day_field.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMainWindow>
#include <QProgressBar>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  label->setFont(TypeScale::native(13.125, QFont::Normal));
  QPalette muted = label->palette();
  muted.setColor(QPalette::WindowText, Palette::muted());
  label->setPalette(muted);
  return label;
}

// The caption is a separate label with no tie to the box, so the title is also set as the picker's
// accessible name.
QWidget* pickerStack(const QString& title, QComboBox* picker) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(caption(title));
  picker->setAccessibleName(title);
  column->addWidget(picker);
  return box;
}

// Takes the first main window that has a central widget. With none, the empty result goes on to
// the size rule, which has to cope without a content size.
std::optional<QSizeF> mainWindowContent() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<QMainWindow*>(widget); window && window->centralWidget()) {
      return QSizeF(window->centralWidget()->size());
    }
  }
  return std::nullopt;
}

}  // namespace

// These names are the button labels and also the keys that refresh and makeTabPage compare
// against, so a renamed tab must be changed in all three places.
const QStringList& EntityPage::tabs() {
  static const QStringList names{QStringLiteral("Details"),  QStringLiteral("Related"),       QStringLiteral("Dossier"),
                                 QStringLiteral("Meetings"), QStringLiteral("Mails"),         QStringLiteral("Communication"),
                                 QStringLiteral("Files")};
  return names;
}

QSizeF EntityPage::sheetSize(std::optional<QSizeF> content) { return RecordRules::sheetSize(content); }

EntityPage::EntityPage(AppState& state, std::optional<CloudRecord> record, QWidget* parent)
    : QWidget(parent),
      state_(state),
      guard_(&state),
      scopedCloud_(OrganisationSheet::clientOf(state)),
      record_(std::move(record)),
      picker_(std::make_shared<FileDialogPicker>()),
      generation_(randomUuid()) {
  // The owner identity of this sheet, read once; the state is held weakly.
  const QUuid owner = state.sessionToken();
  QPointer<AppState> weak(&state);
  // The callback answers true only while the state still exists, is signed in and carries the
  // token read above. After a new sign-in with another token it answers false for this sheet, even
  // though the state object is the same.
  editor_ = std::make_shared<EntityEditor>(scopedCloud_, record_, state.newEntityVarrow(), [weak, owner] {
    return weak && weak->authenticated() && weak->sessionToken() == owner;
  });
  setFont(TypeScale::native(14, QFont::Normal));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(20);

  auto* header = new QHBoxLayout;
  title_ = new QLabel;
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(TypeScale::native(17.5, QFont::Medium));
  header->addWidget(title_);
  header->addStretch(1);
  auto* close = new QPushButton(QString::fromUtf8("\u2715"));
  close->setFlat(true);
  close->setAccessibleName(QStringLiteral("Close entity"));
  close->setToolTip(QStringLiteral("Close entity"));
  header->addWidget(close);
  layout->addLayout(header);
  connect(close, &QPushButton::clicked, this, &EntityPage::dismiss);

  tabBar_ = new QWidget;
  tabBar_->setObjectName(QStringLiteral("entityTabs"));
  tabBar_->setStyleSheet(QStringLiteral("#entityTabs { border-bottom: 1px solid %1; }").arg(Palette::border().name()));
  auto* bar = new QHBoxLayout(tabBar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(20);
  for (const QString& name : tabs()) {
    auto* button = new QPushButton(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, [this, name] { selectTab(name); });
    bar->addWidget(button);
    tabButtons_.insert(name, button);
  }
  bar->addStretch(1);
  layout->addWidget(tabBar_);

  errorRow_ = new QWidget;
  auto* errorLine = new QHBoxLayout(errorRow_);
  errorLine->setContentsMargins(0, 0, 0, 0);
  error_ = OrganisationSheet::errorLine();
  errorLine->addWidget(error_, 1);
  reload_ = new QPushButton(QStringLiteral("Reload"));
  errorLine->addWidget(reload_);
  layout->addWidget(errorRow_);
  connect(reload_, &QPushButton::clicked, this, [this] { spawn(editor_->load()); });

  auto* content = new QWidget;
  // The stack holds three pages: the progress bar, the form and a holder for whichever other tab
  // is open. refresh alone decides which one shows.
  content_ = new QStackedLayout(content);
  auto* progressBox = new QWidget;
  auto* progressLayout = new QVBoxLayout(progressBox);
  auto* bar2 = new QProgressBar;
  // An equal minimum and maximum of 0 makes Qt draw a busy indicator without a percentage.
  bar2->setRange(0, 0);
  bar2->setTextVisible(false);
  progressLayout->addStretch(1);
  progressLayout->addWidget(bar2, 0, Qt::AlignCenter);
  progressLayout->addStretch(1);
  progress_ = progressBox;
  content_->addWidget(progress_);
  details_ = makeDetails();
  content_->addWidget(details_);
  tabHolder_ = new QWidget;
  auto* holder = new QVBoxLayout(tabHolder_);
  holder->setContentsMargins(0, 0, 0, 0);
  content_->addWidget(tabHolder_);
  layout->addWidget(content, 1);

  connect(editor_.get(), &EntityEditor::fieldsChanged, this, &EntityPage::refreshForm);
  connect(editor_.get(), &EntityEditor::previewChanged, this, &EntityPage::refreshForm);
  connect(editor_.get(), &EntityEditor::busyChanged, this, &EntityPage::refresh);
  connect(editor_.get(), &EntityEditor::loadingChanged, this, &EntityPage::refresh);
  connect(editor_.get(), &EntityEditor::errorChanged, this, &EntityPage::refresh);
  // An open dossier is handed the new record here because refresh keeps an existing tab page and
  // wouldn't rebuild it. Other tabs keep the record or id they were built with until they are
  // built again.
  connect(editor_.get(), &EntityEditor::savedChanged, this, [this] {
    if (DossierPage* dossier = dossierPage(); dossier && editor_->saved()) dossier->setRecord(*editor_->saved());
    refresh();
  });
  // The state settles for many fields; only a workspace change can alter the varrow list, so the
  // others don't rebuild the picker.
  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Workspace)) refreshVarrows();
  });
  // Connecting the signals fires nothing, so the first size, list, visibility and field values are
  // set by hand.
  updateSize();
  refreshVarrows();
  refresh();
  refreshForm();
}

EntityPage::~EntityPage() { *hidden_ = true; }

QWidget* EntityPage::makeDetails() {
  auto* details = new QWidget;
  auto* layout = new QVBoxLayout(details);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  columns_ = new QWidget;
  auto* columns = new QHBoxLayout(columns_);
  columns->setContentsMargins(0, 0, 12, 0);
  columns->setSpacing(32);
  auto* left = new QVBoxLayout;
  left->setSpacing(20);
  auto* right = new QVBoxLayout;
  right->setSpacing(20);
  // The key does two jobs: it names the value in the editor, and it files the field in fields_,
  // from where refreshForm fills it again. A new text field therefore needs only one call here.
  auto text = [this](QVBoxLayout* column, const QString& title, const QString& key, bool multiline) {
    auto* field = new NamedField(title, multiline, true);
    connect(field, &NamedField::valueChanged, this, [this, key](const QString& value) { editor_->setText(key, value); });
    fields_.insert(key, field);
    column->addWidget(field);
  };
  // Two fields on this form share the title "Date", so only the key tells signal_date from
  // next_date. The field is returned, not placed, because one goes into a row and the other
  // straight into the column.
  auto day = [this](const QString& title, const QString& key) {
    auto* field = new DayField(title, QString(), nullptr, &state_.clock());
    connect(field, &DayField::valueChanged, this, [this, key](const QString& value) { editor_->setText(key, value); });
    days_.insert(key, field);
    return field;
  };
  auto picked = [this](QComboBox* picker, const QString& key) {
    // The activated signal comes only from a user's choice, not from setCurrentIndex or clear.
    // That lets refreshVarrows and refreshForm refill the pickers without writing anything back
    // into the editor.
    connect(picker, &QComboBox::activated, this,
            [this, picker, key](int index) { editor_->setText(key, picker->itemData(index).toString()); });
  };

  auto* logoRow = new QWidget;
  logoRow->setMinimumHeight(96);
  auto* logoLine = new QHBoxLayout(logoRow);
  logoLine->setContentsMargins(0, 0, 0, 0);
  logoPreview_ = new QLabel;
  logoPreview_->setFixedSize(150, 65);
  logoPreview_->setAlignment(Qt::AlignCenter);
  logoLine->addWidget(logoPreview_);
  logoButton_ = new QPushButton(QStringLiteral("Choose logo"));
  logoLine->addWidget(logoButton_);
  logoLine->addStretch(1);
  connect(logoButton_, &QPushButton::clicked, this, &EntityPage::chooseLogo);
  left->addWidget(logoRow);
  text(left, QStringLiteral("Name"), QStringLiteral("name"), false);
  varrow_ = new QComboBox;
  picked(varrow_, QStringLiteral("varrow"));
  left->addWidget(pickerStack(QStringLiteral("Varrow"), varrow_));
  country_ = new QComboBox;
  // The shown words are not the value: this entry carries an empty string, which is what the
  // editor receives when it is picked and what refreshForm looks up for an unset country.
  country_->addItem(QStringLiteral("Not set"), QString());
  for (const QString& code : CountryCatalog::codes()) {
    const QString name = CountryCatalog::names().value(code);
    // A code without a name in the catalog is listed under the code itself, so it can still be
    // chosen.
    country_->addItem(name.isEmpty() ? code : name, code);
  }
  picked(country_, QStringLiteral("country"));
  left->addWidget(pickerStack(QStringLiteral("Country"), country_));
  text(left, QStringLiteral("Contact"), QStringLiteral("contact"), false);
  text(left, QStringLiteral("Website"), QStringLiteral("website"), false);
  left->addStretch(1);

  text(right, QStringLiteral("Latest signal"), QStringLiteral("latest_signal"), true);
  auto* signalRow = new QHBoxLayout;
  signalRow->setSpacing(12);
  source_ = new QComboBox;
  for (const auto& [value, shown] : QList<std::pair<QString, QString>>{
           {"", "Not set"}, {"email", "Email"}, {"monitoring", "Monitoring"}, {"manual", "Manual"}}) {
    source_->addItem(shown, value);
  }
  picked(source_, QStringLiteral("signal_source"));
  signalRow->addWidget(pickerStack(QStringLiteral("Source"), source_), 1, Qt::AlignTop);
  signalRow->addWidget(day(QStringLiteral("Date"), QStringLiteral("signal_date")), 1, Qt::AlignTop);
  right->addLayout(signalRow);
  text(right, QStringLiteral("Source link"), QStringLiteral("signal_url"), false);
  openSource_ = new QLabel;
  openSource_->setTextFormat(Qt::RichText);
  // The label doesn't open links itself; refreshForm writes the link text, and a click on it
  // arrives here.
  connect(openSource_, &QLabel::linkActivated, this, [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  right->addWidget(openSource_);
  text(right, QStringLiteral("Goal"), QStringLiteral("goal"), true);
  text(right, QStringLiteral("Next move"), QStringLiteral("next_action"), true);
  right->addWidget(day(QStringLiteral("Date"), QStringLiteral("next_date")));
  text(right, QStringLiteral("Blockers"), QStringLiteral("progress_blocker"), true);
  text(right, QStringLiteral("Next milestone"), QStringLiteral("next_stage_criteria"), true);
  right->addStretch(1);
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  scroll->setWidget(columns_);
  layout->addWidget(scroll, 1);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  layout->addWidget(divider);
  actions_ = new QWidget;
  auto* actions = new QHBoxLayout(actions_);
  actions->setContentsMargins(0, 0, 0, 0);
  remove_ = new QPushButton(QStringLiteral("Remove"));
  removed_ = new QPushButton(QStringLiteral("Removed"));
  save_ = new QPushButton(QStringLiteral("Save"));
  save_->setDefault(true);
  save_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 6px 16px; }"
                                      "QPushButton:disabled { background: %2; }")
                           .arg(Palette::accent().name(), Palette::border().name()));
  actions->addWidget(remove_);
  actions->addStretch(1);
  actions->addWidget(removed_);
  actions->addWidget(save_);
  layout->addWidget(actions_);
  connect(remove_, &QPushButton::clicked, this, &EntityPage::askRemove);
  connect(removed_, &QPushButton::clicked, this, &EntityPage::showRemoved);
  connect(save_, &QPushButton::clicked, this, [this] { spawn(save()); });
  return details;
}

// The guard must be tested first: state_ is a plain reference, and using it after the state has
// gone would be undefined. The && stops before that.
bool EntityPage::ownerIsCurrent() const { return guard_ && OrganisationSheet::isCurrent(true, state_, *scopedCloud_); }

// The size is fixed, so the sheet doesn't follow a later resize of the main window by itself; it
// is measured in the constructor and again at the first show.
void EntityPage::updateSize() {
  const QSizeF size = sheetSize(mainWindowContent());
  setFixedSize(size.toSize());
}

void EntityPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show loads the entity. Later show events leave the editor and any typed values
  // as they are.
  if (appeared_) return;
  appeared_ = true;
  *hidden_ = false;
  updateSize();
  spawn(editor_->load());
}

void EntityPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!viewLeaves(*this, *event)) return;
  // A fresh generation no longer matches the one a running save or removal was started with, so
  // finishWork won't dismiss the sheet after it has been left.
  generation_ = randomUuid();
  *hidden_ = true;
  // "Removed" stands on this sheet: it goes with it, so nothing of this
  // sheet's account stays on screen once the shell has closed it.
  if (removedOverlay_ && removedOverlay_->host()) removedOverlay_->host()->close(removedOverlay_);
}

// The old page is dropped even when the current tab is clicked again, so that click builds the tab
// anew.
void EntityPage::selectTab(const QString& name) {
  tab_ = name;
  if (tabPage_) {
    tabPage_->hide();
    tabPage_->deleteLater();
    // deleteLater leaves the object alive for now, so the pointer is cleared by hand; otherwise
    // refresh would find a page and keep the old tab.
    tabPage_.clear();
  }
  refresh();
}

// The cast gives null when no tab page is open or when it is a different tab, so callers must
// check the result.
DossierPage* EntityPage::dossierPage() const { return qobject_cast<DossierPage*>(tabPage_.data()); }

// Needs a saved record, as it is dereferenced unchecked. refresh meets this by returning before
// makeTabPage while nothing is saved.
QWidget* EntityPage::makeMeetingsTab() {
  // A booking may arrive after this sheet went; the tab holds it weakly.
  QPointer<EntityPage> self(this);
  return new MeetingsPage(state_, scopedCloud_, *editor_->saved(), [self](const QString& id) {
    if (self) self->onBooked(id);
  });
}

QWidget* EntityPage::makeMailsTab() {
  QPointer<AppState> state(&state_);
  return new EntityMailsPage(scopedCloud_, editor_->saved() ? editor_->saved()->id() : QString(),
                             [state](const QUrl& url) {
                               // The link handler belongs to the state and may be unset, and the
                               // state may be gone by the time a link is clicked; in both cases
                               // the click does nothing.
                               if (state && state->openLink) state->openLink(url);
                             });
}

// Must be called only with a saved record. An unknown name gives null, which refresh tolerates by
// leaving the holder empty. The callbacks given to the dossier hold this sheet weakly, since they
// may be called after it has closed.
QWidget* EntityPage::makeTabPage(const QString& name) {
  const CloudRecord saved = *editor_->saved();
  if (name == QStringLiteral("Related")) return new RelatedPage(state_, saved);
  if (name == QStringLiteral("Dossier")) {
    QPointer<EntityPage> self(this);
    return new DossierPage(
        state_, OrganisationSheet::clientOf(state_), saved,
        [self](const CloudRecord& record) {
          if (self) self->dossierUpdated(record);
        },
        [self] {
          if (self) self->openTasks();
        });
  }
  if (name == QStringLiteral("Meetings")) return makeMeetingsTab();
  if (name == QStringLiteral("Mails")) return makeMailsTab();
  if (name == QStringLiteral("Communication")) return new CommunicationPage(scopedCloud_, saved.id(), &state_.clock());
  if (name == QStringLiteral("Files")) return new EntityFilesPage(scopedCloud_, saved.id(), picker_);
  return nullptr;
}

// Safe to call as often as signals arrive: it derives everything from the editor and tab_, and
// builds a tab page only when none exists. The checks run in order: loading first, then the form,
// then an unsaved entity, and last the other tabs.
void EntityPage::refresh() {
  const bool saved = editor_->saved().has_value();
  title_->setText(saved ? LongText::labelText(editor_->saved()->name()) : QStringLiteral("Add entity"));
  tabBar_->setVisible(saved);
  for (auto it = tabButtons_.begin(); it != tabButtons_.end(); ++it) {
    const bool selected = it.key() == tab_;
    it.value()->setStyleSheet(selected ? QStringLiteral("QPushButton { color: %1; border: none; border-bottom: 2px solid %1; "
                                                        "padding-bottom: 12px; }")
                                             .arg(Palette::accent().name())
                                       : QStringLiteral("QPushButton { color: %1; border: none; padding-bottom: 12px; }")
                                             .arg(Palette::muted().name()));
  }
  OrganisationSheet::showError(error_, editor_->error());
  errorRow_->setVisible(!editor_->error().isEmpty());
  reload_->setEnabled(!editor_->busy());
  columns_->setEnabled(!editor_->busy());
  actions_->setEnabled(!editor_->busy());
  remove_->setVisible(saved);
  save_->setEnabled(editor_->canSave());
  // Loading wins over the chosen tab. The tab page is dropped too, so that once loading ends it is
  // built from the record the editor then holds.
  if (editor_->loading()) {
    if (tabPage_) {
      tabPage_->hide();
      tabPage_->deleteLater();
      tabPage_.clear();
    }
    content_->setCurrentWidget(progress_);
    return;
  }
  if (tab_ == QStringLiteral("Details")) {
    content_->setCurrentWidget(details_);
    return;
  }
  if (!saved) {
    content_->setCurrentWidget(tabHolder_);
    return;
  }
  if (!tabPage_) {
    tabPage_ = makeTabPage(tab_);
    if (tabPage_) tabHolder_->layout()->addWidget(tabPage_);
  }
  content_->setCurrentWidget(tabHolder_);
}

// Clearing the picker also loses its selection, so refreshForm has to run afterwards to put back
// the editor's value.
void EntityPage::refreshVarrows() {
  varrow_->clear();
  varrow_->addItem(QStringLiteral("No varrow"), QString());
  if (const std::optional<WorkspaceSnapshot>& workspace = state_.workspace()) {
    for (const CloudRecord& varrow : workspace->vezivud)
      varrow_->addItem(LongText::labelText(varrow.name()), varrow.id());
  }
  refreshForm();
}

void EntityPage::refreshForm() {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) it.value()->setValue(editor_->text(it.key()));
  for (auto it = days_.begin(); it != days_.end(); ++it) it.value()->setValue(editor_->text(it.key()));
  const auto choose = [](QComboBox* picker, const QString& value) {
    // A value missing from the list gives index -1, which leaves the picker blank. The editor
    // keeps its value all the same, for instance a varrow the current workspace doesn't contain.
    const int index = picker->findData(value);
    picker->setCurrentIndex(index);
  };
  choose(varrow_, editor_->text(QStringLiteral("varrow")));
  choose(country_, editor_->text(QStringLiteral("country")));
  choose(source_, editor_->text(QStringLiteral("signal_source")));
  if (editor_->preview()) {
    // The image is fitted inside 150 by 65 with its proportions kept: one of 300 by 300 becomes 65
    // by 65.
    logoPreview_->setPixmap(QPixmap::fromImage(
        editor_->preview()->scaled(QSize(150, 65), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    logoButton_->setText(QStringLiteral("Change logo"));
  } else {
    logoPreview_->clear();
    logoButton_->setText(QStringLiteral("Choose logo"));
  }
  // The link line appears only for text that webLink accepts. The address goes into rich text, so
  // it is encoded and then escaped: "a=1&b=2" is written as "a=1&amp;b=2" and can't break out of
  // the quoted attribute.
  if (const std::optional<QUrl> link = RecordRules::webLink(editor_->text(QStringLiteral("signal_url")))) {
    openSource_->setText(
        QStringLiteral("<a href=\"%1\">Open source</a>").arg(link->toString(QUrl::FullyEncoded).toHtmlEscaped()));
    openSource_->show();
  } else {
    openSource_->clear();
    openSource_->hide();
  }
}

void EntityPage::chooseLogo() {
  QPointer<EntityPage> self(this);
  picker_->openFiles({QStringLiteral("Choose logo"), false}, [self](std::optional<QStringList> paths) {
    if (!self || !paths || paths->isEmpty()) return;
    self->takeLogoFile(paths->first());
  });
}

// Each failure ends as the editor's error, which refresh shows in the error row. Failure to open,
// failure while reading and refusal by the editor are handled apart, because each has its own
// text.
void EntityPage::takeLogoFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    editor_->setError(file.errorString());
    return;
  }
  // One byte more than the editor takes, so a larger file is never read whole.
  const QByteArray bytes = file.read(EntityEditor::maximumLogoBytes + 1);
  // The error and its text are taken before close, which resets the file's error state.
  const bool failed = file.error() != QFileDevice::NoError;
  const QString readError = file.errorString();
  file.close();
  if (failed) {
    editor_->setError(readError);
    return;
  }
  try {
    editor_->chooseLogo(bytes);
  } catch (const SylvarinError& error) {
    editor_->setError(error.description());
  }
}

// The sheet or the state may be destroyed while this waits. The arguments are therefore held by
// value: the shared pointer keeps the editor alive until its work is done, and the two weak
// pointers are tested after each wait before use.
QCoro::Task<> EntityPage::finishWork(QPointer<EntityPage> self, std::shared_ptr<EntityEditor> editor,
                                     QPointer<AppState> state, QUuid generation, bool removal) {
  const bool done = removal ? co_await editor->remove() : co_await editor->save();
  // A failed save or removal leaves the sheet open with its values, so the user can try again.
  if (!done) co_return;
  if (state) {
    try {
      co_await state->reload();
    } catch (...) {
      // The sheet closes whether or not the workspace could be read again.
    }
  }
  // The sheet closes only if it still exists, has not been left since the work began and still
  // belongs to the current owner.
  if (self && self->generation_ == generation && self->ownerIsCurrent()) self->dismiss();
}

// The generation is copied at the moment of the click; finishWork compares this copy with the
// sheet's value when the work ends.
QCoro::Task<> EntityPage::save() { return finishWork(this, editor_, guard_, generation_, false); }
QCoro::Task<> EntityPage::removeConfirmed() { return finishWork(this, editor_, guard_, generation_, true); }

void EntityPage::askRemove() {
  // One question at a time: a second click on Remove while it is open does nothing.
  if (question_) return;
  auto* question = new QMessageBox(this);
  question->setWindowModality(Qt::WindowModal);
  question->setIcon(QMessageBox::Warning);
  question->setTextFormat(Qt::PlainText);
  question->setText(QStringLiteral("Remove this entity?"));
  question->setInformativeText(QStringLiteral("You can restore it from Removed."));
  QPushButton* remove = question->addButton(QStringLiteral("Remove"), QMessageBox::DestructiveRole);
  QPushButton* cancel = question->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  // Cancel is both the default and the escape button, so pressing Enter or Escape by habit removes
  // nothing.
  question->setDefaultButton(cancel);
  question->setEscapeButton(cancel);
  question->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<EntityPage> self(this);
  connect(question, &QMessageBox::buttonClicked, this, [self, remove](QAbstractButton* button) {
    if (self && button == remove) spawn(self->removeConfirmed());
  });
  question_ = question;
  // Opening doesn't block; the answer comes through buttonClicked, and the box deletes itself on
  // closing.
  question->open();
}

void EntityPage::showRemoved() {
  auto* content = new RemovedEntitiesPage(state_);
  removedSheet_ = content;
  // On a sheet, the overlay is remembered so that hideEvent can close it with this page. Elsewhere
  // the list becomes a window of its own and is deleted when closed.
  if (SheetOverlay* sheet = SheetOverlay::of(this)) {
    removedOverlay_ = sheet->host()->present(content);
    return;
  }
  content->setAttribute(Qt::WA_DeleteOnClose);
  content->show();
}

// A goal saved in the dossier yields a newer record; handing it to the editor keeps a later save
// of the form from starting out with the older one.
void EntityPage::dossierUpdated(const CloudRecord& record) { editor_->replaceSaved(record); }

void EntityPage::openTasks() {
  state_.navigate(Page::Tasks);
  dismiss();
}

// A booking that arrives after the owner has changed is ignored. The session and the state pointer
// are copied out before dismiss, because the sheet may not outlast it; nothing after that call
// touches a member.
void EntityPage::onBooked(const QString& id) {
  if (!ownerIsCurrent()) return;
  const std::optional<QUuid> session = scopedCloud_->boundSession();
  QPointer<AppState> state = guard_;
  dismiss();
  if (state) spawn(state->openChat(id, session, true));
}

void EntityPage::dismiss() {
  // Listeners hear of the dismissal before the sheet is asked to close, while it still stands.
  emit dismissed();
  OrganisationSheet::dismiss(this);
}

}  // namespace sylvarin

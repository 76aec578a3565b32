/*
 * Adds, edits and deletes one varrow, including its logo; without a record the page adds, with one
 * it edits. load() fills fields_, the edited copy, and saved_, the state the service sent; user
 * input changes fields_, and refresh() redraws the widgets from it. saveBody() then sends the
 * edited values together with the earlier ones. save() and remove() share busy_, reload the
 * workspace after success and close the sheet. Each coroutine checks after a wait that the page
 * still exists and that its result still belongs to it.
 */
#include "organisation/views/varrow_page.h"

#include "ui/long_text.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "cloud/query_path.h"
#include "cloud/sylvarin_error.h"
#include "organisation/views/sheet_support.h"
#include "organisation/views/varrow_archive_view.h"
#include "platform/spawn.h"
#include "platform/strict_uuid.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QImageReader>
#include <QJsonArray>
#include <QProgressBar>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace sylvarin {

namespace {

const QString rootID = WorkspaceSnapshot::rootId;
// The text keys that saveBody() sends, both as edited and as previously saved.
const QStringList texts{QStringLiteral("name"), QStringLiteral("purpose"), QStringLiteral("goal"), QStringLiteral("rules")};

// The fallback stands in for a missing key or a value of another type, such as null; an empty
// string is a string and is returned as it is.
QString stringOf(const QJsonObject& object, const QString& key, const QString& fallback = QString()) {
  const QJsonValue value = object.value(key);
  return value.isString() ? value.toString() : fallback;
}

// The file dialog of the desktop; it filters by name only, so the bytes are
// checked again when they are read.
class FileDialogChooser : public LogoChooser {
 public:
  void choose(QWidget* parent, std::function<void(std::optional<QString>)> done) override {
    auto* dialog = new QFileDialog(parent, QStringLiteral("Choose logo"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.webp)"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Exactly one file can be picked, and cancelling answers with no path, so the caller hears of
    // both outcomes. The dialog deletes itself when it closes.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done](const QString& file) { done(file); });
    QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(std::nullopt); });
    dialog->open();
  }
};

// Bytes the service sent as a logo, as an image; none when they are no
// picture. The size in the header keeps a small file from unpacking into a
// huge one (at most 64 MiB of pixels); the reader's own allocation limit is
// the whole process's and is not changed here.
std::optional<QImage> decodeImage(const QByteArray& bytes, bool logoFormatsOnly) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  // The size is asked for before any pixels are decoded, so an oversized picture is refused
  // without the cost of unpacking it.
  const QSize size = reader.size();
  // Counts four bytes a pixel, in 64 bits so that large sides cannot overflow: 4096 by 4096 gives
  // exactly 64 MiB and passes, 4097 by 4096 is refused. A picture whose size cannot be told is
  // refused too.
  if (!size.isValid() || qint64(size.width()) * size.height() * 4 > (qint64(64) << 20)) return std::nullopt;
  if (logoFormatsOnly) {
    // The buffer has no file name, so the format is told from the bytes; a file of another kind
    // renamed to .png does not pass.
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg" && format != "webp") return std::nullopt;
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) return std::nullopt;
  return image;
}

}  // namespace

// identity_ is drawn once for each page, so saving a new varrow again after a failure sends the
// same id. The final refresh() needs every widget to exist, which is why it comes last.
VarrowPage::VarrowPage(AppState& state, std::optional<CloudRecord> record, QWidget* parent)
    : QWidget(parent),
      state_(state),
      cloud_(OrganisationSheet::clientOf(state)),
      record_(std::move(record)),
      identity_(randomUuidString()),
      chooser_(std::make_unique<FileDialogChooser>()) {
  setFixedSize(700, 680);
  setFont(TypeScale::native(14, QFont::Normal));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(20);
  QPushButton* close = nullptr;
  layout->addWidget(OrganisationSheet::header(title_, close, record_ ? QStringLiteral("Edit varrow") : QStringLiteral("Add varrow")));
  connect(close, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });

  // refresh() picks the page by index: the progress bar must be added first as 0 and the form
  // second as 1.
  body_ = new QStackedWidget;
  auto* progress = new QProgressBar;
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  body_->addWidget(progress);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* form = new QWidget;
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(0, 0, 12, 0);
  formLayout->setSpacing(20);
  name_ = new NamedField(QStringLiteral("Name"), false, true);
  formLayout->addWidget(name_);
  parentRow_ = new QWidget;
  auto* parentLayout = new QHBoxLayout(parentRow_);
  parentLayout->setContentsMargins(0, 0, 0, 0);
  parentLayout->addWidget(new QLabel(QStringLiteral("Parent varrow")));
  parent_ = new QComboBox;
  parentLayout->addWidget(parent_, 1);
  formLayout->addWidget(parentRow_);
  auto* logoRow = new QWidget;
  auto* logoLayout = new QHBoxLayout(logoRow);
  logoLayout->setContentsMargins(0, 0, 0, 0);
  logoPreview_ = new QLabel;
  logoPreview_->setFixedSize(130, 48);
  logoPreview_->setAlignment(Qt::AlignCenter);
  chooseLogo_ = new QPushButton;
  removeLogo_ = new QPushButton(QStringLiteral("Remove logo"));
  logoLayout->addWidget(logoPreview_);
  logoLayout->addWidget(chooseLogo_);
  logoLayout->addWidget(removeLogo_);
  logoLayout->addStretch(1);
  formLayout->addWidget(logoRow);
  purpose_ = new NamedField(QStringLiteral("Purpose"), true, true);
  goal_ = new NamedField(QStringLiteral("Long-term goal"), true, true);
  rules_ = new NamedField(QStringLiteral("Working rules"), true, true);
  formLayout->addWidget(purpose_);
  formLayout->addWidget(goal_);
  formLayout->addWidget(rules_);
  formLayout->addStretch(1);
  scroll->setWidget(form);
  body_->addWidget(scroll);
  layout->addWidget(body_, 1);

  errorLine_ = OrganisationSheet::errorLine();
  layout->addWidget(errorLine_);

  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  delete_ = new QPushButton(QStringLiteral("Delete varrow"));
  archiveButton_ = new QPushButton(QStringLiteral("Deleted varrows"));
  save_ = new QPushButton(QStringLiteral("Save"));
  save_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(delete_);
  buttons->addWidget(archiveButton_);
  buttons->addStretch(1);
  buttons->addWidget(save_);
  layout->addLayout(buttons);
  // Only an existing varrow other than the root can be deleted. The archive is offered only while
  // adding, and the root has no parent to choose.
  delete_->setVisible(record_ && !root());
  archiveButton_->setVisible(!record_);
  parentRow_->setVisible(!root());

  const std::pair<NamedField*, QString> bound[] = {{name_, QStringLiteral("name")},
                                                   {purpose_, QStringLiteral("purpose")},
                                                   {goal_, QStringLiteral("goal")},
                                                   {rules_, QStringLiteral("rules")}};
  // The key is captured by copy because the array ends with the constructor while the connections
  // live on.
  for (const auto& [field, key] : bound)
    connect(field, &NamedField::valueChanged, this, [this, key](const QString& text) { setField(key, text); });
  // activated fires only for the user's own choice, so refresh() can clear and refill the box
  // without overwriting parent_id.
  connect(parent_, &QComboBox::activated, this,
          [this](int index) { setField(QStringLiteral("parent_id"), parent_->itemData(index).toString()); });
  connect(chooseLogo_, &QPushButton::clicked, this, [this] { chooseLogo(); });
  connect(removeLogo_, &QPushButton::clicked, this, [this] { removeLogo(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });
  connect(delete_, &QPushButton::clicked, this, [this] { spawn(remove()); });
  connect(archiveButton_, &QPushButton::clicked, this, [this] { openArchive(); });
  connect(save_, &QPushButton::clicked, this, [this] { spawn(save()); });
  // The parent choices come from the workspace and are drawn anew when it changes; edits are safe
  // in fields_.
  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Workspace)) refresh();
  });
  refresh();
}

VarrowPage::~VarrowPage() { active_ = false; }

void VarrowPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Loading again on a later show would replace the user's edits with the saved values.
  if (appeared_) return;
  appeared_ = true;
  spawn(load());
}

void VarrowPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!viewLeaves(*this, *event)) return;
  // Set before the archive is closed, so that replies arriving from here on find the page no
  // longer current.
  active_ = false;
  // The archive stands on this sheet: it goes with it.
  if (archiveSheet_ && archiveSheet_->host()) archiveSheet_->host()->close(archiveSheet_);
}

SheetOverlay* VarrowPage::archiveSheet() const { return archiveSheet_; }

bool VarrowPage::ownerIsCurrent() const { return OrganisationSheet::isCurrent(active_, state_, *cloud_); }

// False for a varrow being added, which has no record yet.
bool VarrowPage::root() const { return record_ && record_->fields.value(QStringLiteral("id")) == QJsonValue(rootID); }

QString VarrowPage::fieldText(const QString& key) const { return stringOf(fields_, key); }

void VarrowPage::setField(const QString& key, const QString& value) {
  fields_.insert(key, value);
  refresh();
}

// Offers every varrow that can become the parent without forming a loop: the record itself and all
// its descendants are left out. Without a record nothing is left out, and without a workspace
// nothing is offered.
QList<CloudRecord> VarrowPage::parents(const std::optional<WorkspaceSnapshot>& workspace,
                                       const std::optional<CloudRecord>& record) {
  if (!workspace) return {};
  QSet<QString> excluded;
  if (record) excluded.insert(record->id());
  // Repeats until a pass adds nothing, since a child may be listed before its parent. With c under
  // b, b under a, the list order c, b and a as the record, the first pass adds b, the second c,
  // and the third ends the loop. Each further pass needs a new id, so even looped data comes to an
  // end.
  for (bool added = true; added;) {
    added = false;
    for (const CloudRecord& varrow : workspace->vezivud)
      if (excluded.contains(varrow[QStringLiteral("parent_id")]) && !excluded.contains(varrow.id())) {
        excluded.insert(varrow.id());
        added = true;
      }
  }
  QList<CloudRecord> offered;
  for (const CloudRecord& varrow : workspace->vezivud)
    if (!excluded.contains(varrow.id())) offered.append(varrow);
  return offered;
}

QCoro::Task<> VarrowPage::load() {
  QPointer<VarrowPage> self(this);
  // Remembers the account the page was loaded for; save() refuses to run once the app state names
  // another.
  owner_ = state_.account();
  // A new varrow needs no request: it starts with empty texts and the parent proposed by the app
  // state.
  if (!record_) {
    fields_ = QJsonObject{{QStringLiteral("name"), QString()},
                          {QStringLiteral("purpose"), QString()},
                          {QStringLiteral("goal"), QString()},
                          {QStringLiteral("rules"), QString()},
                          {QStringLiteral("parent_id"), state_.newVarrowParent()}};
    loading_ = false;
    refresh();
    co_return;
  }
  const std::optional<QString> segment = pathSegment(record_->id());
  std::optional<QJsonObject> reply;
  std::exception_ptr failure;
  try {
    // The id goes into the path as one segment, whatever it holds.
    if (!segment) throw SylvarinError::message(QStringLiteral("Invalid varrow."));
    const std::shared_ptr<Cloud> cloud = cloud_;
    const QString path = QStringLiteral("/api/vezivud/") + *segment + QStringLiteral("/guidance");
    reply = co_await cloud->json(path);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    if (ownerMatches()) error_ = AppState::describe(failure);
    loading_ = false;
    refresh();
    co_return;
  }
  if (!ownerMatches()) co_return;
  const QJsonValue varrow = reply->value(QStringLiteral("varrow"));
  if (!varrow.isObject()) {
    error_ = QStringLiteral("Could not read the varrow.");
    loading_ = false;
    refresh();
    co_return;
  }
  // saved_ stays as the service sent it, for the "previous" part of saveBody(); edits go to
  // fields_ only.
  saved_ = varrow.toObject();
  fields_ = saved_;
  // A missing parent becomes the root here, so that the combo box finds an entry to select.
  // saveBody() applies the same fallback to saved_, so this alone does not look like a change.
  fields_.insert(QStringLiteral("parent_id"), stringOf(saved_, QStringLiteral("parent_id"), rootID));
  const QJsonValue logo = saved_.value(QStringLiteral("logo"));
  // Without a version there is no logo to fetch, and the form is ready.
  if (!logo.isObject() || !logo.toObject().value(QStringLiteral("version")).isString()) {
    loading_ = false;
    refresh();
    co_return;
  }
  // loading_ is not cleared here but after the logo request, so this refresh does not open the
  // form yet.
  refresh();
  std::optional<QByteArray> bytes;
  try {
    const std::shared_ptr<Cloud> cloud = cloud_;
    const QString path = encodedQueryPath(QStringLiteral("/api/vezivud/") + *segment + QStringLiteral("/logo"),
                                          {{QStringLiteral("account"), owner_},
                                           {QStringLiteral("v"), logo.toObject().value(QStringLiteral("version")).toString()}});
    const CloudReply answer = co_await cloud->request(path);
    bytes = answer.body;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // A logo that cannot be fetched does not hold back the form: the texts are already in fields_,
  // so the page opens with an error line. Bytes that are no picture only leave the preview empty.
  if (ownerMatches()) {
    if (bytes)
      preview_ = decodeImage(*bytes, false);
    else
      error_ = AppState::describe(failure);
    loading_ = false;
  } else if (failure) {
    loading_ = false;
  }
  refresh();
}

// Builds the body for both adding and editing. For a name loaded as "Old" and typed as " New ", it
// holds "New" under name and "Old" under previous, where the saved text goes untrimmed. The root's
// body has no parent_id in either place.
QJsonObject VarrowPage::saveBody() const {
  QJsonObject body;
  // Only a new varrow carries its id in the body; an existing one is named by the path.
  if (!record_) body.insert(QStringLiteral("id"), identity_);
  for (const QString& key : texts) body.insert(key, OrganisationSheet::trimmed(fieldText(key)));
  if (!root()) body.insert(QStringLiteral("parent_id"), stringOf(fields_, QStringLiteral("parent_id"), rootID));
  if (record_) {
    QJsonObject previous;
    for (const QString& key : texts) previous.insert(key, stringOf(saved_, key));
    if (!root()) previous.insert(QStringLiteral("parent_id"), stringOf(saved_, QStringLiteral("parent_id"), rootID));
    body.insert(QStringLiteral("previous"), previous);
  }
  if (logoChanged_) {
    // Three cases: an untouched logo leaves the key out, a chosen one is sent as Base64, and a
    // removed one as null.
    body.insert(QStringLiteral("logo"), logo_ ? QJsonValue(QString::fromLatin1(logo_->toBase64())) : QJsonValue());
    if (record_)
      body.insert(QStringLiteral("previous_logo_version"),
                  stringOf(saved_.value(QStringLiteral("logo")).toObject(), QStringLiteral("version")));
  }
  return body;
}

QCoro::Task<> VarrowPage::save() {
  QPointer<VarrowPage> self(this);
  // busy_ is tested and set without a wait in between, so a double click sends one request.
  if (!ownerIsCurrent() || owner_ != state_.account() || !state_.authenticated() || busy_) co_return;
  busy_ = true;
  refresh();
  std::exception_ptr failure;
  bool sent = false;
  try {
    QString path = QStringLiteral("/api/vezivud");
    QString method = QStringLiteral("POST");
    // Must be tested before record_, because the root has a record too but is saved through the
    // business path.
    if (root()) {
      path = QStringLiteral("/api/business");
      method = QStringLiteral("PATCH");
    } else if (record_) {
      const std::optional<QString> segment = pathSegment(record_->id());
      if (!segment) throw SylvarinError::message(QStringLiteral("Invalid varrow."));
      path += QLatin1Char('/') + *segment;
      method = QStringLiteral("PATCH");
    }
    // The body is fixed before the wait; what is typed during the request is not part of it.
    const QJsonObject body = saveBody();
    const std::shared_ptr<Cloud> cloud = cloud_;
    co_await cloud->json(path, method, body);
    // Tells a failed request from a failed reload: only after a request that went through is the
    // workspace read again.
    sent = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (sent && ownerMatches()) {
    try {
      co_await state_.reload();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure && ownerIsCurrent()) {
      // busy_ is cleared first because dismissing may end the page; no member is touched after it.
      busy_ = false;
      OrganisationSheet::dismiss(this);
      co_return;
    }
  }
  if (failure && ownerMatches()) error_ = AppState::describe(failure);
  busy_ = false;
  refresh();
}

// Deletes in four steps: ask the service what the removal involves, have the user confirm, send
// the deletion, reload the workspace. busy_ stays set throughout, also while the alert is open, so
// Save and Delete remain disabled.
QCoro::Task<> VarrowPage::remove() {
  QPointer<VarrowPage> self(this);
  if (!ownerIsCurrent() || busy_ || !record_ || root()) co_return;
  busy_ = true;
  refresh();
  const std::optional<QString> segment = pathSegment(record_->id());
  std::optional<QJsonObject> check;
  std::exception_ptr failure;
  try {
    if (!segment) throw SylvarinError::message(QStringLiteral("Invalid varrow."));
    const std::shared_ptr<Cloud> cloud = cloud_;
    const QString path = QStringLiteral("/api/vezivud/") + *segment + QStringLiteral("/removal");
    check = co_await cloud->json(path);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The common way out while the sheet stays open. It uses the page's members, so it may be called
  // only after self was checked; without a text the error line stays as it is.
  auto end = [this](const std::optional<QString>& text) {
    if (text) error_ = *text;
    busy_ = false;
    refresh();
  };
  if (failure) co_return end(ownerIsCurrent() ? std::optional(AppState::describe(failure)) : std::nullopt);
  if (!ownerIsCurrent()) co_return end(std::nullopt);
  const QJsonValue varrow = check->value(QStringLiteral("varrow"));
  const QJsonValue revisions = check->value(QStringLiteral("client_revisions"));
  // The name goes into the question, and both name and revisions go back with the deletion, so a
  // reply lacking either stops here.
  if (!varrow.isObject() || !varrow.toObject().value(QStringLiteral("name")).isString() || !revisions.isObject())
    co_return end(QStringLiteral("Could not read the varrow."));
  // Counts only entries that are objects; a missing list converts to an empty array and gives 0.
  int children = 0;
  for (const QJsonValue& child : check->value(QStringLiteral("child_vezivud")).toArray())
    if (child.isObject()) ++children;
  if (children > 0) co_return end(QStringLiteral("Move or delete the subvarrows first."));
  const QString name = varrow.toObject().value(QStringLiteral("name")).toString();
  // The number is the count of keys in client_revisions: with three of them the alert speaks of
  // "its 3 entities".
  const Promise<bool> answer = OrganisationSheet::confirm(
      this, QStringLiteral("Delete ") + name + QLatin1Char('?'),
      QStringLiteral("The varrow and its ") + QString::number(revisions.toObject().size()) +
          QStringLiteral(" entities will move to Deleted varrows."),
      QStringLiteral("Delete varrow"), alert_);
  bool chosen = false;
  try {
    chosen = co_await answer.wait();
  } catch (...) {
  }
  if (!self) co_return;
  // The session may have changed while the alert was open, so a yes alone is not enough.
  if (!chosen || !ownerIsCurrent()) co_return end(std::nullopt);
  bool deleted = false;
  try {
    // Sends back the name and revisions from the check, which are what the user confirmed, not the
    // name typed in the form.
    const QJsonObject body{{QStringLiteral("previous_name"), name}, {QStringLiteral("client_revisions"), revisions}};
    const std::shared_ptr<Cloud> cloud = cloud_;
    const QString path = QStringLiteral("/api/vezivud/") + *segment;
    const QString method = QStringLiteral("DELETE");
    co_await cloud->json(path, method, body);
    deleted = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Here the varrow still exists. Past this point it is deleted, and a failure can only come from
  // the reload.
  if (!deleted) co_return end(ownerIsCurrent() ? std::optional(AppState::describe(failure)) : std::nullopt);
  if (!ownerIsCurrent()) co_return end(std::nullopt);
  try {
    co_await state_.reload();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure && ownerIsCurrent()) {
    busy_ = false;
    OrganisationSheet::dismiss(this);
    co_return;
  }
  end(failure && ownerIsCurrent() ? std::optional(AppState::describe(failure)) : std::nullopt);
}

void VarrowPage::chooseLogo() {
  QPointer<VarrowPage> self(this);
  // The answer comes after this method has returned, possibly when the page is gone, hence the
  // guarded pointer. Cancelling changes nothing.
  chooser_->choose(this, [self](std::optional<QString> path) {
    if (self && path) self->takeLogoFile(*path);
  });
}

// Takes over a logo only once every check has passed; until then a refusal changes just the error
// line and keeps the earlier logo and preview.
void VarrowPage::takeLogoFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error_ = file.errorString();
    return refresh();
  }
  // One byte more than the limit is enough to recognise a file that is too large without reading
  // all of it: such a file yields logoLimit + 1 bytes and fails the size test below.
  const QByteArray bytes = file.read(logoLimit + 1);
  // A failed read can still return bytes, so the error state is asked rather than the length.
  if (file.error() != QFileDevice::NoError) {
    error_ = file.errorString();
    return refresh();
  }
  file.close();
  std::optional<QImage> image;
  if (!bytes.isEmpty() && bytes.size() <= logoLimit) image = decodeImage(bytes, true);
  if (!image) {
    // An empty file, one that is too large and one that is no accepted picture all end in this
    // same message.
    error_ = logoRefusal;
    return refresh();
  }
  // The file's own bytes are kept for sending, not a new encoding of the decoded image, which
  // serves the preview only.
  logo_ = bytes;
  logoChanged_ = true;
  preview_ = image;
  refresh();
}

void VarrowPage::removeLogo() {
  logo_.reset();
  // Together with the empty logo_ this makes saveBody() send null; without the flag the removal
  // would not be sent at all.
  logoChanged_ = true;
  preview_.reset();
  refresh();
}

void VarrowPage::openArchive() {
  archive_ = true;
  SheetOverlay* sheet = SheetOverlay::of(this);
  // A page that stands on no sheet has no host to present the archive.
  if (!sheet || !sheet->host()) return;
  QPointer<VarrowPage> self(this);
  // The overlay is kept so that hideEvent() can close the archive together with this page. The
  // callback may run after the page is gone and therefore checks first.
  archiveSheet_ = sheet->host()->present(new VarrowArchiveView(state_), [self] {
    if (self) self->archive_ = false;
  });
}

// Redraws the whole page from its members and is called after each change, including every edit
// through setField(). Whatever is not in fields_ or another member is lost from the widgets here.
void VarrowPage::refresh() {
  body_->setCurrentIndex(loading_ ? 0 : 1);
  name_->setValue(fieldText(QStringLiteral("name")));
  purpose_->setValue(fieldText(QStringLiteral("purpose")));
  goal_->setValue(fieldText(QStringLiteral("goal")));
  rules_->setValue(fieldText(QStringLiteral("rules")));
  const std::optional<WorkspaceSnapshot>& workspace = state_.workspace();
  parent_->clear();
  // A combo box measures every item whole: names give their start.
  parent_->addItem(workspace ? LongText::labelText(workspace->businessName) : QStringLiteral("Sylvarin"), rootID);
  // The record itself and its descendants are missing from the choices; see parents().
  for (const CloudRecord& varrow : parents(workspace, record_))
    parent_->addItem(LongText::labelText(workspace ? workspace->varrowPath(varrow.id()) : varrow.name()), varrow.id());
  // A parent that is not among the entries gives index -1 and shows no selection, while fields_
  // still holds it and saveBody() sends it unchanged.
  parent_->setCurrentIndex(parent_->findData(fieldText(QStringLiteral("parent_id"))));
  if (preview_) {
    // Fits the picture into the 130 by 48 label without distorting it: one of 260 by 48 is drawn
    // as 130 by 24.
    logoPreview_->setPixmap(QPixmap::fromImage(preview_->scaled(logoPreview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    logoPreview_->show();
  } else {
    logoPreview_->clear();
    logoPreview_->hide();
  }
  chooseLogo_->setText(preview_ ? QStringLiteral("Change logo") : QStringLiteral("Choose logo"));
  removeLogo_->setVisible(preview_.has_value());
  OrganisationSheet::showError(errorLine_, error_);
  delete_->setEnabled(!loading_ && !busy_);
  // The name is trimmed as in saveBody(), so one made of spaces alone, which would be sent empty,
  // keeps Save disabled.
  save_->setEnabled(!loading_ && !busy_ && !OrganisationSheet::trimmed(fieldText(QStringLiteral("name"))).isEmpty());
}

}  // namespace sylvarin

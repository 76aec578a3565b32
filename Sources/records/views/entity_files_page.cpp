/*
 * Shows the files of one entity as a scrolling list with upload, download, preview and paging,
 * while a model object holds the files, the pending uploads, the busy state and the error. Buttons
 * start the model's coroutines, and its changed signal leads back to refresh, which redraws the
 * page from the model. File dialogs answer later through callbacks, so these hold the page weakly.
 * The first show starts the first load; a hide that counts as leaving tells the model to leave and
 * closes the preview.
 */
#include "records/views/entity_files_page.h"

#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "ui/palette.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"
#include "ui/view_leaving.h"
#include "cloud/json_integer.h"
#include "organisation/views/sheet_support.h"
#include "platform/save_name.h"
#include "platform/spawn.h"
#include "records/views/preview_views.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLocale>
#include <QScrollArea>
#include <QShowEvent>

namespace sylvarin {

// The cloud is copied into its member, not moved, because the model's initialiser still needs it.
// The page is the model's parent and so deletes it.
EntityFilesPage::EntityFilesPage(std::shared_ptr<Cloud> cloud, QString entity, std::shared_ptr<FilePicker> picker,
                                 QWidget* parent)
    : QWidget(parent), cloud_(cloud), picker_(std::move(picker)), model_(new EntityFiles(cloud, std::move(entity), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  auto* buttons = new QHBoxLayout;
  upload_ = new QPushButton(QStringLiteral("Upload files"));
  retry_ = new QPushButton(QStringLiteral("Retry upload"));
  buttons->addWidget(upload_);
  buttons->addWidget(retry_);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  error_ = OrganisationSheet::errorLine();
  layout->addWidget(error_);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* listBox = new QWidget;
  list_ = new QVBoxLayout(listBox);
  list_->setContentsMargins(0, 0, 12, 0);
  list_->setSpacing(12);
  // This stretch stays behind the rows, which refresh inserts from index 0, so a short list keeps
  // to the top.
  list_->addStretch(1);
  scroll->setWidget(listBox);
  layout->addWidget(scroll, 1);
  more_ = new QPushButton(QStringLiteral("Load more"));
  layout->addWidget(more_, 0, Qt::AlignLeft);
  connect(upload_, &QPushButton::clicked, this, &EntityFilesPage::choose);
  // Retry passes no paths: it uploads what the model already holds, and refresh shows the button
  // only while something is pending.
  connect(retry_, &QPushButton::clicked, this, [this] { spawn(model_->upload()); });
  connect(more_, &QPushButton::clicked, this, [this] { spawn(model_->load(true)); });
  connect(model_, &EntityFiles::changed, this, &EntityFilesPage::refresh);
  refresh();
}

// Units are decimal, so 1500000 bytes read "1.5 MB" in an English locale.
QString EntityFilesPage::formattedSize(qint64 bytes) {
  return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

void EntityFilesPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events come again whenever the page returns to view; only the first one loads.
  if (appeared_) return;
  appeared_ = true;
  spawn(model_->load(false));
}

void EntityFilesPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!viewLeaves(*this, *event)) return;
  model_->leave();
  // The preview stands on the entity's sheet: it goes with this tab, so a
  // file of the account stays on screen no longer than its sheet.
  if (previewOverlay_ && previewOverlay_->host()) previewOverlay_->host()->close(previewOverlay_);
}

void EntityFilesPage::choose() {
  if (!model_->mayChoose() || !picker_) return;
  QPointer<EntityFilesPage> self(this);
  picker_->openFiles({QStringLiteral("Upload files"), true}, [self](std::optional<QStringList> paths) {
    // The page may have gone while the dialog was open, and a cancelled dialog may bring no paths.
    if (!self || !paths || paths->isEmpty()) return;
    self->model_->choose(*paths);
    spawn(self->model_->upload());
  });
}

void EntityFilesPage::download(const CloudRecord& record) {
  if (!picker_) return;
  QPointer<EntityFilesPage> self(this);
  // The record is captured by copy, so the answer doesn't depend on a row that refresh has since
  // replaced.
  picker_->saveFile({QStringLiteral("Save file"), proposedSaveName(record.name())}, [self, record](std::optional<QStringList> paths) {
    if (!self || !paths || paths->isEmpty() || paths->first().isEmpty()) return;
    spawn(self->model_->download(record, paths->first()));
  });
}

void EntityFilesPage::preview(const CloudRecord& record) {
  SheetOverlay* sheet = SheetOverlay::of(this);
  auto* content = new FilePreview(cloud_, model_->entity(), record);
  if (!sheet) {
    // Standalone (tests): shown as its own window.
    content->setAttribute(Qt::WA_DeleteOnClose);
    content->show();
    previewSheet_ = content;
    return;
  }
  // The overlay is kept so that hideEvent can close the preview along with this tab.
  previewOverlay_ = sheet->host()->present(content);
  previewSheet_ = content;
}

void EntityFilesPage::refresh() {
  upload_->setEnabled(!model_->busy());
  retry_->setEnabled(!model_->busy());
  retry_->setVisible(!model_->pending().isEmpty());
  OrganisationSheet::showError(error_, model_->error());
  more_->setVisible(model_->next().has_value());
  for (const Row& row : rows_) {
    QWidget* box = row.download->parentWidget();
    box->hide();
    // Each old row is hidden at once but deleted later, as one of its buttons may still be
    // handling the click that led here.
    box->deleteLater();
  }
  rows_.clear();
  int at = 0;
  for (const CloudRecord& record : model_->files()) {
    auto* box = new QWidget;
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    Row row;
    row.id = record.id();
    // Without this step an ampersand in a file name would be taken as a shortcut mark by the
    // button.
    row.name = new QPushButton(withoutMnemonics(LongText::labelText(record.name())));
    row.name->setFlat(true);
    row.name->setCursor(Qt::PointingHandCursor);
    row.size = new QLabel(formattedSize(jsonInteger(record.fields.value(QStringLiteral("size"))).value_or(0)));
    row.size->setTextFormat(Qt::PlainText);
    row.size->setFont(TypeScale::native(13.125, QFont::Normal));
    QPalette muted = row.size->palette();
    muted.setColor(QPalette::WindowText, Palette::muted());
    row.size->setPalette(muted);
    column->addWidget(row.name, 0, Qt::AlignLeft);
    column->addWidget(row.size);
    line->addLayout(column);
    line->addStretch(1);
    row.download = new QPushButton(QStringLiteral("Download"));
    line->addWidget(row.download);
    connect(row.name, &QPushButton::clicked, this, [this, record] { preview(record); });
    connect(row.download, &QPushButton::clicked, this, [this, record] { download(record); });
    // Counting up from 0 keeps the model's order and puts new rows ahead of the old boxes still
    // waiting to be deleted.
    list_->insertWidget(at++, box);
    rows_.append(row);
  }
}

}  // namespace sylvarin

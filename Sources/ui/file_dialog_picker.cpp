#include "ui/file_dialog_picker.h"

#include "platform/save_name.h"

#include <QFileDialog>

#include <memory>

namespace sylvarin {

namespace {

// Calls `done` exactly once: with the chosen paths on acceptance, with
// nothing when the dialog is dismissed or destroyed unanswered.
void begin(QFileDialog* dialog, FilePicker::Done done) {
  auto once = std::make_shared<FilePicker::Done>(std::move(done));
  const auto answer = [once](std::optional<QStringList> paths) {
    if (!*once) return;
    FilePicker::Done callback = std::move(*once);
    *once = nullptr;
    callback(std::move(paths));
  };
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                   [answer](const QStringList& files) { answer(files); });
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int) {
    answer(std::nullopt);
    dialog->deleteLater();
  });
  QObject::connect(dialog, &QObject::destroyed, [answer] { answer(std::nullopt); });
  dialog->open();
}

}  // namespace

void FileDialogPicker::openFiles(const OpenRequest& request, Done done) {
  auto* dialog = new QFileDialog(window_, request.title);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog->setOption(QFileDialog::DontResolveSymlinks, true);
  begin(dialog, std::move(done));
}

void FileDialogPicker::saveFile(const SaveRequest& request, Done done) {
  auto* dialog = new QFileDialog(window_, request.title);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // The proposed name comes from the service: only its cleaned last
  // component is proposed, so a name holding a path can never pick the folder
  // the dialog opens in (an absolute one would move the dialog there).
  const QString name = proposedSaveName(request.suggestedName);
  if (!name.isEmpty()) dialog->selectFile(name);
  begin(dialog, std::move(done));
}

}  // namespace sylvarin

#pragma once

#include "chat/file_picker.h"

#include <QPointer>
#include <QWidget>

namespace sylvarin {

// The program's file chooser: a file dialog opened with open(), so the
// window keeps running while it is shown, that answers through its
// filesSelected / rejected signals and deletes itself afterwards.
class FileDialogPicker : public FilePicker {
 public:
  // `window`: the dialog's parent; it may go away first.
  explicit FileDialogPicker(QWidget* window = nullptr) : window_(window) {}
  void setWindow(QWidget* window) { window_ = window; }

  void openFiles(const OpenRequest& request, Done done) override;
  void saveFile(const SaveRequest& request, Done done) override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace sylvarin

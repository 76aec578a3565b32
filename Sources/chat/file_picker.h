#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace sylvarin {

// The owner's choice of files, begun without blocking: the picker shows its
// panel and calls `done` later, once, on the main thread, with the chosen
// paths in their order, or with nothing when the owner cancelled. The program
// uses a file dialog (ui/file_dialog_picker.h); tests answer with paths of
// their own.
class FilePicker {
 public:
  struct OpenRequest {
    QString title;
    bool multiple = true;  // several files may be chosen; folders never
  };
  struct SaveRequest {
    QString title;
    QString suggestedName;
  };
  using Done = std::function<void(std::optional<QStringList> paths)>;

  virtual ~FilePicker() = default;
  // Existing regular files to read.
  virtual void openFiles(const OpenRequest& request, Done done) = 0;
  // One place to write; `done` gets one path or nothing.
  virtual void saveFile(const SaveRequest& request, Done done) = 0;
};

}  // namespace sylvarin

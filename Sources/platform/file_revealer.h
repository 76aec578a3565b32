#pragma once

#include <QString>

#include <memory>

namespace sylvarin {

// Shows local folders to the owner in the desktop's file manager. Behind an
// interface so tests can record what would have been shown.
class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  // Opens the folder itself.
  virtual void open(const QString& folder) = 0;
  // Shows the folder selected inside its parent: the file manager's
  // ShowItems over the session bus, else the parent folder opened.
  virtual void reveal(const QString& path) = 0;

  static std::unique_ptr<FileRevealer> desktop();
};

}  // namespace sylvarin

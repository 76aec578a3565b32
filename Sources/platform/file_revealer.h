#pragma once

#include <QCoroTask>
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
  // ShowItems over the session bus, else the parent folder opened with
  // xdg-open. True once either took it; false when there is no file manager
  // on the bus and xdg-open is missing or reports that it failed. Never
  // blocks the thread that awaits it.
  virtual QCoro::Task<bool> reveal(QString path) = 0;

  static std::unique_ptr<FileRevealer> desktop();
  // The same with the program that opens a folder given (its path; none when
  // empty) and the session bus asked or not: for tests.
  static std::unique_ptr<FileRevealer> desktop(QString opener, bool sessionBus);
};

}  // namespace sylvarin

#pragma once

#include "agent/voza_permission_sheets.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QPushButton;

namespace sylvarin {

class SheetHost;
class SheetOverlay;

// The panel of one permission sheet: the message, the details in a 560 by 300
// scrolling, read-only, selectable plain text in Geist 14, then one button
// per offered option and "Cancel" last. Focus starts on Cancel, and Return or
// Enter anywhere in the panel choose Cancel; no key chooses an option.
class PermissionSheetView : public QWidget {
 public:
  PermissionSheetView(const PermissionAlert& alert, std::function<void(int)> chosen);
  QList<QPushButton*> buttons() const { return buttons_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QList<QPushButton*> buttons_;
  std::function<void(int)> chosen_;
};

// A window's permission sheets shown over its SheetHost.
class SheetHostPermissionWindow : public PermissionSheetWindow {
 public:
  explicit SheetHostPermissionWindow(SheetHost* host);
  bool showsSheet() const override;
  void present(const PermissionAlert& alert, std::function<void(int)> ended) override;
  void abort() override;

  SheetHost* host() const { return host_; }
  SheetOverlay* overlay() const { return overlay_; }

 private:
  QPointer<SheetHost> host_;
  QPointer<SheetOverlay> overlay_;
};

// The sheets of the active window, else of the main window; none while
// neither has sheets.
std::shared_ptr<PermissionSheetWindow> activeWindowSheets();

// Makes activeWindowSheets the provider of every VozaPermissionSheets made
// without one (the application's).
void installPermissionSheetWindows();

}  // namespace sylvarin

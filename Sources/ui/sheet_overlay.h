#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace sylvarin {

class SheetHost;

// One presented sheet: a dimmed backdrop over the whole host widget with the
// sheet's panel at the top centre. It closes on Escape and on a left click
// outside its panel, and swallows every click on the backdrop, so the window
// beneath takes no input while a sheet is up. Only the topmost sheet reacts;
// with a sheet stacked on another, a click closes the upper one only when it
// lands on the lower sheet's panel (its parent), never on the window around.
// Nothing happens while another modal window is open.
class SheetOverlay : public QWidget {
  Q_OBJECT

 public:
  static constexpr int margin = 16;
  static constexpr double panelRadius = 12.0;

  QWidget* content() const { return content_; }
  QWidget* panel() const { return panel_; }
  // Null once closed, and once the host itself is gone: a window tears down
  // its children in creation order, so the host may go before the sheets it
  // presented and before the owners that would still close them.
  SheetHost* host() const { return host_; }

  // True from an outside click until its deferred dismissal has run: further
  // clicks meanwhile do nothing more.
  bool isClosing() const { return closing_; }

  // Closes the sheet as the owner would (its own Cancel or Done buttons).
  void dismiss();

  // The dismissal policy, set by the sheet's content. `allowed` is asked on
  // every outside click; false refuses it (the click is still swallowed). A
  // sheet whose content must finish or stop work first refuses while busy.
  void setOutsideClickAllowed(std::function<bool()> allowed);
  // With a handler, Escape runs it instead of dismissing the sheet; the
  // handler decides whether and when the sheet goes (through dismiss()).
  void setEscapeHandler(std::function<void()> handler);

  // The sheet that holds `widget`, if any.
  static SheetOverlay* of(const QWidget* widget);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class SheetHost;
  SheetOverlay(SheetHost* host, QWidget* hostWidget, QWidget* content, std::function<void()> dismissed);
  void place();
  void focusContent();

  QPointer<SheetHost> host_;
  QWidget* panel_;
  QWidget* content_;
  std::function<void()> dismissed_;
  std::function<bool()> outsideClickAllowed_;
  std::function<void()> escapeHandler_;
  // The control that had the keyboard focus when the sheet came up.
  QPointer<QWidget> focusBefore_;
  bool closing_ = false;
};

// The sheets of one window, stacked over `host` (the main window's central
// widget). Presenting puts a sheet on top; a sheet closed by the owner (Escape,
// outside click, dismiss()) is removed and then its `dismissed` function runs,
// so the presenter writes its field back. Closing a sheet from code (its field
// changed) runs no function.
class SheetHost : public QObject {
  Q_OBJECT

 public:
  explicit SheetHost(QWidget* host);
  ~SheetHost() override;

  QWidget* hostWidget() const { return host_; }

  // Shows `content` as the topmost sheet; the sheet takes ownership of it.
  SheetOverlay* present(QWidget* content, std::function<void()> dismissed = {});

  // Removes the sheet (and its content) without running its function.
  void close(SheetOverlay* sheet);

  SheetOverlay* topmost() const;
  QList<SheetOverlay*> sheets() const;

  // The sheet beneath `sheet`, or null for the lowest.
  SheetOverlay* below(const SheetOverlay* sheet) const;

  // The page the window shows, whose first control takes the keyboard focus
  // when the last sheet closes and the control that had it before is gone.
  // Without it, the first control of the host outside every sheet.
  void setPage(std::function<QWidget*()> page) { page_ = std::move(page); }

 signals:
  void sheetsChanged();

 private:
  friend class SheetOverlay;
  void dismiss(SheetOverlay* sheet);
  void keepFocus(QWidget* now);
  void restoreFocus(QWidget* before);

  QPointer<QWidget> host_;
  std::function<QWidget*()> page_;
  QList<QPointer<SheetOverlay>> sheets_;
};

}  // namespace sylvarin

#pragma once

#include "state/app_state.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;

namespace sylvarin {

class NativeGraphView;
class PlainButton;
class ReadNoticeBar;

// A white rounded box with a hairline border, the frame of the graph's tool
// bar and sound switch.
class RoundedBox : public QWidget {
 public:
  explicit RoundedBox(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The graph page: the graph view filling the page, with the search field,
// the tool bar and (in the forest theme) the sound switch laid over it as
// sibling widgets, so bare canvas keeps its own mouse events.
class GraphPage : public QWidget {
  Q_OBJECT

 public:
  explicit GraphPage(AppState& state, QWidget* parent = nullptr);

  static QString zoomText(double zoom);

  QLineEdit* searchField() const { return search_; }
  QLabel* zoomLabel() const { return zoom_; }
  QComboBox* themePicker() const { return theme_; }
  PlainButton* soundButton() const { return sound_; }
  QWidget* soundBox() const { return soundBox_; }
  RoundedBox* toolbarBox() const { return toolbarBox_; }
  QScrollArea* toolbarScroll() const { return scroll_; }
  PlainButton* toolButton(const QString& help) const;
  // In a narrow window the tools that do not fit give way, from the end, to
  // "More tools", whose menu holds them (and the theme, when it gave way).
  PlainButton* moreToolsButton() const { return more_; }
  QMenu* moreToolsMenu() const { return moreMenu_; }
  NativeGraphView* surface() const { return surface_; }
  // What the page says about a workspace it could not load, with Retry.
  ReadNoticeBar* workspaceNotice() const { return notice_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PlainButton* action(const QString& symbol, const QString& help, std::function<void()> run);
  void refresh(const QSet<AppState::Field>& fields);
  void place();
  void fitTools(int room);
  void fillMoreMenu();

  AppState& state_;
  NativeGraphView* surface_;
  QLineEdit* search_;
  RoundedBox* noticeBox_;
  ReadNoticeBar* notice_;
  RoundedBox* toolbarBox_;
  QScrollArea* scroll_;
  QWidget* row_;
  QLabel* zoom_;
  QComboBox* theme_;
  RoundedBox* soundBox_;
  PlainButton* sound_;
  QList<PlainButton*> tools_;
  // The row's items in order, without "More tools".
  QList<QWidget*> rowItems_;
  PlainButton* more_;
  QMenu* moreMenu_;
};

}  // namespace sylvarin

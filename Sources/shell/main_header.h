#pragma once

#include "state/app_state.h"
#include "ui/plain_button.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

namespace sylvarin {

// The bar above the content: the brand alone while signed out or restoring;
// signed in, the sidebar's expand button (while collapsed), the five page
// titles, settings and "Sign out". Its controls are made once and updated in
// place, so the one just used keeps the keyboard focus and the hover.
//
// On a narrow window (a small screen at scale 2) the bar gives way: the page
// titles that do not fit, from the last one on, move into a "More" menu, so
// that settings and "Sign out" always stay inside the window, down to the
// window's least size.
class MainHeader : public QWidget {
  Q_OBJECT

 public:
  static constexpr int barHeight = 68;

  explicit MainHeader(AppState& state, QWidget* parent = nullptr);

  // The controls of the bar as it is drawn now; null for one it does not show.
  PlainButton* pageButton(sylvarin::Page page) const;
  PlainButton* expandButton() const { return expand_->isHidden() ? nullptr : expand_; }
  PlainButton* settingsButton() const { return settings_->isHidden() ? nullptr : settings_; }
  QPushButton* signOutButton() const { return signOut_->isHidden() ? nullptr : signOut_; }
  // The controls in bar order, for tests.
  QList<QWidget*> items() const;
  // The overflow button, null while every title fits; its menu holds the
  // titles that do not.
  PlainButton* moreButton() const { return more_->isHidden() ? nullptr : more_; }
  QMenu* moreMenu() const { return moreMenu_; }

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  // Shows the titles that fit in the current width, the rest in "More".
  void fit();

  AppState& state_;
  QHBoxLayout* layout_;
  QWidget* brand_;
  QWidget* brandStretch_;
  PlainButton* expand_;
  QList<std::pair<sylvarin::Page, PlainButton*>> pages_;
  PlainButton* more_;
  QMenu* moreMenu_;
  QWidget* gap_;
  PlainButton* settings_;
  QPushButton* signOut_;
  QUuid drawnToken_;
};

}  // namespace sylvarin

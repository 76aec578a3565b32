#pragma once

#include "app/app_state.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QWidget>

namespace sylvarin {

class PlainButton;

// The bar above the content: the brand alone while signed out or restoring;
// signed in, the sidebar's expand button (while collapsed), the five page
// titles, settings and "Sign out".
class MainHeader : public QWidget {
  Q_OBJECT

 public:
  static constexpr int barHeight = 68;

  explicit MainHeader(AppState& state, QWidget* parent = nullptr);

  PlainButton* pageButton(sylvarin::Page page) const;
  PlainButton* expandButton() const { return expand_; }
  PlainButton* settingsButton() const { return settings_; }
  QPushButton* signOutButton() const { return signOut_; }
  // The controls in bar order, for tests.
  QList<QWidget*> items() const;

  void rebuild();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AppState& state_;
  QHBoxLayout* layout_;
  PlainButton* expand_ = nullptr;
  PlainButton* settings_ = nullptr;
  QPushButton* signOut_ = nullptr;
  QList<std::pair<sylvarin::Page, PlainButton*>> pages_;
  QUuid drawnToken_;
};

}  // namespace sylvarin

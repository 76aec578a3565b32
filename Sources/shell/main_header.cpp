/*
 * Shows the brand while signed out, and the page titles, settings and "Sign out" while signed in.
 * A click on a title goes to AppState, whose settled signal brings a change of sign-in, sidebar or
 * page back to refresh(). That sets what is shown and ends in fit(), which also runs on a resize.
 * fit() moves the titles that do not fit into the "More" menu, so it has the last word on which
 * titles show.
 */
#include "shell/main_header.h"

#include "ui/brand.h"
#include "ui/control_cursor.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "platform/spawn.h"

#include <QPainter>

#include <algorithm>

namespace sylvarin {

namespace {

// The order of the titles from left to right, and of the entries under "More". In a narrow bar the
// last page here gives way first.
constexpr sylvarin::Page headerPages[] = {sylvarin::Page::Graph, sylvarin::Page::Tasks, sylvarin::Page::Mail,
                                          sylvarin::Page::Calendar, sylvarin::Page::LinkedIn};

}  // namespace

// Every control exists once and is shown, hidden or recoloured in place, so a
// control that was just used keeps its keyboard focus and its hover highlight.
MainHeader::MainHeader(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("mainHeader"));
  setFixedHeight(barHeight);
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(24, 0, 24, 0);
  layout_->setSpacing(16);

  brand_ = new Brand(this);
  brand_->setFixedSize(145, barHeight);
  layout_->addWidget(brand_);
  brandStretch_ = new QWidget(this);
  brandStretch_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout_->addWidget(brandStretch_, 1);

  expand_ = new PlainButton(QString(), this);
  expand_->setSymbol(QStringLiteral("sidebar.left"));
  expand_->setPadding(QMargins(6, 6, 6, 6));
  expand_->setAccessibleName(QStringLiteral("Expand sidebar"));
  connect(expand_, &QAbstractButton::clicked, this, [this] { state_.setSidebar(true); });
  layout_->addWidget(expand_);
  for (sylvarin::Page page : headerPages) {
    auto* button = new PlainButton(AppState::pageTitle(page), this);
    button->setPadding(QMargins(6, 12, 6, 12));
    connect(button, &QAbstractButton::clicked, this, [this, page] { state_.navigate(page); });
    layout_->addWidget(button);
    pages_.append({page, button});
  }
  more_ = new PlainButton(QStringLiteral("More"), this);
  more_->setPadding(QMargins(6, 12, 6, 12));
  more_->setTextColor(Palette::muted());
  more_->setAccessibleName(QStringLiteral("More pages"));
  moreMenu_ = new QMenu(this);
  connect(more_, &QAbstractButton::clicked, this, [this] {
    moreMenu_->popup(more_->mapToGlobal(QPoint(0, more_->height())));
  });
  layout_->addWidget(more_);
  more_->hide();
  // The flexible space between the titles and settings, at least 10 points.
  gap_ = new QWidget(this);
  gap_->setMinimumWidth(10);
  gap_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout_->addWidget(gap_, 1);
  settings_ = new PlainButton(QString(), this);
  settings_->setSymbol(QStringLiteral("gearshape"));
  settings_->setPadding(QMargins(6, 6, 6, 6));
  settings_->setToolTip(QStringLiteral("Settings"));
  settings_->setAccessibleName(QStringLiteral("Settings"));
  connect(settings_, &QAbstractButton::clicked, this, [this] { state_.navigate(sylvarin::Page::Settings); });
  layout_->addWidget(settings_);
  signOut_ = new QPushButton(QStringLiteral("Sign out"), this);
  ControlCursor::apply(signOut_, Qt::PointingHandCursor, true);
  connect(signOut_, &QPushButton::clicked, this, [this] {
    QPointer<AppState> target(&state_);
    // The token is the one refresh() kept when the header was last drawn, not one read at the
    // click, so the call names the session the user was looking at.
    if (target) spawn(target->signOut(drawnToken_));
  });
  layout_->addWidget(signOut_);

  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Authenticated) || fields.contains(AppState::Field::Sidebar) ||
        fields.contains(AppState::Field::Page))
      refresh();
  });
  refresh();
}

// The titles are first all shown or hidden by sign-in, and fit() then hides those without room.
// fit() also asks whether the expand button is hidden, so it has to come last.
void MainHeader::refresh() {
  drawnToken_ = state_.sessionToken();
  const bool signedIn = state_.authenticated();
  brand_->setVisible(!signedIn);
  brandStretch_->setVisible(!signedIn);
  expand_->setVisible(signedIn && !state_.sidebar());
  for (const auto& [page, button] : pages_) {
    button->setVisible(signedIn);
    button->setTextColor(state_.page() == page ? Palette::accent() : Palette::muted());
  }
  gap_->setVisible(signedIn);
  settings_->setVisible(signedIn);
  signOut_->setVisible(signedIn);
  fit();
}

QSize MainHeader::minimumSizeHint() const {
  // Signed in, the least bar: the expand button (when shown), "More",
  // the gap, settings and "Sign out". Signed out, the brand alone.
  const QMargins margins = layout_->contentsMargins();
  int width = margins.left() + margins.right();
  if (!state_.authenticated()) return QSize(width + brand_->minimumWidth(), barHeight);
  const int spacing = layout_->spacing();
  int shown = 0;
  // "More" counts even while it is hidden and the titles do not count, so the bar may shrink until
  // all of them are in the menu. With the sidebar open four items remain: margins 48, three gaps
  // of 16 and the least gap of 10 make 106, plus the widths of "More", settings and "Sign out".
  for (QWidget* w : {static_cast<QWidget*>(expand_), static_cast<QWidget*>(more_), gap_,
                     static_cast<QWidget*>(settings_), static_cast<QWidget*>(signOut_)}) {
    if (w == expand_ && state_.sidebar()) continue;
    width += w == gap_ ? gap_->minimumWidth() : w->sizeHint().width();
    ++shown;
  }
  return QSize(width + spacing * std::max(0, shown - 1), barHeight);
}

void MainHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit();
}

// Shares the width out among the titles. Say settings takes 32, "Sign out" 80, "More" 50 and the
// five titles 60 apiece, with the expand button hidden. Then used is 48 + 10 + 32 + 80 + 32 = 202
// and the titles need 5 * 76 = 380, so a bar of 600 holds them all. At 500 the room is 500 - 202 -
// 66 = 232: three titles fit with 228, and two go to the menu.
void MainHeader::fit() {
  if (!state_.authenticated()) {
    more_->hide();
    return;
  }
  const QMargins margins = layout_->contentsMargins();
  const int spacing = layout_->spacing();
  // What always stays: the expand button, the gap, settings and "Sign out".
  int used = margins.left() + margins.right() + gap_->minimumWidth() + settings_->sizeHint().width() +
             signOut_->sizeHint().width() + 2 * spacing;
  if (!expand_->isHidden()) used += expand_->sizeHint().width() + spacing;
  const int moreWidth = more_->sizeHint().width() + spacing;
  int titles = 0;
  for (const auto& [page, button] : pages_) titles += button->sizeHint().width() + spacing;
  // Settled before the loop, so that the width of "More" is taken off only when it will be shown.
  // Otherwise a bar with just enough room for the titles would lose one.
  const bool all = used + titles <= width();
  int room = width() - used - (all ? 0 : moreWidth);
  moreMenu_->clear();
  bool overflowing = false;
  for (const auto& [page, button] : pages_) {
    const int need = button->sizeHint().width() + spacing;
    // The titles keep their order: once one is left out, so are the rest.
    const bool fits = all || (!overflowing && need <= room);
    if (fits) {
      room -= need;
      button->setVisible(true);
      continue;
    }
    overflowing = true;
    button->setVisible(false);
    QAction* action = moreMenu_->addAction(AppState::pageTitle(page));
    action->setCheckable(true);
    action->setChecked(state_.page() == page);
    // A plain copy, since a lambda cannot capture a structured binding before C++20.
    const sylvarin::Page target = page;
    connect(action, &QAction::triggered, this, [this, target] { state_.navigate(target); });
  }
  // "More" takes the accent colour when the current page's title is among those left out, so the
  // bar still marks where the user is. It reads the hidden flags, so it has to follow the loop.
  more_->setTextColor(std::any_of(pages_.cbegin(), pages_.cend(),
                                  [this](const auto& entry) {
                                    return entry.second->isHidden() && entry.first == state_.page();
                                  })
                          ? Palette::accent()
                          : Palette::muted());
  more_->setVisible(overflowing);
}

// Null while signed out and for a page without a title here, such as Settings. A title that gave
// way to "More" is still returned, though hidden.
PlainButton* MainHeader::pageButton(sylvarin::Page page) const {
  if (!state_.authenticated()) return nullptr;
  for (const auto& [p, button] : pages_)
    if (p == page) return button;
  return nullptr;
}

QList<QWidget*> MainHeader::items() const {
  QList<QWidget*> out;
  for (int i = 0; i < layout_->count(); ++i)
    if (QWidget* w = layout_->itemAt(i)->widget(); w && !w->isHidden()) out.append(w);
  return out;
}

void MainHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor white(Qt::white);
  white.setAlphaF(0.88);
  p.fillRect(rect(), Qt::white);
  p.fillRect(rect(), white);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a unit high: one device pixel on a screen of scale 2, and a fainter line at scale 1,
  // where antialiasing blends it.
  p.fillRect(QRectF(0, height() - 0.5, width(), 0.5), Palette::border());
}

}  // namespace sylvarin

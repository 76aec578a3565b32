#include "ui/drawn_row_list.h"

#include "ui/plain_button.h"

#include <QList>
#include <QListView>
#include <QScrollBar>

namespace sylvarin {

int setUpDrawnRowList(QListView* list, QAccessible::InterfaceFactory factory) {
  list->setFrameShape(QFrame::NoFrame);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setUniformItemSizes(false);
  list->setFocusPolicy(Qt::StrongFocus);
  // The page's own background, as a scroll area of widgets would have.
  list->viewport()->setAutoFillBackground(false);
  list->viewport()->setBackgroundRole(QPalette::Window);
  list->viewport()->setCursor(Qt::IBeamCursor);
  list->verticalScrollBar()->setSingleStep(20);
  // Each kind of list once: the framework asks every factory installed.
  static QList<QAccessible::InterfaceFactory> installed;
  if (factory && !installed.contains(factory)) {
    QAccessible::installFactory(factory);
    installed.append(factory);
  }
  const PlainButton probe(QStringLiteral("Show all (1.0 MB)"));
  return probe.sizeHint().height();
}

}  // namespace sylvarin

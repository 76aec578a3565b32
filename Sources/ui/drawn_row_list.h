#pragma once

#include <QAccessible>

class QListView;

namespace sylvarin {

// Readies a list view that lays out and draws its rows itself: pixel
// scrolling, no item selection or editing (text is selected inside the
// rows by the list), no frame or side scrolling, the page's own background
// and the text beam over the rows, and `factory` installed once so that a
// screen reader finds the rows. Returns the height of a "Show all" button,
// the room a cut row leaves for it.
int setUpDrawnRowList(QListView* list, QAccessible::InterfaceFactory factory);

}  // namespace sylvarin

#include "platform/heap_retention.h"

#include "platform/detached_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <malloc.h>

#include <algorithm>

namespace sylvarin {

void returnLargeBlocksToTheSystem() {
  // A fixed threshold also ends its raising.
  mallopt(M_MMAP_THRESHOLD, int(largeBlockBytes));
  // The painting and network threads each got a heap of their own, kept
  // resident with whatever they once held.
  mallopt(M_ARENA_MAX, 2);
}

ProgramQuiet& ProgramQuiet::instance() {
  static ProgramQuiet quiet;
  return quiet;
}

HeapTrimWhenQuiet::HeapTrimWhenQuiet(std::chrono::milliseconds quiet, QObject* parent)
    : QObject(parent), quietMs_(int(quiet.count())) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { quietEnough(); });
  sinceInput_.start();
  // What the program did before any input (the start, the first load) is
  // given back after the same quiet.
  timer_.start(quietMs_);
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

HeapTrimWhenQuiet::~HeapTrimWhenQuiet() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool HeapTrimWhenQuiet::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::NativeGesture:
      inputCame();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

// Every event of an input goes through here (one delivered to a child is
// seen for each parent it propagates to), so it only takes the time; the
// timer is started once a spell.
void HeapTrimWhenQuiet::inputCame() {
  sinceInput_.restart();
  trimmedSinceInput_ = false;
  if (!timer_.isActive()) timer_.start(quietMs_);
}

void HeapTrimWhenQuiet::quietEnough() {
  const qint64 left = quietMs_ - sinceInput_.elapsed();
  if (left > 0) {
    timer_.start(int(left));
    return;
  }
  if (trimmedSinceInput_) return;
  // A trim of the last spell still at work: this spell's comes after it
  // (only this thread starts one).
  if (running_->load()) {
    timer_.start(std::min(quietMs_, 500));
    return;
  }
  running_->store(true);
  trimmedSinceInput_ = true;
  emit ProgramQuiet::instance().cameQuiet();
  QPointer<HeapTrimWhenQuiet> self(this);
  startDetachedThread([trims = trims_, running = running_, self] {
    malloc_trim(0);
    ++*trims;
    running->store(false);
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          app,
          [self] {
            if (self) emit self->trimmed();
          },
          Qt::QueuedConnection);
  });
}

}  // namespace sylvarin

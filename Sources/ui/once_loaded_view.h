#pragma once

#include "ui/view_leaving.h"
#include "platform/strict_uuid.h"

#include <QHideEvent>
#include <QShowEvent>
#include <QUuid>
#include <QWidget>

namespace sylvarin {

// A view that loads once, when it first appears, and takes a fresh
// generation when it goes away, so that the late reply of work it started
// changes nothing of a view the owner has left.
class OnceLoadedView : public QWidget {
 public:
  using QWidget::QWidget;

  const QUuid& generation() const { return generation_; }

 protected:
  // The first load, started when the view first appears.
  virtual void startLoad() = 0;

  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    startLoad();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (viewLeaves(*this, *event)) generation_ = randomUuid();
  }

  QUuid generation_ = randomUuid();

 private:
  bool appeared_ = false;
};

}  // namespace sylvarin

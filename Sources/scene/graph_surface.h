#pragma once

#include "app/palette.h"
#include "scene/graph_scene.h"

#include <QPainter>
#include <QWidget>

namespace sylvarin {

// Placeholder of the graph surface until the scene lands: it fills the page
// with the canvas colour and says that the graph is not drawn in this build.
class GraphSurface : public QWidget {
 public:
  explicit GraphSurface(GraphScene& scene, QWidget* parent = nullptr) : QWidget(parent), scene_(scene) {
    setAccessibleName(QStringLiteral("Graph"));
    setMouseTracking(true);
    setCursor(Qt::OpenHandCursor);
  }
  GraphScene& scene() const { return scene_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Palette::canvas());
    p.setPen(Palette::muted());
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("The graph is not drawn in this build yet."));
  }
  void resizeEvent(QResizeEvent*) override { scene_.setSize(QSizeF(width(), height())); }

 private:
  GraphScene& scene_;
};

}  // namespace sylvarin

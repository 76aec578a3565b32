#pragma once

#include "app/palette.h"
#include "app/type_scale.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace sylvarin {

// What a page or sheet of a subsystem that is not part of this build shows:
// its title and a plain line saying so. Nothing on it acts.
class PlaceholderPage : public QWidget {
 public:
  explicit PlaceholderPage(const QString& title, QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("placeholder:") + title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(TypeScale::native(21, QFont::Medium));
    auto* note = new QLabel(QStringLiteral("This part of Sylvarin is not in this build yet."), this);
    note->setTextFormat(Qt::PlainText);
    QPalette p = note->palette();
    p.setColor(QPalette::WindowText, Palette::muted());
    note->setPalette(p);
    layout->addWidget(heading);
    layout->addWidget(note);
    layout->addStretch(1);
    setMinimumSize(360, 160);
  }
  QString title() const { return objectName().mid(12); }
};

}  // namespace sylvarin

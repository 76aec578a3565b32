#pragma once

#include "ui/plain_button.h"

#include <QVariantAnimation>
#include <QWidget>

namespace sylvarin {

// The header row of a disclosure section: a full-width plain button with the
// chevron and the title. Left and Right (while it has focus) collapse and
// expand; accessibility reads the title with the value "Expanded" or
// "Collapsed".
class DisclosureHeader : public PlainButton {
  Q_OBJECT

 public:
  static constexpr int minimumHeight = 36;

  explicit DisclosureHeader(const QString& title, QWidget* parent = nullptr);

  bool isExpanded() const { return expanded_; }
  void showExpanded(bool expanded);

 signals:
  // Left or Right asked for this state.
  void expandRequested(bool expanded);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool expanded_ = false;
};

// A collapsible section: the header row, and below it the content while
// expanded. The section stores no state of its own worth keeping: the caller
// holds whether it is open, hears every change the owner asks for through
// expandedChanged(), and tells the section its state with setExpanded().
// Hovering the header fades in a rounded background (the border colour at a
// quarter opacity) behind the whole section, content included, over 0.12 s, at
// once under reduce motion. Expanding and collapsing are not animated.
class GroupDisclosure : public QWidget {
  Q_OBJECT

 public:
  static constexpr double highlightOpacity = 0.25;

  explicit GroupDisclosure(const QString& title, QWidget* parent = nullptr);

  QString title() const;
  void setTitle(const QString& title);

  // The section's content; the section takes ownership and replaces (and
  // deletes) an earlier one.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  bool isExpanded() const { return expanded_; }
  // The caller's state changed; emits nothing.
  void setExpanded(bool expanded);

  DisclosureHeader* header() const { return header_; }

  // The opacity of the section background painted now.
  double backgroundOpacity() const { return opacity_; }

 signals:
  // The owner toggled the header or pressed Left or Right: store it.
  void expandedChanged(bool expanded);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void request(bool expanded);
  void apply();
  void hover(bool hovering);

  DisclosureHeader* header_;
  QWidget* content_ = nullptr;
  bool expanded_ = false;
  double opacity_ = 0.0;
  QVariantAnimation* fade_;
};

}  // namespace sylvarin

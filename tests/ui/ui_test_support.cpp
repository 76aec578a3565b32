#include "ui_test_support.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGlyphRun>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

namespace sylvarin::testing {

namespace {

// The offscreen platform reports, as a warning, that it cannot pass a
// window's size limits on to a window manager it does not have; every shown
// top-level widget with a layout gets it. Only that message is dropped here;
// everything else still reaches the handler that fails the test.
QtMessageHandler previousHandler = nullptr;

void dropOffscreenSizeHints(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message == QLatin1String("This plugin does not support propagateSizeHints()")) {
    return;
  }
  if (previousHandler) {
    previousHandler(type, context, message);
  }
}

class OffscreenMessages final : public ::testing::Environment {
 public:
  void SetUp() override { previousHandler = qInstallMessageHandler(dropOffscreenSizeHints); }
  void TearDown() override { qInstallMessageHandler(previousHandler); }
};

[[maybe_unused]] ::testing::Environment* const offscreenMessages =
    ::testing::AddGlobalTestEnvironment(new OffscreenMessages);

// QTest remembers the mouse buttons a case pressed (a double click on a
// widget leaves its button held), and while one is held a later case's
// pointer moves are sent as drags, with no enter or leave: every hover of
// the next cases would fail, run in one process. A case that ends with a
// button held fails itself, so the fault is named where it lies.
class NoButtonLeftHeld final : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (QTestPrivate::qtestMouseButtons == Qt::NoButton) return;
    QTestPrivate::qtestMouseButtons = Qt::NoButton;
    ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                  << " ended with a mouse button held (release what it pressed)";
  }
};

class ButtonCheck final : public ::testing::Environment {
 public:
  void SetUp() override { ::testing::UnitTest::GetInstance()->listeners().Append(new NoButtonLeftHeld); }
};

[[maybe_unused]] ::testing::Environment* const buttonCheck = ::testing::AddGlobalTestEnvironment(new ButtonCheck);

}  // namespace

namespace {

// The offscreen platform cannot raise a popup or grab the keyboard for it,
// and says so each time a menu opens. Only those two are dropped, and only
// while a menu is open.
QtMessageHandler beforeMenu = nullptr;

void dropOffscreenPopupLimits(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && (message == QLatin1String("This plugin does not support raise()") ||
                               message == QLatin1String("This plugin does not support grabbing the keyboard"))) {
    return;
  }
  if (beforeMenu) beforeMenu(type, context, message);
}

}  // namespace

QStringList pickFromContextMenu(QWidget* widget, const QString& item) {
  beforeMenu = qInstallMessageHandler(dropOffscreenPopupLimits);
  QStringList offered;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    poll.stop();
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions()) {
      offered.append(action->text());
      if (action->text() == item) chosen = action;
    }
    if (chosen) {
      menu->setActiveAction(chosen);
      QTest::keyClick(menu, Qt::Key_Return);
    } else {
      menu->close();
    }
  });
  poll.start();
  emit widget->customContextMenuRequested(QPoint(2, 2));
  poll.stop();
  qInstallMessageHandler(beforeMenu);
  return offered;
}

void showWindow(QWidget* window) {
  // The pointer starts far from every window, so nothing is hovered until a
  // test points at it.
  QCursor::setPos(5000, 5000);
  QPalette white = window->palette();
  white.setColor(QPalette::Window, Qt::white);
  window->setPalette(white);
  window->show();
  if (!QTest::qWaitForWindowExposed(window)) {
    std::abort();
  }
}

void pointAt(QWidget* widget, QPoint point) { QTest::mouseMove(widget, point); }

void pointAt(QWidget* widget) { pointAt(widget, widget->rect().center()); }

QImage render(QWidget* widget) {
  const QPixmap drawn = widget->grab();
  QImage image(drawn.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.drawPixmap(0, 0, drawn);
  return image;
}

::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance) {
  if (std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
      std::abs(actual.blue() - expected.blue()) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "colour " << ::testing::PrintToString(actual) << " is not near "
                                       << ::testing::PrintToString(expected);
}

QColor overWhite(const QColor& colour, double alpha) {
  auto mix = [alpha](int component) { return static_cast<int>(std::lround(255.0 - alpha * (255 - component))); };
  return QColor(mix(colour.red()), mix(colour.green()), mix(colour.blue()));
}

namespace {

// The characters of a laid-out layout's lines by the x of their glyphs.
void linesInOrder(const QTextLayout& layout, QString& out) {
  const QString text = layout.text();
  for (int n = 0; n < layout.lineCount(); ++n) {
    const QTextLine line = layout.lineAt(n);
    std::multimap<qreal, QChar> byX;
    for (int i = line.textStart(); i < line.textStart() + line.textLength(); ++i) {
      const QList<QGlyphRun> runs = line.glyphRuns(i, 1);
      if (runs.isEmpty() || runs.first().positions().isEmpty() || text[i] == QChar::LineSeparator) continue;
      const QChar::Category kind = text[i].category();
      if (kind == QChar::Other_Format || kind == QChar::Other_Control) continue;
      byX.emplace(runs.first().positions().first().x(), text[i]);
    }
    if (n > 0) out += u'\n';
    for (const auto& [x, c] : byX) out += c;
  }
}

void layOut(QTextLayout& layout) {
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(1e6);
  layout.endLayout();
}

}  // namespace

QString shownOrder(const QString& text, const QFont& font, bool paragraphPerLine) {
  QString out;
  if (paragraphPerLine) {
    QTextDocument document;
    document.setDefaultFont(font);
    document.setPlainText(text);
    bool first = true;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
      QTextLayout layout(block.text(), font);
      QTextOption option;
      option.setTextDirection(block.textDirection());
      layout.setTextOption(option);
      layOut(layout);
      QString lines;
      linesInOrder(layout, lines);
      if (!first) out += u'\n';
      out += lines;
      first = false;
    }
    return out;
  }
  QString painted = text;
  painted.replace(u'\n', QChar::LineSeparator);
  QTextLayout layout(painted, font);
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layOut(layout);
  linesInOrder(layout, out);
  return out;
}

QString shownOrder(const QLabel* label) {
  return shownOrder(label->text(), label->font(), label->textInteractionFlags() & Qt::TextSelectableByMouse);
}

::testing::AssertionResult drawnAs(QLabel* label, const QString& looksLike) {
  if (!label) return ::testing::AssertionFailure() << "no label";
  QString order = looksLike;
  order.replace(QChar::LineSeparator, u'\n');
  const QString shown = shownOrder(label);
  if (shown != order)
    return ::testing::AssertionFailure() << "drawn as \"" << shown.toStdString() << "\", not \"" << order.toStdString()
                                         << "\"";
  const QImage drawn = render(label);
  const QString text = label->text();
  label->setText(looksLike);
  const bool same = render(label) == drawn;
  label->setText(text);
  if (!same) return ::testing::AssertionFailure() << "drawn otherwise than \"" << looksLike.toStdString() << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace sylvarin::testing

#include "agent/views/permission_sheet_view.h"

#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "ui/palette.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace sylvarin {

PermissionSheetView::PermissionSheetView(const PermissionAlert& alert, std::function<void(int)> chosen)
    : chosen_(std::move(chosen)) {
  const QFont font = TypeScale::native(14, QFont::Normal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);

  // The agent names the request and its choices: a title or a choice of
  // megabytes shows its start (the details scroll).
  auto* title = new QLabel(LongText::labelText(alert.title), this);
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  QFont titleFont = TypeScale::native(14, QFont::DemiBold);
  title->setFont(titleFont);
  title->setObjectName(QStringLiteral("permissionTitle"));
  layout->addWidget(title);

  // A command line or an input is often one long line: the viewer of long
  // text draws it in pieces (and copies it whole), so neither painting nor a
  // screen reader's walk over it lays out one line of 32K characters.
  auto* details = new LongTextWhole(this);
  details->setObjectName(QStringLiteral("permissionDetails"));
  details->setReadOnly(true);
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  details->setWhole(alert.details);
  details->setFont(font);
  details->setFixedSize(560, 300);
  details->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  details->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  details->setFocusPolicy(Qt::ClickFocus);
  layout->addWidget(details);
  if (!alert.whole.isEmpty()) {
    // The details are only the start (their last line says how much there
    // is): the whole request, read-only, a click away.
    auto* showAll = new PlainButton(LongText::showAllText(alert.whole), this);
    showAll->setObjectName(QStringLiteral("showAll"));
    showAll->setTextColor(Palette::accent());
    showAll->setFont(font);
    const QString title = alert.title;
    const QString whole = alert.whole;
    connect(showAll, &QAbstractButton::clicked, this,
            [this, title, whole] { LongText::showWhole(this, title, whole); });
    layout->addWidget(showAll, 0, Qt::AlignLeft);
  }

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
    // Plain titles: an ampersand in them is shown, never a mnemonic.
    auto* button = new QPushButton(withoutMnemonics(LongText::labelText(alert.buttons[i])), this);
    button->setFont(font);
    button->setAutoDefault(false);
    button->setDefault(false);
    const int index = static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, index] {
      if (chosen_) chosen_(index);
    });
    buttons_.append(button);
    row->addWidget(button);
  }
  if (!buttons_.isEmpty()) buttons_.last()->setDefault(true);
  layout->addLayout(row);
}

void PermissionSheetView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!buttons_.isEmpty()) buttons_.last()->setFocus(Qt::OtherFocusReason);
}

void PermissionSheetView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !buttons_.isEmpty()) {
    buttons_.last()->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

SheetHostPermissionWindow::SheetHostPermissionWindow(SheetHost* host) : host_(host) {}

bool SheetHostPermissionWindow::showsSheet() const {
  return !host_ || !host_->sheets().isEmpty() || QApplication::activeModalWidget() != nullptr;
}

void SheetHostPermissionWindow::present(const PermissionAlert& alert, std::function<void(int)> ended) {
  if (!host_) {
    ended(-1);
    return;
  }
  auto shared = std::make_shared<std::function<void(int)>>(std::move(ended));
  auto finish = [shared](int button) {
    if (!*shared) return;
    auto once = std::move(*shared);
    *shared = nullptr;
    once(button);
  };
  // A button closes the sheet from code (no dismissal), then answers.
  auto shown = std::make_shared<QPointer<SheetOverlay>>();
  QPointer<SheetHost> host = host_;
  auto* view = new PermissionSheetView(alert, [host, shown, finish](int button) {
    if (host && *shown) host->close(*shown);
    finish(button);
  });
  overlay_ = host_->present(view, [finish] { finish(-1); });
  *shown = overlay_;
  // A permission is answered by its own buttons (or Escape): a click beside
  // the sheet, meant for the window beneath, must not answer it for the owner.
  overlay_->setOutsideClickAllowed([] { return false; });
  // The sheet focuses its first control; this one starts on Cancel.
  if (!view->buttons().isEmpty()) view->buttons().last()->setFocus(Qt::OtherFocusReason);
}

void SheetHostPermissionWindow::abort() {
  if (host_ && overlay_) host_->close(overlay_);
  overlay_ = nullptr;
}

namespace {

SheetHost* sheetsOf(QWidget* window) { return window ? window->findChild<SheetHost*>() : nullptr; }

}  // namespace

std::shared_ptr<PermissionSheetWindow> activeWindowSheets() {
  SheetHost* host = sheetsOf(QApplication::activeWindow());
  if (!host) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMainWindow*>(widget) && (host = sheetsOf(widget))) break;
    }
  }
  if (!host) return nullptr;
  return std::make_shared<SheetHostPermissionWindow>(host);
}

void installPermissionSheetWindows() { VozaPermissionSheets::setDefaultWindowProvider(&activeWindowSheets); }

}  // namespace sylvarin

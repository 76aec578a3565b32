/*
 * Helpers shared by the organisation sheets: a test of whether a sheet may still show results, the
 * client it talks through, its header row and error line, and a confirmation alert. A sheet takes
 * its client from clientOf() and later hands it to isCurrent(), which compares the client's
 * session with the one in the app state. The alert answers through a promise that its signals
 * resolve.
 */
#include "organisation/views/sheet_support.h"

#include "ui/palette.h"
#include "ui/sheet_overlay.h"
#include "ui/type_scale.h"

#include <QHBoxLayout>

namespace sylvarin::OrganisationSheet {

bool isCurrent(bool active, const AppState& state, const Cloud& cloud) {
  // An unbound client has no session to compare, so that test must come before the dereference.
  return active && state.authenticated() && cloud.boundSession() && *cloud.boundSession() == state.sessionToken();
}

std::shared_ptr<Cloud> clientOf(const AppState& state) {
  if (std::shared_ptr<Cloud> scoped = state.scopedCloud()) return scoped;
  return Cloud::scoped(state.cloud(), Cloud::SessionBinding{state.identity(), state.account()});
}

QWidget* header(QLabel*& title, QPushButton*& close, const QString& text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  title = new QLabel(text);
  title->setTextFormat(Qt::PlainText);
  title->setFont(TypeScale::native(21, QFont::Medium));
  close = new QPushButton(QStringLiteral("Close"));
  layout->addWidget(title);
  layout->addStretch(1);
  layout->addWidget(close);
  return row;
}

QLabel* errorLine() {
  auto* line = new QLabel;
  line->setTextFormat(Qt::PlainText);
  line->setWordWrap(true);
  QPalette colours = line->palette();
  colours.setColor(QPalette::WindowText, Palette::accent());
  line->setPalette(colours);
  line->hide();
  return line;
}

void showError(QLabel* line, const QString& text) {
  line->setText(text);
  line->setVisible(!text.isEmpty());
}

void dismiss(QWidget* content) {
  if (SheetOverlay* sheet = SheetOverlay::of(content)) sheet->dismiss();
}

Promise<bool> confirm(QWidget* parent, const QString& text, const QString& informative, const QString& action,
                      QPointer<QMessageBox>& shown) {
  Promise<bool> answer;
  auto* alert = new QMessageBox(parent);
  alert->setWindowModality(Qt::WindowModal);
  alert->setIcon(QMessageBox::Warning);
  alert->setTextFormat(Qt::PlainText);
  alert->setText(text);
  alert->setInformativeText(informative);
  QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  QPushButton* confirmed = alert->addButton(action, QMessageBox::DestructiveRole);
  alert->setDefaultButton(cancel);
  alert->setEscapeButton(cancel);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(alert, &QMessageBox::buttonClicked, alert, [answer, confirmed](QAbstractButton* button) mutable {
    answer.resolve(button == confirmed);
  });
  // Answers for an alert destroyed without a click, as when its parent goes; the caller would
  // otherwise keep waiting. It also runs after a click, so the first answer has to be the one that
  // counts.
  QObject::connect(alert, &QObject::destroyed, [answer]() mutable { answer.resolve(false); });
  shown = alert;
  alert->open();
  return answer;
}

}  // namespace sylvarin::OrganisationSheet

#pragma once

#include "state/app_state.h"
#include "platform/promise.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <memory>

namespace sylvarin::OrganisationSheet {

// Whether a sheet's results still belong on screen: it is shown, someone is
// signed in and its client is bound to the current session.
bool isCurrent(bool active, const AppState& state, const Cloud& cloud);

// The session client a sheet keeps for its whole life.
std::shared_ptr<Cloud> clientOf(const AppState& state);

// The header row: the title at 21 points, a flexible space, "Close".
QWidget* header(QLabel*& title, QPushButton*& close, const QString& text);

// The error line in the accent colour; hidden while empty.
QLabel* errorLine();
void showError(QLabel* line, const QString& text);

// Closes the sheet holding `content` as the owner would.
void dismiss(QWidget* content);

// A window-modal alert with "Cancel" (the default and escape button) and
// `action`; true only when `action` was chosen. A closed or destroyed alert
// answers false. `shown` points at the alert while it is open.
Promise<bool> confirm(QWidget* parent, const QString& text, const QString& informative, const QString& action,
                      QPointer<QMessageBox>& shown);

// Text trimmed of white space and line breaks at both ends.
inline QString trimmed(const QString& text) { return text.trimmed(); }

}  // namespace sylvarin::OrganisationSheet

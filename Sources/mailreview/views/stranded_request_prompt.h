#pragma once

#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

namespace sylvarin {

// What the Mail views show for a saved request that names a local connection
// other than the verified one (NativeMailRequests::isStranded), and the
// confirmation they ask before discarding it.
namespace StrandedRequestPrompt {

inline const QString note = QStringLiteral("A pending request was saved for an earlier local connection.");
inline const QString question = QStringLiteral("Discard the pending Mail request?");
inline const QString detail = QStringLiteral(
    "It was saved for an earlier connection of the local agent and cannot be sent again. Whether the service "
    "received it is unknown: check Mail review after discarding it.");
inline const QString action = QStringLiteral("Discard");

// A window-modal question over `parent` with "Discard" and "Cancel" (the
// default); `confirmed` runs only when "Discard" is chosen. The box deletes
// itself when closed.
QMessageBox* ask(QWidget* parent, std::function<void()> confirmed);

}  // namespace StrandedRequestPrompt
}  // namespace sylvarin

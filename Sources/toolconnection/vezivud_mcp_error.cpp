/*
 * Gives each failure of the connection its case and sentence, with the constructor storing the
 * text as UTF-8 so that what() can return a pointer into the error itself.
 */
#include "toolconnection/vezivud_mcp_error.h"

namespace sylvarin {

VezivudMCPError VezivudMCPError::rejected(int status) {
  // The status goes in twice: 404 ends the sentence with "(404)." for the reader and stays a
  // number for callers that branch on it.
  return VezivudMCPError(Case::rejected, status,
                         QStringLiteral("Sylvarin could not confirm this operation (") + QString::number(status) +
                             QStringLiteral(")."));
}

VezivudMCPError VezivudMCPError::remote(const QString& text) { return VezivudMCPError(Case::remote, 0, text); }

VezivudMCPError VezivudMCPError::reconnect() {
  return VezivudMCPError(Case::reconnect, 0, QStringLiteral("Reconnect Sylvarin."));
}

VezivudMCPError VezivudMCPError::busy() {
  return VezivudMCPError(Case::busy, 0, QStringLiteral("This account already has an Sylvarin connection running."));
}

VezivudMCPError VezivudMCPError::accountChanged() {
  return VezivudMCPError(Case::accountChanged, 0, QStringLiteral("Connect the signed-in Sylvarin account."));
}

VezivudMCPError VezivudMCPError::invalidResponse() {
  return VezivudMCPError(Case::invalidResponse, 0, QStringLiteral("Could not verify the Sylvarin response."));
}

}  // namespace sylvarin

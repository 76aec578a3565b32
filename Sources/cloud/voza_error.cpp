/*
 * Builds the UTF-8 sentence for each failure case once, at construction, so that what() can return
 * a pointer into the stored bytes.
 */
#include "cloud/voza_error.h"

namespace sylvarin {

VozaError::VozaError(Case kind, long long code) : kind_(kind), code_(kind == Case::rejected ? code : 0) {
  switch (kind) {
    case Case::rejected:
      // Uses the member set in the initialiser list: a code of -5 ends the sentence with "(-5)".
      utf8_ = "The local agent could not complete this operation (" + QByteArray::number(code_) + ").";
      break;
    case Case::invalidConnection:
      utf8_ = "Reconnect the local agent.";
      break;
    case Case::invalidResponse:
      utf8_ = "The local agent returned an invalid response.";
      break;
    case Case::unverifiedSession:
      utf8_ = "Could not verify the selected workspace and model.";
      break;
    case Case::resyncRequired:
      utf8_ = "The local agent's history changed. Review the saved activity before continuing.";
      break;
  }
}

}  // namespace sylvarin

// The operations of AppState that belong to neighbouring subsystems
// (organisation, chat, agent). Where that subsystem is not
// part of this build the operation is a placeholder that does only what the
// shell can do honestly: it changes the fields the shell owns and records the
// call, and never claims work it did not do.
#include "app/app_state.h"

#include "cloud/cloud_records.h"
#include "cloud/sylvarin_error.h"
#include "platform/spawn.h"
#include "platform/user_defaults.h"

#include <QGuiApplication>

namespace sylvarin {

void AppState::showGroups(const QString& varrow, std::optional<QString> editing, bool fromSelection) {
  setGroupVarrow(varrow);
  setGroupEditorID(std::move(editing));
  setNewGroupFromSelection(fromSelection);
  setManagingGroups(true);
}

}  // namespace sylvarin

#pragma once

#include "toolhost/vezivud_execution_policy.h"

#include <QJsonObject>
#include <QString>

namespace sylvarin::VezivudArgumentRules {

// Whether the arguments belong to this execution and fit its policy. Pure;
// a missing or mistyped member counts as absent. `id` and `lease` are the
// execution's own.
bool validArguments(const QString& name, const QJsonObject& arguments, const QJsonObject& definition,
                    const VezivudExecutionPolicy& policy, const QString& id, const QString& lease);

// Whether a call is business work, which waits until the required skills
// have been read.
bool isBusinessAction(const QString& name, const QJsonObject& arguments);

// Whether a call is the file-read form of a task update.
bool isFileReadVariant(const QString& name, const QJsonObject& arguments);

}  // namespace sylvarin::VezivudArgumentRules

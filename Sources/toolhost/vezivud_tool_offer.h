#pragma once

#include "toolhost/vezivud_execution_policy.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace sylvarin::VezivudToolOffer {

// The state of a tool host that its offer depends on.
struct State {
  VezivudExecutionPolicy policy;
  bool skillsConfigured = false;
  bool legacySelectionPending = false;
  bool titlePending = false;
  bool hasPublisher = false;
  bool workspaceToolsInstalled = false;
};

// Service tools reserved to the application itself; never offered.
const QSet<QString>& hostOnly();
// The seven execution operations, offered under every policy.
const QSet<QString>& executionOperations();
// Withdrawn while a skill library is configured.
const QSet<QString>& legacySkillTools();
// Every tool name the host serves itself, in the fixed order.
const QStringList& nativeToolNames();

// Whether a service definition may be offered at all: a string name, not
// host-only, and an execute-scoped tool only when its schema requires both
// "id" and "lease".
bool allowed(const QJsonObject& definition);
bool allowedByPolicy(const QJsonObject& definition, const VezivudExecutionPolicy& policy);

QJsonObject replyDefinition(bool titlePending);
const QList<QJsonObject>& skillDefinitions();
const QList<QJsonObject>& lazyToolDefinitions();
const QJsonObject& publishDefinition();

// The offer built from the client's catalog. `progressive` keeps only the
// host's own tools where the standard policy has a skill library.
QList<QJsonObject> modelDefinitions(const QList<QJsonObject>& catalog, bool progressive, const State& state);

// The first definition of `offer` named `name`, or an empty object.
QJsonObject definitionNamed(const QList<QJsonObject>& offer, const QString& name);
// The string names of `offer` that begin with "vezivud_", in offer order.
QStringList serviceNames(const QList<QJsonObject>& offer);

}  // namespace sylvarin::VezivudToolOffer

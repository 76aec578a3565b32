// What the local executor's files share: where its receipts lie in the
// account folder, the checked path segment of an execution id, and which
// failures pass and are asked again.
#pragma once

#include "execution/voza_local_executor.h"

#include "cloud/sylvarin_error.h"
#include "cloud/passing_fault.h"
#include "toolconnection/vezivud_mcp_error.h"

#include <QDir>
#include <QString>

#include <exception>

namespace sylvarin {

namespace Rules = VozaExecutorRules;

static inline QString receiptPath(const QString& root, const QString& name) { return QDir(root).filePath(name); }

const QString unfinishedName = QStringLiteral("unfinished-execution.json");
const QString claimIntentName = QStringLiteral("claim-intent.json");

// A path segment for an id already checked to be a UUID text; the check is
// repeated so that no id can ever reshape a request path.
static inline QString idSegment(const QString& id) {
  if (!Rules::isUuidText(id)) throw VezivudMCPError::invalidResponse();
  return id;
}

// Marks the execution `id` of the account folder `root` final and prunes the
// folders of final executions, on a worker.
QCoro::Task<> markFinalAndPrune(QString root, QString id);

// A failure that the same request may not meet a moment later.
static inline bool passingFault(const std::exception_ptr& failure) { return isPassingFault(failure); }

}  // namespace sylvarin

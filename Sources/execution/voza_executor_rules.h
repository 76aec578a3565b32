#pragma once

#include "toolhost/vezivud_execution_policy.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <optional>

// The local executor's decisions that need no state beyond their arguments:
// the receipt objects, the claim reply's reading, the skill stamps and the
// discovery match, the agent's updates, the settle decisions and the prompts.
// Kept apart from the executor so that every rule is one table test away.
namespace sylvarin::VozaExecutorRules {

// The one execution the executor holds.
struct Run {
  QString id;
  QString lease;
  QUuid cloudSession;
  QString kind;
  QString worker;
  QString connection;
  QString artifactID;
  std::optional<QString> session;
  QString output;
  // The model service's reason for a failed pass, which the saved
  // conversation keeps in place of the general sentence; empty: none.
  QString failure;
  bool stopped = false;
  // The pass is winding down (the agent's turn is over or the start failed):
  // the assignment ends and the outcome is settled, so nothing arms the stop
  // watch any more.
  bool ending = false;
  QString steering;
  QString observedInstruction;

  bool isMailReview() const;
};

inline constexpr int outputLimit = 12000;
// The output goes into two receipts, each read back only up to 1 MiB. JSON
// escaping adds at most five bytes to a cluster (a control character written
// as \u0001), so 256 KiB of UTF-8 in at most 12,000 clusters leaves ample
// room for the other fields.
inline constexpr qsizetype outputByteLimit = 256 * 1024;
inline constexpr int compactDescriptionLimit = 240;

bool isMailReviewKind(const QString& kind);
// A UUID text in either letter case: 36 characters, hyphens at 8-4-4-4-12.
bool isUuidText(const QString& text);
// Exactly 64 ASCII hexadecimal digits, either case.
bool isLease(const QString& text);

// --- Receipts -----------------------------------------------------------
QJsonObject claimIntent(const QString& claimID, const QString& worker);
QJsonObject unfinishedExecution(const Run& run, const QString& phase, const QString& accountRoot);
QJsonObject completionIntent(const Run& run, const QString& lease);
QString completionIntentName(const QString& id, const QString& artifactID);
// The reason a completion intent reports its run failed with; empty for a
// run it ends otherwise (the owner's stop).
QString reportedFailure(const QJsonObject& intent);
QString runFolder(const QString& accountRoot, const QString& id, const QString& artifactID);
QString receiptsFolder(const QString& accountRoot, const QString& id, const QString& artifactID);
// Compact, sorted keys, "/" as it is: the bytes of every receipt and of claim.json.
QByteArray serialise(const QJsonObject& object);

// --- The claim reply ----------------------------------------------------
struct ClaimAnswer {
  enum class Kind { noWork, work, invalid };
  Kind kind = Kind::invalid;
  // noWork
  QString reason;
  double nextClaimAt = 0;  // seconds since 1970; 0 when missing
  bool serverPause = false;
  // work: an empty error means verified
  QString error;
  QString id;
  QString lease;
  QJsonObject context;
  QString runKind;
  VezivudExecutionPolicy policy;
};
// The steady deadline of the next claim: never sooner than 25 s, and the
// service's wall-clock time turned into steady time once, against the wall
// clock's reading now.
std::chrono::steady_clock::time_point nextClaimDeadline(std::chrono::steady_clock::time_point now,
                                                        std::chrono::system_clock::time_point wallNow,
                                                        double nextClaimAt);
ClaimAnswer classifyClaim(const QJsonObject& reply, const QString& worker, const QString& connection);

// --- Discovery ----------------------------------------------------------
QString profileEmail(const QJsonObject& profile);
std::optional<QByteArray> skillStamp(const QJsonArray& skills, bool compact);
bool discoveryMatches(const QJsonObject& profile, const QJsonObject& catalog, const QJsonObject& claim);
// Throws the skill library's error for a malformed catalog.
QJsonObject instructionBootstrap(const QJsonObject& profile, const QJsonObject& catalog);
// The first `limit` code points; never splits a surrogate pair.
QString firstScalars(const QString& text, int limit);

// --- Agent updates ------------------------------------------------------
struct Received {
  std::optional<QString> preview;
  std::optional<QString> chunk;
};
// Applies one agent update to the held run (its output) and says what to
// report; nothing for an update of another session or a Mail review.
Received receive(std::optional<Run>& run, const QString& sessionID, const QJsonObject& update);
// Appends and keeps the longest tail of at most `limit` user-perceived
// characters and `byteLimit` bytes of UTF-8 that starts at a cluster
// boundary; a last cluster larger than `byteLimit` alone is cut at a code
// point instead. Counted only once the text could exceed either cap.
void appendCapped(QString& output, const QString& chunk, int limit = outputLimit,
                  qsizetype byteLimit = outputByteLimit);

// --- Settling -----------------------------------------------------------
QString jobState(const QJsonObject& projection);
bool hasQuestion(const QJsonObject& projection);
bool isFinalState(const QString& state);
bool isLiveState(const QString& state);
enum class SettleStep { complete, finish, invalid };
SettleStep settleStep(const QString& state, bool question);
// Whether a leftover unfinished execution may be removed.
bool leftoverSettled(const QString& state, bool firstHadQuestion);
// Whether a leftover of this worker that was stopped is to be completed as
// terminated before it is read again, whatever connection it ran on.
bool completesStoppedLeftover(const QString& state, const QJsonObject& receipt, const QString& worker);
// A leftover's run folder: the one its receipt names, when that is the
// account's run folder of the receipt's execution; nothing otherwise.
std::optional<QString> leftoverRunFolder(const QString& accountRoot, const QJsonObject& receipt);
// The save of the reply that a leftover's agent committed to (`intent`, the
// tool host's reply receipt in its run folder), to send again unchanged: only
// while the service still runs the execution, for a leftover of this worker
// that the owner did not stop, and only a reply of that execution under the
// receipt's lease, which makes a repeat a save the service keeps once.
std::optional<QJsonObject> replyToSendAgain(const QString& state, const QJsonObject& receipt, const QString& worker,
                                            const QJsonObject& intent);

// --- Texts --------------------------------------------------------------
QString standardPrompt(const QString& discovery, const QString& claim);
QString mailPrompt(const QString& discovery, const QString& claim);
QString steeringPrompt(const QString& messageID);
QString statusPollFailed(bool mailReview);
QString stopUnconfirmed(bool mailReview);
// What the owner reads of a run held for review while it is looked at again.
QString heldForReview(bool mailReview);
QString leftoverNeedsReview(bool mailReview);
// The model requests our agent program makes in one turn before it ends the
// turn with "max_turn_requests".
inline constexpr int maximumTurnRequests = 256;
// What the owner reads of a turn that ended at one of its limits without a
// saved reply (the agent's own request budget, the answer's length), or the
// empty string for any other end.
QString turnLimitReached(const QString& stopReason);

inline const QString stoppedByOwner = QStringLiteral("Stopped by the owner.");
inline const QString failedWithoutResult =
    QStringLiteral("The AI task ended without a confirmed result. Review this conversation before retrying.");
inline const QString reviewSavedExecution = QStringLiteral("Review the saved execution before continuing.");
inline const QString reviewClaimReceipt = QStringLiteral("Review the pending claim receipt before continuing.");
inline const QString assignedUnverified = QStringLiteral("Could not verify the assigned execution.");
inline const QString mailTargetReview =
    QStringLiteral("Review the private Mail execution target before continuing.");
inline const QString invalidCloudResponse = QStringLiteral("Invalid cloud response.");

}  // namespace sylvarin::VozaExecutorRules

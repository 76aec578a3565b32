/*
 * Makes the decisions and builds the texts for running a claimed assignment, working on the JSON,
 * strings and Run handed in. classifyClaim turns a claim reply into an id, a lease, a run kind and
 * a policy, and discoveryMatches checks the claim against the profile and catalog before a prompt
 * is built from them. During the run, receive gathers the agent's text in the Run. Afterwards
 * completionIntent and unfinishedExecution write down how it stood, and the settling functions
 * read such records back beside the service's state. The keys and folder layout are thus shared by
 * writers and readers here and must change together.
 */
#include "execution/voza_executor_rules.h"

#include "toolconnection/vezivud_mcp_result.h"
#include "toolhost/native_skill_library.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace sylvarin::VozaExecutorRules {

namespace {

// classifyClaim builds run kinds from this prefix, for example "mail_review:scan", and
// isMailReviewKind recognises them by it.
const QString mailPrefix = QStringLiteral("mail_review:");

bool isHex(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

}  // namespace

bool Run::isMailReview() const { return isMailReviewKind(kind); }

bool isMailReviewKind(const QString& kind) { return kind.startsWith(mailPrefix); }

// Checks the shape alone: 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere. A text that passes holds no slash or dot, so it is a single path component.
bool isUuidText(const QString& text) {
  if (text.size() != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != u'-' : !isHex(text[i])) return false;
  }
  return true;
}

// Exactly 64 hex digits of either case. An empty text fails on its size before all_of, which would
// accept it.
bool isLease(const QString& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), isHex);
}

QJsonObject claimIntent(const QString& claimID, const QString& worker) {
  return {{QStringLiteral("claim_id"), claimID}, {QStringLiteral("worker_id"), worker}};
}

// leftoverRunFolder rebuilds this path and compares it character by character with the one in a
// receipt, so a changed layout would make receipts already on disk fail to match.
QString runFolder(const QString& accountRoot, const QString& id, const QString& artifactID) {
  return QDir(accountRoot).filePath(QStringLiteral("WorkspaceRuns/") + id + u'/' + artifactID);
}

QString receiptsFolder(const QString& accountRoot, const QString& id, const QString& artifactID) {
  return QDir(accountRoot).filePath(QStringLiteral("execution-files/") + id + u'/' + artifactID);
}

// The record that the leftover functions below read: worker_id, lease, phase, stopped and
// workspace_artifacts are looked up there by these names. The output of a mail review is left out,
// and a run without a session stores null, not an empty text.
QJsonObject unfinishedExecution(const Run& run, const QString& phase, const QString& accountRoot) {
  return {
      {QStringLiteral("connection_id"), run.connection},
      {QStringLiteral("id"), run.id},
      {QStringLiteral("kind"), run.kind},
      {QStringLiteral("lease"), run.lease},
      {QStringLiteral("output"), run.isMailReview() ? QString() : run.output},
      {QStringLiteral("phase"), phase},
      {QStringLiteral("session"), run.session ? QJsonValue(*run.session) : QJsonValue(QJsonValue::Null)},
      {QStringLiteral("stopped"), run.stopped},
      {QStringLiteral("worker_id"), run.worker},
      {QStringLiteral("workspace_artifacts"), runFolder(accountRoot, run.id, run.artifactID)},
  };
}

// Describes an end without a saved reply, so the state is "terminated" or "failed" and never
// "completed". The owner's stop outranks a recorded failure: a stopped run with the failure "x" is
// reported as terminated with the stop text. The lease is passed in separately and may differ from
// run.lease.
QJsonObject completionIntent(const Run& run, const QString& lease) {
  return {
      {QStringLiteral("error"), run.stopped             ? stoppedByOwner
                                : run.failure.isEmpty() ? failedWithoutResult
                                                        : run.failure},
      {QStringLiteral("id"), run.id},
      {QStringLiteral("lease"), lease},
      {QStringLiteral("result"), run.isMailReview() ? QString() : run.output},
      {QStringLiteral("state"), run.stopped ? QStringLiteral("terminated") : QStringLiteral("failed")},
  };
}

// Empty for every state but "failed". The error text of a terminated intent records the owner's
// own stop and is not reported as a failure.
QString reportedFailure(const QJsonObject& intent) {
  if (intent.value(QStringLiteral("state")).toString() != QLatin1String("failed")) return QString();
  return intent.value(QStringLiteral("error")).toString();
}

// The artifact id is part of the name, so two runs of the same execution do not share an intent
// file.
QString completionIntentName(const QString& id, const QString& artifactID) {
  return QStringLiteral("completion-intent-") + id + u'-' + artifactID + QStringLiteral(".json");
}

QByteArray serialise(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// --- The claim reply ------------------------------------------------------

std::chrono::steady_clock::time_point nextClaimDeadline(std::chrono::steady_clock::time_point now,
                                                        std::chrono::system_clock::time_point wallNow,
                                                        double nextClaimAt) {
  using namespace std::chrono;
  // The service gives a wall-clock time, but the deadline is on the steady clock. The distance is
  // measured once here, and later changes of the system clock do not move it.
  const double wallSeconds = duration<double>(wallNow.time_since_epoch()).count();
  // The distance is then held between 25 seconds and a year. A time 40 seconds ahead gives 40; one
  // 10 seconds ahead, one in the past, or the 0 that classifyClaim uses for a missing time gives
  // 25.
  double ahead = nextClaimAt - wallSeconds;
  // A year caps what a broken value could do to the arithmetic.
  ahead = std::clamp(ahead, 25.0, 365.0 * 86400);
  return now + duration_cast<steady_clock::duration>(duration<double>(ahead));
}

// Three outcomes: no work, work, or a reply that was not understood, which returns the answer with
// its default kind. Callers have to look at kind first, since other fields may be filled in by
// then.
ClaimAnswer classifyClaim(const QJsonObject& reply, const QString& worker, const QString& connection) {
  ClaimAnswer answer;
  const QJsonValue work = reply.value(QStringLiteral("work"));
  if (reply.contains(QStringLiteral("work")) && work.isNull()) {
    static const QSet<QString> reasons = {QStringLiteral("empty"), QStringLiteral("worker_busy"),
                                          QStringLiteral("worker_pause"), QStringLiteral("concurrency_limit")};
    const QJsonValue reason = reply.value(QStringLiteral("reason"));
    // An unknown reason is not taken as "no work": the reply counts as not understood.
    if (!reason.isString() || !reasons.contains(reason.toString())) return answer;
    answer.reason = reason.toString();
    const QJsonValue next = reply.value(QStringLiteral("next_claim_at"));
    if (answer.reason == QStringLiteral("worker_pause")) {
      const auto integer = vezivudInteger(next);
      // A pause needs a positive whole number as its end. Without one the reply counts as not
      // understood, although answer.reason is already set.
      if (!integer || *integer <= 0) return answer;
      answer.serverPause = true;
    }
    // For the other reasons the time is optional. 0 stands for none, and nextClaimDeadline turns
    // it into its shortest wait.
    answer.nextClaimAt = next.isDouble() ? next.toDouble() : 0;
    answer.kind = ClaimAnswer::Kind::noWork;
    return answer;
  }
  if (!work.isObject()) return answer;

  // Set before the checks below on purpose of order: even when they fail, the caller learns that
  // the service has assigned work, together with the error.
  answer.kind = ClaimAnswer::Kind::work;
  const QJsonValue id = work.toObject().value(QStringLiteral("id"));
  const QJsonValue lease = reply.value(QStringLiteral("lease"));
  // On this failure the id and lease stay unset in the answer, so nothing downstream can use a
  // value that did not pass.
  if (!id.isString() || !isUuidText(id.toString()) || !lease.isString() || !isLease(lease.toString())) {
    answer.error = assignedUnverified;
    return answer;
  }
  answer.id = id.toString();
  answer.lease = lease.toString();
  answer.context = reply.value(QStringLiteral("context")).toObject();
  const QJsonObject review = answer.context.value(QStringLiteral("mail_review")).toObject();
  const QString reviewKind = review.value(QStringLiteral("kind")).toString();
  if (reviewKind == QStringLiteral("scan") || reviewKind == QStringLiteral("revision")) {
    answer.runKind = mailPrefix + reviewKind;
    const QJsonValue target = answer.context.value(QStringLiteral("native_execution"));
    const QJsonValue targetWorker = target.toObject().value(QStringLiteral("worker_id"));
    const QJsonValue targetConnection = target.toObject().value(QStringLiteral("connection_id"));
    const QJsonValue account = review.value(QStringLiteral("account"));
    // The account selects the mail policy, so only the one known name or a UUID is let through to
    // it.
    const bool accountValid =
        account.isString() && (account.toString() == QStringLiteral("gmail") || isUuidText(account.toString()));
    // The reply must name both this worker and this connection; a match on one alone is refused.
    // Unlike the failure above, the answer then already carries id, lease, context and run kind.
    if (!target.isObject() || !targetWorker.isString() || targetWorker.toString() != worker ||
        !targetConnection.isString() || targetConnection.toString() != connection || !accountValid) {
      answer.error = mailTargetReview;
      return answer;
    }
    answer.policy = VezivudExecutionPolicy::mailReview(account.toString());
    return answer;
  }
  answer.runKind = QStringLiteral("task");
  // The presence of a key decides, whatever its value. With both meeting_request and
  // meeting_proposal in the context, the booking policy wins because it is tested first.
  if (answer.context.contains(QStringLiteral("meeting_request")))
    answer.policy = VezivudExecutionPolicy::meetingBooking();
  else if (answer.context.contains(QStringLiteral("meeting_proposal")) ||
           answer.context.contains(QStringLiteral("today_preparation")))
    answer.policy = VezivudExecutionPolicy::structuredWorkflow();
  else
    answer.policy = VezivudExecutionPolicy::standard();
  return answer;
}

// --- Discovery --------------------------------------------------------------

QString profileEmail(const QJsonObject& profile) {
  const QJsonValue top = profile.value(QStringLiteral("email"));
  // A text at the top level wins even when it is empty; the nested profile is consulted only when
  // there is no such text.
  if (top.isString()) return top.toString();
  const QJsonValue inner = profile.value(QStringLiteral("profile")).toObject().value(QStringLiteral("email"));
  return inner.isString() ? inner.toString() : QString();
}

// Counts code points, not UTF-16 units, so a cut never splits a surrogate pair. With a limit of 2,
// a letter, a pair and another letter move index to 1 and then 3, and the first three units are
// kept. A lone surrogate counts as one.
QString firstScalars(const QString& text, int limit) {
  int index = 0;
  for (int scalars = 0; index < text.size() && scalars < limit; ++scalars) {
    const bool pair = text[index].isHighSurrogate() && index + 1 < text.size() && text[index + 1].isLowSurrogate();
    index += pair ? 2 : 1;
  }
  return text.left(index);
}

// Reduces a skill list to bytes that can be compared directly: five fields for each skill, sorted
// by id. One unusable entry makes the whole result empty, because a stamp that skipped it could
// match a list it should not match.
std::optional<QByteArray> skillStamp(const QJsonArray& skills, bool compact) {
  std::vector<QJsonObject> entries;
  QSet<QString> seen;
  for (const QJsonValue& value : skills) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject skill = value.toObject();
    const QJsonValue id = skill.value(QStringLiteral("id"));
    if (!id.isString() || id.toString().isEmpty() || seen.contains(id.toString())) return std::nullopt;
    seen.insert(id.toString());
    // The revision only has to be present. Its type is not checked, and it goes into the stamp as
    // it came.
    if (!skill.contains(QStringLiteral("revision"))) return std::nullopt;
    // Only a JSON true counts as archived; a missing key or the text "true" does not.
    if (skill.value(QStringLiteral("archived")) == QJsonValue(true)) return std::nullopt;
    const QJsonValue name = skill.value(QStringLiteral("name"));
    const QJsonValue description = skill.value(QStringLiteral("description"));
    const QJsonValue kind = skill.value(QStringLiteral("kind"));
    if (!name.isString() || !description.isString() || !kind.isString()) return std::nullopt;
    entries.push_back({
        {QStringLiteral("id"), id},
        {QStringLiteral("revision"), skill.value(QStringLiteral("revision"))},
        {QStringLiteral("name"), name},
        {QStringLiteral("description"), compact ? QJsonValue(firstScalars(description.toString(), compactDescriptionLimit))
                                                : description},
        {QStringLiteral("kind"), kind},
    });
  }
  // Makes the stamp independent of the order in which the skills were sent. Ids are unique by now,
  // so the order is fully determined. Key order needs no such care, as QJsonObject keeps its keys
  // sorted.
  std::sort(entries.begin(), entries.end(), [](const QJsonObject& a, const QJsonObject& b) {
    return a.value(QStringLiteral("id")).toString() < b.value(QStringLiteral("id")).toString();
  });
  QJsonArray array;
  for (const QJsonObject& entry : entries) array.append(entry);
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

bool discoveryMatches(const QJsonObject& profile, const QJsonObject& catalog, const QJsonObject& claim) {
  const QJsonObject context = claim.value(QStringLiteral("context")).toObject();
  const QJsonValue claimed = context.value(QStringLiteral("skills")).toObject().value(QStringLiteral("catalog"));
  const QJsonValue service = catalog.value(QStringLiteral("skills"));
  const QJsonValue business = context.value(QStringLiteral("business"));
  const QJsonValue owned = profile.value(QStringLiteral("business"));
  if (!business.isObject() || !owned.isObject()) return false;
  // Each of the four must be text on both sides. A key missing from both is a mismatch, not an
  // agreement.
  for (const char* key : {"name", "goal", "purpose", "rules"}) {
    const QJsonValue a = business.toObject().value(QLatin1String(key));
    const QJsonValue b = owned.toObject().value(QLatin1String(key));
    if (!a.isString() || !b.isString() || a.toString() != b.toString()) return false;
  }
  // An empty service catalog never matches, so two empty lists do not pass as equal.
  if (!service.isArray() || !claimed.isArray() || service.toArray().isEmpty()) return false;
  // The service's descriptions are cut to compactDescriptionLimit, while the claim's are used as
  // they stand. The claim is thus expected to carry the cut form, and one holding a longer
  // description does not match.
  const auto serviceStamp = skillStamp(service.toArray(), true);
  const auto claimStamp = skillStamp(claimed.toArray(), false);
  return serviceStamp && claimStamp && *serviceStamp == *claimStamp;
}

QJsonObject instructionBootstrap(const QJsonObject& profile, const QJsonObject& catalog) {
  const NativeSkillLibrary library(catalog, QJsonArray());
  QJsonObject withoutSkills = profile;
  // The catalog index beside it already lists the skills, so the profile goes in without its own
  // copy.
  withoutSkills.remove(QStringLiteral("skills"));
  return {{QStringLiteral("catalog"), library.index()}, {QStringLiteral("profile"), withoutSkills}};
}

// --- Agent updates ----------------------------------------------------------

namespace {

// The UTF-8 size of one code point starting at `at`; a lone surrogate counts
// as the replacement character it is written as.
qsizetype codePointBytes(QStringView text, qsizetype at, qsizetype* units) {
  const char16_t u = text[at].unicode();
  if (QChar::isHighSurrogate(u) && at + 1 < text.size() && QChar::isLowSurrogate(text[at + 1].unicode())) {
    *units = 2;
    return 4;
  }
  *units = 1;
  // U+00E9 takes 2 bytes and U+20AC takes 3. A lone surrogate lies above 0x800 and so gets the 3
  // bytes of the replacement character.
  return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

qsizetype utf8Bytes(QStringView text) {
  qsizetype bytes = 0;
  for (qsizetype at = 0, units = 0; at < text.size(); at += units) bytes += codePointBytes(text, at, &units);
  return bytes;
}

// Where the longest tail of `text` that starts at a code point and fits in
// `byteLimit` bytes begins, for a cluster too large to keep whole.
qsizetype codePointTail(QStringView text, qsizetype byteLimit) {
  qsizetype start = text.size();
  qsizetype bytes = 0;
  while (start > 0) {
    qsizetype before = start - 1;
    // Steps over both halves of a pair together, so the tail never begins in the middle of a code
    // point.
    if (before > 0 && QChar::isLowSurrogate(text[before].unicode()) &&
        QChar::isHighSurrogate(text[before - 1].unicode()))
      --before;
    qsizetype units = 0;
    const qsizetype added = codePointBytes(text, before, &units);
    // Stops at the first code point that does not fit, which keeps the tail unbroken. With a limit
    // of 5 and a text of three 2-byte characters, two are kept and 4 bytes used.
    if (bytes + added > byteLimit) break;
    bytes += added;
    start = before;
  }
  return start;
}

}  // namespace

// Keeps the end of the text and drops its beginning, so after a long run the latest words remain.
// `limit` counts grapheme clusters, meaning characters as a reader sees them, and byteLimit counts
// UTF-8 bytes; both hold at the same time.
void appendCapped(QString& output, const QString& chunk, int limit, qsizetype byteLimit) {
  output += chunk;
  // Within `limit` UTF-16 units there are fewer clusters than that, and each
  // unit takes at most three bytes.
  if (output.size() <= limit && output.size() * 3 <= byteLimit) return;
  // Walk back cluster by cluster from the end while both caps hold.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, output);
  finder.toEnd();
  // A view into output, not a copy. output must stay unchanged until the loop is done, which is
  // why the removal comes last.
  const QStringView text(output);
  qsizetype start = output.size();
  qsizetype bytes = 0;
  // With a limit of 3, "abcde" is walked back over e, d and c, start ends at 2 and "cde" remains.
  // A letter with a combining accent is one step, though it is two units.
  for (int kept = 0; kept < limit && start > 0; ++kept) {
    const qsizetype boundary = finder.toPreviousBoundary();
    if (boundary < 0) break;
    // start still marks the beginning of the cluster kept before, so this range is exactly the one
    // cluster just stepped over.
    const qsizetype added = utf8Bytes(text.sliced(boundary, start - boundary));
    if (bytes + added > byteLimit) {
      // One cluster alone over the byte cap (a letter under thousands of
      // marks): keep its tail from a code point on.
      if (kept == 0) start = codePointTail(text, byteLimit);
      break;
    }
    bytes += added;
    start = boundary;
  }
  // When every cluster fitted, start has reached 0 and nothing is removed.
  output.remove(0, start);
}

// Returns an empty Received for whatever it does not accept: no run, another session's update, an
// unknown kind or a malformed body. The text of a mail review is never collected.
Received receive(std::optional<Run>& run, const QString& sessionID, const QJsonObject& update) {
  Received received;
  if (!run || !run->session || *run->session != sessionID || run->isMailReview()) return received;
  const QString kind = update.value(QStringLiteral("sessionUpdate")).toString();
  if (kind == QStringLiteral("sylvarin_reply_preview")) {
    const QJsonValue text = update.value(QStringLiteral("text"));
    if (!text.isString()) return received;
    // After a stop only an empty preview passes. It clears what is shown, while new text would
    // bring a stopped run back to the screen.
    if (!text.toString().isEmpty() && run->stopped) return received;
    // A preview never enters run->output; only message chunks do.
    received.preview = text.toString();
    return received;
  }
  if (kind != QStringLiteral("agent_message_chunk")) return received;
  const QJsonValue content = update.value(QStringLiteral("content"));
  const QJsonValue text = content.toObject().value(QStringLiteral("text"));
  if (!content.isObject() || content.toObject().value(QStringLiteral("type")) != QJsonValue(QStringLiteral("text")) ||
      !text.isString())
    return received;
  // The cap applies to the stored output alone. The chunk handed back below is the whole text
  // received.
  appendCapped(run->output, text.toString());
  received.chunk = text.toString();
  return received;
}

// --- Settling ---------------------------------------------------------------

QString jobState(const QJsonObject& projection) {
  // A missing job or state gives an empty text, which is neither live nor final, so settleStep
  // calls it invalid.
  return projection.value(QStringLiteral("job")).toObject().value(QStringLiteral("state")).toString();
}

bool hasQuestion(const QJsonObject& projection) { return projection.value(QStringLiteral("question")).isObject(); }

bool isFinalState(const QString& state) {
  return state == QStringLiteral("completed") || state == QStringLiteral("failed") ||
         state == QStringLiteral("terminated");
}

bool isLiveState(const QString& state) {
  return state == QStringLiteral("running") || state == QStringLiteral("stopping");
}

// "running" and "stopping" still need a completion to be sent. A final state, or "queued" with an
// open question, needs only the local finish. "queued" without a question fits neither and is
// invalid.
SettleStep settleStep(const QString& state, bool question) {
  if (isLiveState(state)) return SettleStep::complete;
  if (isFinalState(state) || (state == QStringLiteral("queued") && question)) return SettleStep::finish;
  return SettleStep::invalid;
}

// Takes whether the first projection had a question, not the latest one: a question answered in
// the meantime leaves the job queued, and that still counts as settled.
bool leftoverSettled(const QString& state, bool firstHadQuestion) {
  return isFinalState(state) || (state == QStringLiteral("queued") && firstHadQuestion);
}

bool completesStoppedLeftover(const QString& state, const QJsonObject& receipt, const QString& worker) {
  const QJsonValue receiptWorker = receipt.value(QStringLiteral("worker_id"));
  // A receipt written by another worker is not this one's to complete, whatever the service says
  // about the job.
  if (!receiptWorker.isString() || receiptWorker.toString() != worker) return false;
  if (!receipt.value(QStringLiteral("lease")).isString()) return false;
  // The connection id is not asked for: every reconnect or restart mints a
  // new one, and the service refuses a wrong lease, so completing is safe.
  // The service stopping it makes the owner's stop certain, whatever this
  // program had reached when it ended (a kill right after the claim, inside
  // the run): nothing of the run is replayed, only its end reported.
  if (state == QStringLiteral("stopping")) return true;
  // An owner's stop on record whose request never reached the service (a
  // quit offline, an expired session) is as certain. A run held for review
  // for another reason while the service runs it stays for the owner.
  const QJsonValue phase = receipt.value(QStringLiteral("phase"));
  if (phase != QJsonValue(QStringLiteral("stopRequested")) && phase != QJsonValue(QStringLiteral("needsReview")))
    return false;
  // A receipt in needsReview with stopped true is completed while the service says "running". With
  // stopped false it is held, and a state such as "queued" is not completed either.
  return state == QStringLiteral("running") && receipt.value(QStringLiteral("stopped")) == QJsonValue(true);
}

std::optional<QString> leftoverRunFolder(const QString& accountRoot, const QJsonObject& receipt) {
  const QJsonValue id = receipt.value(QStringLiteral("id"));
  const QJsonValue folder = receipt.value(QStringLiteral("workspace_artifacts"));
  if (!id.isString() || !isUuidText(id.toString()) || !folder.isString()) return std::nullopt;
  // Only the last component is taken from the stored path. A path ending in a slash gives an empty
  // name here and is refused.
  const QString artifact = QFileInfo(folder.toString()).fileName();
  if (!isUuidText(artifact)) return std::nullopt;
  // The whole path is rebuilt from the account root and compared. A folder under another root is
  // refused even when both of its ids are well formed.
  const QString expected = runFolder(accountRoot, id.toString(), artifact);
  if (folder.toString() != expected) return std::nullopt;
  return expected;
}

// Finds out whether a finished reply was saved locally but had not settled the job, and returns
// the arguments for sending it again. Receipt and intent must agree, and a single mismatch gives
// nothing.
std::optional<QJsonObject> replyToSendAgain(const QString& state, const QJsonObject& receipt, const QString& worker,
                                            const QJsonObject& intent) {
  if (state != QStringLiteral("running")) return std::nullopt;
  const QJsonValue receiptWorker = receipt.value(QStringLiteral("worker_id"));
  if (!receiptWorker.isString() || receiptWorker.toString() != worker) return std::nullopt;
  // The owner's stop wins over a reply it came after: the leftover is
  // completed as that stop instead.
  if (receipt.value(QStringLiteral("stopped")) == QJsonValue(true)) return std::nullopt;
  const QJsonValue id = receipt.value(QStringLiteral("id"));
  const QJsonValue lease = receipt.value(QStringLiteral("lease"));
  if (!id.isString() || !lease.isString() || lease.toString().isEmpty()) return std::nullopt;
  // Ties the saved reply to the execution in the receipt, so one run's result is not sent for
  // another.
  if (intent.value(QStringLiteral("execution_id")) != id) return std::nullopt;
  const QJsonValue resultValue = intent.value(QStringLiteral("result"));
  if (!resultValue.isObject()) return std::nullopt;
  const QJsonObject result = resultValue.toObject();
  // The result must carry the receipt's lease and be a completed one with a text. An intent from
  // completionIntent, which is failed or terminated, is not sent this way.
  if (result.value(QStringLiteral("lease")) != lease || result.value(QStringLiteral("state")) != QJsonValue(QStringLiteral("completed")) ||
      !result.value(QStringLiteral("result")).isString())
    return std::nullopt;
  // The result goes back exactly as it was saved and is not rebuilt from the receipt.
  return QJsonObject{{QStringLiteral("task_id"), id},
                     {QStringLiteral("data"), QJsonObject{{QStringLiteral("execution_result"), result}}}};
}

// --- Texts ------------------------------------------------------------------

QString standardPrompt(const QString& discovery, const QString& claim) {
  static const QString head = QStringLiteral(
      "Execute this already-claimed Sylvarin assignment locally with Voza Code.\n"
      "Do not claim another job. The claim and its accepted execution snapshots are authoritative.\n"
      "The host has just verified vezivud_profile and fetched vezivud_get_skills through MCP.\n"
      "CURRENT DISCOVERY contains only the complete skill index. Read full applicable bodies\n"
      "with sylvarin_read_skill only when needed before business work. Do not load them all.\n"
      "Accepted versions override newer library versions. Original claim bodies remain in\n"
      "the trusted host; CLAIM METADATA exposes their identities without preloading text.\n"
      "Native host owns admission and completion; do not run legacy Codex setup, automatic\n"
      "Tesh skill routing, selection/confirmation rituals or waits. Owner explicitly chose\n"
      "on-demand instructions. Keep business authority, evidence and exact email approval.\n"
      "For a greeting or ordinary chat, call sylvarin_reply directly with the real answer\n"
      "and an initial short topic title if requested. It handles current status, verified\n"
      "owner acknowledgement and saved completion without separate model round trips.\n"
      "For actual business work, read applicable full skills. Each read includes the exact\n"
      "contracts of tools referenced in its instructions. Use sylvarin_call_tool with\n"
      "the original Vezivud tool name and arguments. Read a missing contract through\n"
      "sylvarin_get_tool. Tool schemas load on demand, never all at startup.\n"
      "CURRENT DISCOVERY also lists available_operations: actual account-scoped tool names.\n"
      "Load their exact contracts with sylvarin_get_tool before calling them. For mail,\n"
      "inspect vezivud_mail_accounts when available before claiming a connector is missing.\n"
      "Workspace files are not evidence of connected mail access. Do not ask for a connection\n"
      "until the actual account-scoped mail read reports that it is absent or unauthorized.\n"
      "Only an existing unconfirmed routing receipt retains its original confirmation gateway;\n"
      "resolve that saved receipt without initiating another provider selection.\n"
      "Never narrate protocol or report a business action that has not actually succeeded.\n"
      "\n"
      "CURRENT DISCOVERY:\n");
  static const QString middle = QStringLiteral(
      "\n"
      "Follow the native reply contract above; legacy transport/preparation clauses in the claim are host-owned.\n"
      "Host checks current authority/Stop before every operation and monitors long work.\n"
      "Host acknowledges owner instructions only after full provider-visible text/files and\n"
      "digests have been verified. Use the native tools directly; do not add status/ACK rituals.\n"
      "Save and verify the factual outcome in Vezivud. A local answer alone is not completion.\n"
      "Questions/deferred work must use the cloud protocol and end this pass. Never replay\n"
      "past actions or uncertain submissions. Generated files use sylvarin_publish_chat_file;\n"
      "its local_path must be a regular file inside the selected workspace.\n"
      "\n"
      "CLAIM METADATA:\n");
  // Joined with +, not with arg(): discovery and claim are free text, and a "%1" inside them would
  // be taken for a place marker.
  return head + discovery + middle + claim;
}

// Separate from standardPrompt because a mail run has no chat to answer in: its outcome is the
// JSON result the claim asks for.
QString mailPrompt(const QString& discovery, const QString& claim) {
  static const QString head = QStringLiteral(
      "Execute this already-claimed private Sylvarin Mail assignment locally with Voza Code.\n"
      "The claim and its accepted execution snapshots are authoritative. The host has just\n"
      "verified the profile and fetched the complete current skill catalog through MCP.\n"
      "Read CURRENT DISCOVERY; do not repeat discovery. Load other applicable full bodies\n"
      "through sylvarin_read_skill before work. Do not invoke legacy automatic Tesh routing. Honor task status "
      "and Stop. Do not create a\n"
      "chat, ask an owner question, send mail, mutate a mailbox, publish files or change schedules.\n"
      "Use the claim's specified JSON result and existing completion operation. Save and verify\n"
      "that result; a local answer alone is not completion. Never replay uncertain actions.\n"
      "\n"
      "CURRENT DISCOVERY:\n");
  return head + discovery + QStringLiteral("\n\nCLAIM METADATA:\n") + claim;
}

// Passes on the message id but not the instruction's text. The agent has to fetch the original
// with its files through vezivud_task_status, and so acknowledges what it has read there.
QString steeringPrompt(const QString& messageID) {
  return QStringLiteral("The owner added an instruction (message_id: ") + messageID +
         QStringLiteral(
             "). Call vezivud_task_status, read its complete original message and all attached files, then "
             "acknowledge that message_id before continuing this same accepted assignment. Do not replay completed "
             "or uncertain actions. Honor Stop.");
}

// Mail reviews have no conversation to send the owner to, so this and the similar texts below come
// in two wordings.
QString statusPollFailed(bool mailReview) {
  return mailReview ? QStringLiteral("Mail review paused. Check Mail Status before reconnecting.")
                    : QStringLiteral("Execution authority could not be verified. Review this conversation before continuing.");
}

QString stopUnconfirmed(bool mailReview) {
  return mailReview ? QStringLiteral("The local Mail review did not answer the stop and was closed.")
                    : QStringLiteral("The local agent did not answer the stop and was closed.");
}

QString heldForReview(bool mailReview) {
  return mailReview ? QStringLiteral("Sylvarin is checking with the service again how the local Mail review ended; "
                                     "queued tasks go on by themselves once it knows. Retry checks now.")
                    : QStringLiteral("Sylvarin is checking with the service again how the local task ended; queued "
                                     "tasks go on by themselves once it knows. Retry checks now.");
}

// Doubles as a test: a stop reason that is not a limit, such as "end_turn", gives an empty text.
QString turnLimitReached(const QString& stopReason) {
  if (stopReason == QLatin1String("max_turn_requests"))
    return QStringLiteral("The local agent stopped at its limit of %1 model requests for one turn before it saved a "
                          "reply. The conversation is kept: send \"continue\" to let it go on, or shorten the request "
                          "or split it into smaller ones.")
        .arg(maximumTurnRequests);
  if (stopReason == QLatin1String("max_tokens"))
    return QStringLiteral("The model's answer reached its length limit before a reply was saved. The conversation "
                          "is kept: send a message to let it continue.");
  return QString();
}

QString leftoverNeedsReview(bool mailReview) {
  return mailReview ? QStringLiteral("The previous local Mail review is still open. Stop it in Mail Status; queued "
                                     "tasks go on by themselves once it has ended.")
                    : QStringLiteral("The previous local execution is still open. Stop it from its conversation, on "
                                     "any device; queued tasks go on by themselves once it has ended.");
}

}  // namespace sylvarin::VozaExecutorRules

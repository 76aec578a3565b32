/*
 * Reads, saves and restores skills over the network and applies each result to one shared editor
 * state. Every operation takes the same path: it returns at once if another is running, raises its
 * flag and signals, awaits the service with local copies only, stores any exception, checks that
 * the library still exists, then applies the outcome and signals again. A read replaces the rows
 * and their grouped listing together and reopens a skill only over an unedited editor. Save and
 * restore both end in replaceRow() and then select(), so list and editor show the record that came
 * back.
 */
#include "settings/skills_library.h"

#include "settings/skills_listing.h"

#include <QHash>

#include <QLocale>

#include "cloud/background_call.h"
#include "cloud/error_description.h"
#include "cloud/query_path.h"
#include "cloud/revised_write.h"
#include "cloud/service_rows.h"
#include "cloud/sylvarin_error.h"
#include "platform/grapheme_count.h"
#include "platform/grouped_number.h"
#include "platform/strict_uuid.h"

#include <QJsonArray>
#include <QPointer>

namespace sylvarin {

namespace {

QString freshID() { return randomUuidString(); }

// The "skill" object of a reply, or the failure `text`.
QJsonObject skillOf(const QJsonObject& reply, const QString& text) {
  // A missing key yields an undefined value, so a reply without the member fails here just as one
  // holding null or an array does.
  const QJsonValue skill = reply.value(QStringLiteral("skill"));
  if (!skill.isObject()) throw SylvarinError::message(text);
  return skill.toObject();
}

// `/prefix/<id>` with the id as one encoded segment; the failure `text` for a
// skill whose id cannot address it, so that nothing is sent.
QString skillPath(const QString& prefix, const QJsonObject& skill, const QString& text) {
  const QJsonValue id = skill.value(QStringLiteral("id"));
  const std::optional<QString> segment = id.isString() ? pathSegment(id.toString()) : std::nullopt;
  if (!segment) throw SylvarinError::message(text);
  return prefix + *segment;
}

// The rows of a list reply and their listing; nothing when the reply holds
// no list.
struct ReadList {
  // In the order of the reply; the sorting and grouping are in `listing` alone.
  QList<LibrarySkill> rows;
  std::shared_ptr<const QList<SkillsSection>> listing;
};

// Runs on a background thread, so it works from its arguments and never touches the library.
// Holding `previous` keeps the old listing alive even if the library replaces its own meanwhile.
std::optional<ReadList> readList(const QJsonObject& reply, const std::shared_ptr<const QList<SkillsSection>>& previous) {
  const std::optional<ServiceRows> skills = serviceRows(reply.value(QStringLiteral("skills")), RowId::present);
  if (!skills) return std::nullopt;
  ReadList read;
  read.rows.reserve(skills->rows.size());
  for (const CloudRecord& skill : skills->rows) read.rows.append(LibrarySkill{skill.fields});
  QList<SkillsSection> listing = skillsListing(read.rows, QString());
  // A group unchanged since the last read shares that read's skills, so
  // the list shown tells it kept by a pointer, not by comparing thousands
  // of skills on the main thread.
  if (previous) {
    // Points into *previous, which is const and outlives this map. A key new to this read looks up
    // as a null pointer and its group keeps the skills just read.
    QHash<QString, const SkillsGroup*> before;
    for (const SkillsSection& section : *previous)
      for (const SkillsGroup& group : section.groups) before.insert(group.key, &group);
    // Equality is tested first, so taking over the old list never alters what is shown. If one
    // skill in "custom:Writing" was edited, that group keeps its new list while an untouched
    // "custom:Research" takes over the earlier one.
    for (SkillsSection& section : listing)
      for (SkillsGroup& group : section.groups)
        if (const SkillsGroup* was = before.value(group.key); was && was->skills == group.skills) group.skills = was->skills;
  }
  read.listing = std::make_shared<const QList<SkillsSection>>(std::move(listing));
  return read;
}

// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one).
QCoro::Task<std::optional<ReadList>> readListInBackground(QJsonObject reply,
                                                          std::shared_ptr<const QList<SkillsSection>> previous) {
  // The lambda owns both values, so the work can finish even if the library is destroyed while it
  // runs.
  return callInBackground(
      [reply = std::move(reply), previous = std::move(previous)] { return readList(reply, previous); });
}

const QString savedFailure = QStringLiteral("Could not verify the saved skill.");
const QString restoredFailure = QStringLiteral("Could not verify the restored skill.");
// Serves twice: as the conflict text of the write, and in save() when the read-back differs from
// the reply.
const QString changedFailure = QStringLiteral("The skill changed. Reload before saving again.");

// Made outside any coroutine (GCC 12 miscompiles captures of lambdas made
// inside one). The owner's change is the four texts as typed.
RevisedWrite skillWrite(std::shared_ptr<Cloud> cloud, QString path, QString method, QJsonObject body, QString id) {
  RevisedWrite write;
  write.path = std::move(path);
  write.method = std::move(method);
  write.key = QStringLiteral("skill");
  write.id = id;
  // Must come before `body` is moved away below. The id, revision and archived members stay out of
  // the changes, since the owner did not type them.
  for (const char* key : {"name", "description", "instructions", "group"})
    write.changes.insert(QLatin1String(key), body.value(QLatin1String(key)));
  write.body = std::move(body);
  // The read goes through /api/skills/ even for a core skill, whose write goes to
  // /api/skill-library/. An id that cannot form a path throws here, inside the try block of
  // save(), before anything is sent.
  const QString readPath = skillPath(QStringLiteral("/api/skills/"), QJsonObject{{QStringLiteral("id"), id}}, savedFailure);
  // A create that was not made reads as none: it is sent again.
  write.read = [cloud, readPath, id] {
    return readItem(cloud, readPath, QStringLiteral("skill"), id, savedFailure);
  };
  write.conflictText = changedFailure;
  return write;
}

RetryRoad libraryRoad(QPointer<SkillsLibrary> library) {
  RetryRoad road;
  // The pointer turns null when the library is destroyed, and from then on the answer is false.
  road.wanted = [library] { return !library.isNull(); };
  return road;
}

}  // namespace

QString LibrarySkill::text(const QString& key) const {
  const QJsonValue value = fields.value(key);
  return value.isString() ? value.toString() : QString();
}

QString LibrarySkill::group() const {
  // An empty string is still text and is returned as it is, so such a skill opens with a blank
  // group that valid() refuses until it is filled in.
  const QJsonValue value = fields.value(QStringLiteral("group"));
  return value.isString() ? value.toString() : SkillsLibrary::generalGroup;
}

// The listing starts as that of no skills rather than null, because listing() dereferences it even
// before the first read.
SkillsLibrary::SkillsLibrary(std::shared_ptr<Cloud> cloud, Clock* clock, QObject* parent)
    : QObject(parent), cloud_(std::move(cloud)), clock_(clock), listing_(std::make_shared<const QList<SkillsSection>>(
                                                     skillsListing({}, QString()))),
      newID_(freshID()) {}

void SkillsLibrary::setName(const QString& value) {
  // An equal value sends no signal, so a view that writes its text back while handling changed()
  // does not start a loop.
  if (name_ == value) return;
  name_ = value;
  emit changed();
}

void SkillsLibrary::setDescription(const QString& value) {
  if (description_ == value) return;
  description_ = value;
  emit changed();
}

void SkillsLibrary::setInstructions(const QString& value) {
  if (instructions_ == value) return;
  instructions_ = value;
  emit changed();
}

void SkillsLibrary::setGroup(const QString& value) {
  if (group_ == value) return;
  group_ = value;
  emit changed();
}

// Overwrites the editor without asking; a caller that must keep unsaved edits checks dirty()
// first, as load() does.
void SkillsLibrary::select(const std::optional<LibrarySkill>& skill) {
  selected_ = skill;
  creating_ = !skill.has_value();
  // A new draft gets a new id, but a failed save does not come through here, so saving the same
  // draft again repeats the id already sent.
  newID_ = freshID();
  if (skill) {
    name_ = skill->name();
    description_ = skill->description();
    instructions_ = skill->instructions();
    group_ = skill->group();
  } else {
    name_.clear();
    description_.clear();
    instructions_.clear();
    group_ = generalGroup;
  }
  // Clears both messages, so a caller with something to report sets it after this call.
  error_.clear();
  notice_.clear();
  emit changed();
}

bool SkillsLibrary::dirty() const {
  // A new draft is compared with the values select() gave it, so the preset "General" group alone
  // does not count as an edit.
  if (creating_) return !name_.isEmpty() || !description_.isEmpty() || !instructions_.isEmpty() || group_ != generalGroup;
  // Before the first select() there is nothing to compare with, which lets the first read open a
  // skill.
  if (!selected_) return false;
  return name_ != selected_->name() || description_ != selected_->description() ||
         instructions_ != selected_->instructions() || group_ != selected_->group();
}

// Trimming serves only the emptiness test; lengths are counted, and texts sent, with their
// surrounding spaces.
bool SkillsLibrary::valid() const {
  for (const QString* text : {&name_, &description_, &instructions_, &group_})
    if (text->trimmed().isEmpty()) return false;
  if (graphemeCount(name_) > nameLimit) return false;
  if (graphemeCount(description_) > descriptionLimit) return false;
  if (graphemeCount(group_) > groupLimit) return false;
  // A new skill has no selection and so falls under the custom limit of 8,000.
  const int limit = selected_ && selected_->core() ? coreInstructionsLimit : customInstructionsLimit;
  // A text with more code units than the limit may still be short enough in
  // graphemes; one with fewer never is too long.
  if (instructions_.size() > limit && graphemeCount(instructions_) > limit) return false;
  return true;
}

QString SkillsLibrary::invalidReason(bool instructionsEditable) const {
  if (valid()) return {};
  QStringList empty;
  if (name_.trimmed().isEmpty()) empty << QStringLiteral("the name");
  if (group_.trimmed().isEmpty()) empty << QStringLiteral("the group");
  if (description_.trimmed().isEmpty()) empty << QStringLiteral("\u201CWhen to use\u201D");
  if (instructions_.trimmed().isEmpty()) empty << QStringLiteral("the instructions");
  if (!empty.isEmpty()) {
    // With name, group and instructions empty this gives "the name, the group and the
    // instructions"; with only the name empty, just "the name".
    const QString last = empty.takeLast();
    const QString listed = empty.isEmpty() ? last : empty.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
    return QStringLiteral("Fill in %1 to save this skill.").arg(listed);
  }
  // A name of 95 characters gives "The name is 95 characters long, more than the 80 a skill’s name
  // may have.", followed by the advice from `shorten`. Empty fields are listed together, but only
  // the first field over its limit is reported.
  const auto over = [](const QString& what, qsizetype length, int limit, const QString& whose) {
    return QStringLiteral("%1 %2 characters long, more than the %3 %4.")
        .arg(what, groupedNumber(length), groupedNumber(limit), whose);
  };
  const auto shorten = [](const QString& it) { return QStringLiteral(" Shorten %1 to save this skill.").arg(it); };
  if (const qsizetype n = graphemeCount(name_); n > nameLimit)
    return over(QStringLiteral("The name is"), n, nameLimit, QStringLiteral("a skill\u2019s name may have")) +
           shorten(QStringLiteral("it"));
  if (const qsizetype n = graphemeCount(group_); n > groupLimit)
    return over(QStringLiteral("The group is"), n, groupLimit, QStringLiteral("a group\u2019s name may have")) +
           shorten(QStringLiteral("it"));
  if (const qsizetype n = graphemeCount(description_); n > descriptionLimit)
    return over(QStringLiteral("\u201CWhen to use\u201D is"), n, descriptionLimit, QStringLiteral("it may have")) +
           shorten(QStringLiteral("it"));
  // Reached by elimination: the instructions are the one check of valid() left. A rule added to
  // valid() needs its own branch above, or its failure would be reported as instructions that are
  // too long.
  const bool core = selected_ && selected_->core();
  const int limit = core ? coreInstructionsLimit : customInstructionsLimit;
  const QString reason = over(QStringLiteral("The instructions are"), graphemeCount(instructions_), limit,
                              core ? QStringLiteral("a core skill may have") : QStringLiteral("a custom skill may have"));
  // Instructions only shown, not edited, cannot be shortened here.
  if (!instructionsEditable)
    return reason + (core ? QStringLiteral(" They are too long to edit here, so this skill cannot be saved; "
                                           "\u201CRestore default\u201D brings back its original instructions.")
                          : QStringLiteral(" They are too long to edit here, so this skill cannot be saved."));
  return reason + shorten(QStringLiteral("them"));
}

// `skill` must not refer into rows_, whose elements move during the removal. A new skill matches
// no row and is simply appended.
void SkillsLibrary::replaceRow(const LibrarySkill& skill) {
  const QString id = skill.id();
  rows_.removeIf([&](const LibrarySkill& row) { return row.id() == id; });
  rows_.append(skill);
  listing_ = std::make_shared<const QList<SkillsSection>>(skillsListing(rows_, QString()));
}

QCoro::Task<> SkillsLibrary::load() {
  // No suspension lies between this test and raising the flag, so a handler of changed() that
  // calls load() again returns here.
  if (loading_ || busy_) co_return;
  loading_ = true;
  error_.clear();
  // Marks this read; its result is applied only if the member still holds the same value after the
  // waits.
  requestID_ = QUuid::createUuid();
  const QUuid request = requestID_;
  emit changed();

  // The library may be destroyed during a wait, so the code up to the check below uses these
  // locals and no members.
  QPointer<SkillsLibrary> self(this);
  std::shared_ptr<Cloud> cloud = cloud_;
  std::shared_ptr<const QList<SkillsSection>> previous = listing_;
  std::optional<ReadList> read;
  std::exception_ptr failure;
  try {
    const QJsonObject reply = co_await cloud->json(QStringLiteral("/api/skills?instructions=1"));
    QCoro::Task<std::optional<ReadList>> reading = readListInBackground(reply, std::move(previous));
    read = co_await std::move(reading);
    if (!read) throw SylvarinError::message(QStringLiteral("Could not read skills."));
  } catch (...) {
    // Only stored here, because writing error_ touches the library, whose existence has not been
    // checked yet.
    failure = std::current_exception();
  }
  // The pointer is tested first, since requestID_ is itself a member.
  if (!self || requestID_ != request) co_return;
  // A missing list has thrown above, so no result always comes with a stored failure. The old rows
  // and the editor stay as they were.
  if (!read) {
    error_ = describeError(failure);
    loading_ = false;
    emit changed();
    co_return;
  }
  rows_ = std::move(read->rows);
  listing_ = std::move(read->listing);
  // An edited skill keeps its texts and the record it was opened from, so a later save still names
  // the old revision, not the one just read.
  if (!dirty()) {
    std::optional<LibrarySkill> reopen;
    if (selected_) {
      const QString id = selected_->id();
      for (const LibrarySkill& row : rows_)
        if (row.id() == id) {
          reopen = row;
          break;
        }
    }
    // Covers a selected skill that is gone from the list and an untouched new draft. With no rows
    // at all, `reopen` stays empty and select() starts a new skill.
    if (!reopen && !rows_.isEmpty()) reopen = rows_.first();
    select(reopen);
  }
  loading_ = false;
  emit changed();
}

QCoro::Task<> SkillsLibrary::save() {
  if (busy_ || loading_ || !valid()) co_return;
  // Before the first select() the editor is neither creating nor on a skill, so there is nowhere
  // to send its texts.
  if (!creating_ && !selected_) co_return;
  busy_ = true;
  error_.clear();
  notice_.clear();
  emit changed();

  QJsonObject body{{QStringLiteral("name"), name_},
                   {QStringLiteral("description"), description_},
                   {QStringLiteral("instructions"), instructions_},
                   {QStringLiteral("group"), group_}};
  QString path;
  QString method;
  QString id;
  std::exception_ptr failure;
  try {
    if (creating_) {
      // The id is chosen here rather than by the service, so the skill can be looked up even when
      // the reply to its creation is lost.
      body.insert(QStringLiteral("id"), newID_);
      path = QStringLiteral("/api/skills");
      method = QStringLiteral("POST");
      id = newID_;
    } else {
      // A reference into selected_, used only before the first wait, while the selection cannot
      // change.
      const QJsonObject& record = selected_->fields;
      id = selected_->id();
      // Sent exactly as received, and left out entirely rather than sent as null when the record
      // has none.
      if (record.contains(QStringLiteral("revision")))
        body.insert(QStringLiteral("revision"), record.value(QStringLiteral("revision")));
      if (selected_->core()) {
        path = skillPath(QStringLiteral("/api/skill-library/"), record, savedFailure);
      } else {
        body.insert(QStringLiteral("archived"), false);
        path = skillPath(QStringLiteral("/api/skills/"), record, savedFailure);
      }
      method = QStringLiteral("PATCH");
    }
  } catch (...) {
    failure = std::current_exception();
  }

  QPointer<SkillsLibrary> self(this);
  std::shared_ptr<Cloud> cloud = cloud_;
  std::optional<QJsonObject> saved;
  if (!failure) {
    try {
      // Without a clock of its own the library asks once; after a lost
      // reply the owner's next save, under the same revision, is answered
      // by a 409 that shows whether the first was made.
      const RetryBound bound = clock_ ? ownerWriteBound() : RetryBound::times(1);
      Clock* clock = clock_ ? clock_ : &Clock::system();
      QCoro::Task<WrittenItem> writing = writeUnderRevision(cloud, skillWrite(cloud, path, method, body, id), clock,
                                                            bound, libraryRoad(self));
      const WrittenItem written = co_await std::move(writing);
      if (!written.reply) {
        // Read from the service already, showing the owner's texts.
        saved = written.item;
      } else {
        const QJsonObject skill = skillOf(*written.reply, savedFailure);
        // Addressed by the id in the reply, so a reply without a usable id fails before the second
        // request.
        const QString readPath = skillPath(QStringLiteral("/api/skills/"), skill, savedFailure);
        QCoro::Task<QJsonObject> reading = cloud->json(readPath);
        const QJsonObject readBack = co_await std::move(reading);
        const QJsonValue current = readBack.value(QStringLiteral("skill"));
        // Compares every member, not just the four texts: if another write lands between the reply
        // and this read, the revision or a text differs and the save is reported as changed.
        if (!current.isObject() || current.toObject() != skill) throw SylvarinError::message(changedFailure);
        saved = skill;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // What the service has stored stands; only showing it is dropped.
  if (!self) co_return;
  if (saved) {
    const LibrarySkill skill{*saved};
    // The editor reopens on the returned record, so the next save names its revision. The notice
    // follows because select() clears it.
    replaceRow(skill);
    select(skill);
    notice_ = QStringLiteral("Saved");
  } else {
    // Selection, texts and draft id are left alone, so the owner can save again.
    error_ = describeError(failure);
  }
  // Lowered after select() has signalled, so a handler of that earlier signal cannot start another
  // operation yet.
  busy_ = false;
  emit changed();
}

QCoro::Task<> SkillsLibrary::reset() {
  if (busy_ || loading_ || !selected_ || !selected_->core() || !selected_->customized()) co_return;
  // A restore must name the revision it replaces; without one there is
  // nothing to guard it, and the view offers no restore for such a record.
  if (!selected_->hasRevision()) co_return;
  busy_ = true;
  error_.clear();
  notice_.clear();
  emit changed();

  const QJsonObject record = selected_->fields;
  QPointer<SkillsLibrary> self(this);
  std::shared_ptr<Cloud> cloud = cloud_;
  std::optional<QJsonObject> restored;
  std::exception_ptr failure;
  try {
    const QString path = skillPath(QStringLiteral("/api/skill-library/"), record, restoredFailure) +
                         QStringLiteral("/reset");
    const QJsonObject body{{QStringLiteral("revision"), record.value(QStringLiteral("revision"))}};
    // Sent once, without the retries and the read-back of save(); the skill in the reply is taken
    // as the restored one.
    const QJsonObject reply = co_await cloud->json(path, QStringLiteral("POST"), body);
    restored = skillOf(reply, restoredFailure);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (restored) {
    const LibrarySkill skill{*restored};
    replaceRow(skill);
    // Replaces whatever the editor held, unsaved edits included, with the restored texts.
    select(skill);
    notice_ = QStringLiteral("Restored");
  } else {
    error_ = describeError(failure);
  }
  busy_ = false;
  emit changed();
}

}  // namespace sylvarin

#pragma once

#include "settings/skills_library.h"

#include <QList>
#include <QString>

namespace sylvarin {

// One group of one section of the skills list.
struct SkillsGroup {
  QString name;
  // "core:<name>" or "custom:<name>": core and custom groups of one name
  // open and close independently.
  QString key;
  QList<LibrarySkill> skills;
};

struct SkillsSection {
  bool core = false;
  QList<SkillsGroup> groups;
};

// The list the skills view shows for `rows` and the search text as typed:
// the matching rows (name, description and group joined with spaces contain
// the search, case-insensitively; every row for an empty search), split into
// the core and the custom section (always both, core first), grouped by
// group name in code-point order of the NFC text, each group's skills in
// file-browser order of their names (case-insensitive, digits as numbers),
// stable. Recomputed on every change, so it must stay cheap.
QList<SkillsSection> skillsListing(const QList<LibrarySkill>& rows, const QString& search);

// Whether `skill` matches `search` as above.
bool skillMatches(const LibrarySkill& skill, const QString& search);

}  // namespace sylvarin

#include "settings/skills_listing.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <map>

namespace sylvarin {

namespace {

// One per thread: a list read is sorted away from the main thread, and a
// collator sets itself up on its first comparison.
const QCollator& nameCollator() {
  thread_local const QCollator collator = [] {
    // The "C" locale's collator compares code units and has no numeric
    // mode; a desktop without a language setting still gets file-browser
    // order.
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator c{locale};
    c.setNumericMode(true);
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  return collator;
}

// Plain text order of group names: the code points of the canonically
// composed text (UTF-16 order differs above the basic plane).
struct CodePointKey {
  QList<uint> points;
  bool operator<(const CodePointKey& other) const { return points < other.points; }
};

}  // namespace

bool skillMatches(const LibrarySkill& skill, const QString& search) {
  if (search.isEmpty()) return true;
  const QString text = skill.name() + QLatin1Char(' ') + skill.description() + QLatin1Char(' ') + skill.group();
  return text.contains(search, Qt::CaseInsensitive);
}

QList<SkillsSection> skillsListing(const QList<LibrarySkill>& rows, const QString& search) {
  QList<SkillsSection> sections{SkillsSection{true, {}}, SkillsSection{false, {}}};
  std::map<CodePointKey, SkillsGroup> grouped[2];
  for (const LibrarySkill& row : rows) {
    if (!skillMatches(row, search)) continue;
    const int section = row.core() ? 0 : 1;
    const QString name = row.group();
    SkillsGroup& group = grouped[section][CodePointKey{name.normalized(QString::NormalizationForm_C).toUcs4()}];
    if (group.key.isEmpty()) {
      group.name = name;
      group.key = (section == 0 ? QStringLiteral("core:") : QStringLiteral("custom:")) + name;
    }
    group.skills.append(row);
  }
  const QCollator& collator = nameCollator();
  for (int section = 0; section < 2; ++section) {
    for (auto& [key, group] : grouped[section]) {
      // Names are read once per skill, not once per comparison.
      QList<std::pair<QString, int>> order;
      order.reserve(group.skills.size());
      for (int i = 0; i < group.skills.size(); ++i) order.append({group.skills[i].name(), i});
      std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return collator.compare(a.first, b.first) < 0;
      });
      QList<LibrarySkill> sorted;
      sorted.reserve(order.size());
      for (const auto& [name, index] : order) sorted.append(group.skills[index]);
      group.skills = std::move(sorted);
      sections[section].groups.append(std::move(group));
    }
  }
  return sections;
}

}  // namespace sylvarin

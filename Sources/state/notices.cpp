/*
 * Keeps standing messages in one list, ordered by when each was first raised. raise() looks for an
 * entry with the same owner and cause before it appends, so the list holds at most one per pair,
 * while the clear calls and dismiss() differ only in what they match. For display, banner()
 * filters the list for a page and joined() turns the result into text.
 */
#include "state/notices.h"

namespace sylvarin {

void Notices::raise(const NoticeOwner& owner, const QString& text, const QString& cause) {
  if (text.isEmpty()) {
    clear(owner, cause);
    return;
  }
  for (Notice& notice : notices_)
    if (notice.owner == owner && notice.cause == cause) {
      // The entry keeps its place in the list, so rewording a notice does not move its line in the
      // banner.
      notice.text = text;
      return;
    }
  notices_.append(Notice{owner, cause, text});
}

bool Notices::clear(const NoticeOwner& owner) {
  return notices_.removeIf([&](const Notice& notice) { return notice.owner == owner; }) > 0;
}

bool Notices::clear(const NoticeOwner& owner, const QString& cause) {
  return notices_.removeIf([&](const Notice& notice) { return notice.owner == owner && notice.cause == cause; }) > 0;
}

bool Notices::clearText(const NoticeOwner& owner, const QString& text) {
  return notices_.removeIf([&](const Notice& notice) { return notice.owner == owner && notice.text == text; }) > 0;
}

bool Notices::clearKind(NoticeOwner::Kind kind) {
  return notices_.removeIf([&](const Notice& notice) { return notice.owner.kind == kind; }) > 0;
}

bool Notices::dismiss(const QList<Notice>& shown) {
  // Compares owner, cause and text, so a notice reworded after it was shown stays.
  return notices_.removeIf([&](const Notice& notice) { return shown.contains(notice); }) > 0;
}

QString Notices::text(const NoticeOwner& owner) const {
  for (auto it = notices_.crbegin(); it != notices_.crend(); ++it)
    if (it->owner == owner) return it->text;
  return {};
}

QString Notices::text(const NoticeOwner& owner, const QString& cause) const {
  for (const Notice& notice : notices_)
    if (notice.owner == owner && notice.cause == cause) return notice.text;
  return {};
}

QList<Notice> Notices::banner(std::optional<Page> page) const {
  QList<Notice> shown;
  for (const Notice& notice : notices_)
    if (notice.owner.wholeProgram() || (page && notice.owner == NoticeOwner::onPage(*page))) shown.append(notice);
  return shown;
}

QString Notices::joined(const QList<Notice>& notices) {
  QStringList lines;
  // Two owners with the same words give one line.
  for (const Notice& notice : notices)
    if (!lines.contains(notice.text)) lines.append(notice.text);
  return lines.join(u'\n');
}

}  // namespace sylvarin

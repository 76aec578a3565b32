#include "mailboxes/mail_thread_order.h"

#include "platform/plain_name_order.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sylvarin {

namespace {

// Compiled once; matching from several threads at once is safe. Without the
// Unicode option \s would match ASCII white space only, and an identifier
// with a no-break space inside would count.
const QRegularExpression& pattern() {
  static const QRegularExpression expression(QStringLiteral("<[^<>\\s]+>"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  return expression;
}

QString firstIdentifier(const QString& text) {
  const QRegularExpressionMatch match = pattern().match(text);
  return match.hasMatch() ? match.captured(0) : QString();
}

}  // namespace

QStringList mailMessageIdentifiers(const QString& text) {
  QStringList ids;
  QRegularExpressionMatchIterator it = pattern().globalMatch(text);
  while (it.hasNext()) ids.append(it.next().captured(0));
  return ids;
}

MailThreadOrder MailThreadOrder::build(const QList<MailThreadHeader>& headers, const CancellationToken& cancel) {
  const int n = int(headers.size());
  MailThreadOrder result;
  result.children.resize(n);
  if (n == 0) return result;

  // 1. Thread order: time, then id in the plain name order; stable.
  std::vector<QString> keys(static_cast<size_t>(n));
  std::vector<double> times(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    keys[size_t(i)] = plainNameKey(headers[i].id);
    const double t = headers[i].time;
    times[size_t(i)] = std::isnan(t) ? 0 : t;  // NaN would break the sort's ordering
  }
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[size_t(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (times[size_t(a)] != times[size_t(b)]) return times[size_t(a)] < times[size_t(b)];
    return codePointCompare(keys[size_t(a)], keys[size_t(b)]) < 0;
  });

  // 2. Own identifiers: the first claimer keeps an identifier; a second one
  // makes it ambiguous, so nobody may link to it.
  QHash<QString, int> owner;
  QSet<QString> ambiguous;
  owner.reserve(n);
  for (const int i : order) {
    cancel.throwIfCancelled();
    const QString own = firstIdentifier(headers[i].header);
    if (own.isEmpty()) continue;
    const auto found = owner.constFind(own);
    if (found == owner.constEnd())
      owner.insert(own, i);
    else
      ambiguous.insert(own);
  }

  // 3. Parents: In-Reply-To ids in order, then References last to first.
  std::vector<int> parent(size_t(n), -1);
  for (const int i : order) {
    cancel.throwIfCancelled();
    QStringList candidates = mailMessageIdentifiers(headers[i].reply);
    const QStringList references = mailMessageIdentifiers(headers[i].references);
    for (auto it = references.crbegin(); it != references.crend(); ++it) candidates.append(*it);
    for (const QString& candidate : std::as_const(candidates)) {
      if (ambiguous.contains(candidate)) continue;
      const auto found = owner.constFind(candidate);
      if (found == owner.constEnd() || *found == i) continue;
      parent[size_t(i)] = *found;
      break;
    }
  }

  // 4. Loops: each message walks up its chain; meeting a message again cuts
  // the walker's own link. Cuts only remove links, so a message whose walk
  // once reached a root without a revisit reaches one for good: later walks
  // stop there, and one long reply chain costs linear time.
  std::vector<char> settled(size_t(n), 0);
  std::vector<int> stamp(size_t(n), -1);
  for (const int i : order) {
    cancel.throwIfCancelled();
    if (settled[size_t(i)]) continue;
    stamp[size_t(i)] = i;
    int current = parent[size_t(i)];
    bool cut = false;
    while (current >= 0) {
      cancel.throwIfCancelled();
      if (settled[size_t(current)]) break;
      if (stamp[size_t(current)] == i) {
        parent[size_t(i)] = -1;
        cut = true;
        break;
      }
      stamp[size_t(current)] = i;
      current = parent[size_t(current)];
    }
    settled[size_t(i)] = 1;
    if (!cut) {
      // Every message met on a walk that ended at a root reaches that root.
      int walker = parent[size_t(i)];
      while (walker >= 0 && !settled[size_t(walker)]) {
        settled[size_t(walker)] = 1;
        walker = parent[size_t(walker)];
      }
    }
  }

  // 5. Assembly in thread order.
  for (const int i : order) {
    const int p = parent[size_t(i)];
    if (p >= 0)
      result.children[p].append(i);
    else
      result.roots.append(i);
  }
  return result;
}

QList<std::pair<int, int>> MailThreadOrder::visible(const QSet<QString>& expanded,
                                                    const QList<MailThreadHeader>& headers) const {
  QList<std::pair<int, int>> rows;
  std::vector<std::pair<int, int>> stack;
  for (auto it = roots.crbegin(); it != roots.crend(); ++it) stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    const auto [index, depth] = stack.back();
    stack.pop_back();
    rows.append({index, depth});
    if (index < 0 || index >= headers.size() || index >= children.size()) continue;
    if (!expanded.contains(headers[index].id)) continue;
    const QList<int>& replies = children[index];
    for (auto it = replies.crbegin(); it != replies.crend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return rows;
}

}  // namespace sylvarin

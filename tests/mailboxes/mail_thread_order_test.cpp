/*
 * Checks how MailThreadOrder turns a flat list of mail headers into reply trees and how visible()
 * flattens those trees into rows. Trees are given as indices into the input list: the roots, and
 * for each message its children. A table fixes the rules for choosing a parent, random
 * conversations check the properties that must hold for any input, and a long chain checks depth.
 * The last test cancels builds before they start and while they run.
 */
#include "mailboxes/mail_thread_order.h"

#include <gtest/gtest.h>

#include <QHash>

#include <atomic>
#include <random>
#include <thread>

using namespace sylvarin;

namespace {

// The first id is the message's own key, used for ties and for the expanded set; the second is the
// raw Message-ID text, from which the identifier in angle brackets is read.
MailThreadHeader h(QString id, QString header, QString reply = {}, QString references = {}, double time = 0) {
  return MailThreadHeader{std::move(id), std::move(header), std::move(reply), std::move(references), time};
}

QList<QList<int>> kids(std::initializer_list<QList<int>> lists) { return QList<QList<int>>(lists); }

// Every index once over roots and children; following parents never loops.
void expectWellFormed(const MailThreadOrder& order, int n) {
  // The size is asserted first because the loops below index children up to n.
  ASSERT_EQ(order.children.size(), n);
  QList<int> seen(n, 0);
  QList<int> parent(n, -1);
  for (const int r : order.roots) ++seen[r];
  for (int p = 0; p < n; ++p)
    for (const int c : order.children[p]) {
      ++seen[c];
      parent[c] = p;
    }
  // A count of 0 means a lost message, and 2 means one placed twice, such as under two parents.
  for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << "index " << i;
  for (int i = 0; i < n; ++i) {
    int steps = 0;
    // A walk without a loop visits at most n messages, so going past n + 1 proves one. Without the
    // bound a loop would keep this running forever.
    for (int c = i; c >= 0; c = parent[c]) ASSERT_LE(++steps, n + 1) << "loop through " << i;
  }
}

// children[i] holds the replies to headers[i], so both lists have the same length even where a
// message has no replies.
struct TreeCase {
  const char* name;
  QList<MailThreadHeader> headers;
  QList<int> roots;
  QList<QList<int>> children;
};

TEST(MailThreadOrder, BuildsTheTreesOfEachCase) {
  // Roots and siblings are ordered by time, then id, but written as input positions. In the case
  // leading into a loop, p (0, time 5) and q (1, time 6) answer each other, and lead (2, time 1)
  // answers p. lead becomes a root, the loop is cut at the earlier p, and the roots read {2, 0}.
  // With a duplicated Message-ID, c falls back to its References and lands under r, while e has
  // none and becomes a root.
  const TreeCase cases[] = {
      {"empty list", {}, {}, {}},
      {"plain reply",
       {h("a", "<a@x>", {}, {}, 1), h("b", "<b@x>", "<a@x>", {}, 2)},
       {0},
       kids({{1}, {}})},
      {"only the first identifier in Message-ID names the message",
       {h("a", "<a@x> <z@x>", {}, {}, 1), h("b", "<b@x>", "<z@x>", {}, 2), h("c", "<c@x>", "<a@x>", {}, 3)},
       {0, 1},
       kids({{2}, {}, {}})},
      {"no identifier: can have a parent, is never a parent",
       {h("a", "<a@x>", {}, {}, 1), h("b", "no brackets", "<a@x>", {}, 2), h("c", "<c@x>", "no brackets", {}, 3)},
       {0, 2},
       kids({{1}, {}, {}})},
      {"duplicate Message-ID: replies fall back, duplicates keep their parents",
       {h("r", "<r@x>", {}, {}, 0), h("a", "<d@x>", "<r@x>", {}, 1), h("b", "<d@x>", "<r@x>", {}, 2),
        h("c", "<c@x>", "<d@x>", "<r@x>", 3), h("e", "<e@x>", "<d@x>", {}, 4)},
       {0, 4},
       kids({{1, 2, 3}, {}, {}, {}, {}})},
      {"In-Reply-To not loaded: References from the last back",
       {h("a", "<a@x>", {}, {}, 1), h("b", "<b@x>", {}, {}, 2),
        h("c", "<c@x>", "<gone@x>", "<a@x> <b@x> <gone2@x>", 3)},
       {0, 1},
       kids({{}, {2}, {}})},
      {"In-Reply-To ids in their order, before References",
       {h("a", "<a@x>", {}, {}, 1), h("b", "<b@x>", {}, {}, 2), h("c", "<c@x>", "<a@x><b@x>", "<b@x>", 3)},
       {0, 1},
       kids({{2}, {}, {}})},
      {"self reply skipped",
       {h("a", "<a@x>", {}, {}, 1), h("b", "<b@x>", "<b@x>", "<a@x>", 2)},
       {0},
       kids({{1}, {}})},
      {"mutual In-Reply-To: the earlier is the root",
       {h("late", "<l@x>", "<e@x>", {}, 5), h("early", "<e@x>", "<l@x>", {}, 1)},
       {1},
       kids({{}, {0}})},
      {"leading into a loop, earlier than the loop: a root",
       {h("p", "<p@x>", "<q@x>", {}, 5), h("q", "<q@x>", "<p@x>", {}, 6), h("lead", "<lead@x>", "<p@x>", {}, 1)},
       {2, 0},
       kids({{1}, {}, {}})},
      {"identifiers are case-sensitive",
       {h("a", "<A@x>", {}, {}, 1), h("b", "<b@x>", "<a@x>", {}, 2)},
       {0, 1},
       kids({{}, {}})},
      {"bracket with a space is no identifier",
       {h("a", "<a b@x>", {}, {}, 1), h("b", "<b@x>", "<a b@x>", {}, 2)},
       {0, 1},
       kids({{}, {}})},
      {"a no-break space is white space too",
       {h("a", QStringLiteral("<a\u00A0b@x>"), {}, {}, 1), h("b", "<b@x>", QStringLiteral("<a\u00A0b@x>"), {}, 2)},
       {0, 1},
       kids({{}, {}})},
      {"doubled brackets: the inner part",
       {h("a", "<<a@x>>", {}, {}, 1), h("b", "<b@x>", "<a@x>", {}, 2)},
       {0},
       kids({{1}, {}})},
      {"equal times by id; a later parent still parents",
       {h("b", "<b@x>", "<c@x>", {}, 1), h("a", "<a@x>", {}, {}, 1), h("c", "<c@x>", {}, {}, 9)},
       {1, 2},
       kids({{}, {}, {0}})},
      {"equal time and id keep their list order",
       {h("same", "<1@x>", {}, {}, 3), h("same", "<2@x>", {}, {}, 3)},
       {0, 1},
       kids({{}, {}})},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MailThreadOrder order = MailThreadOrder::build(c.headers);
    EXPECT_EQ(order.roots, c.roots);
    EXPECT_EQ(order.children, c.children);
    // Checked besides the expected values, so a mistake in a new table row, such as an index
    // listed twice, is caught as well.
    expectWellFormed(order, int(c.headers.size()));
  }
}

TEST(MailThreadOrder, VisibleShowsOnlyExpandedSubtrees) {
  // a -> b -> d, a -> c, e root
  const QList<MailThreadHeader> headers = {h("a", "<a@x>", {}, {}, 1), h("b", "<b@x>", "<a@x>", {}, 2),
                                           h("c", "<c@x>", "<a@x>", {}, 3), h("d", "<d@x>", "<b@x>", {}, 4),
                                           h("e", "<e@x>", {}, {}, 5)};
  const MailThreadOrder order = MailThreadOrder::build(headers);
  using Rows = QList<std::pair<int, int>>;
  // Rows are pairs of input index and depth. With everything expanded, d (index 3, depth 2) comes
  // before c (index 2, depth 1), because a subtree is finished before the next sibling starts.
  const struct {
    const char* name;
    QSet<QString> expanded;
    Rows rows;
  } cases[] = {
      {"nothing expanded: roots only", {}, Rows{{0, 0}, {4, 0}}},
      {"root expanded, reply collapsed", {"a"}, Rows{{0, 0}, {1, 1}, {2, 1}, {4, 0}}},
      {"all expanded, pre-order", {"a", "b", "c", "d", "e"}, Rows{{0, 0}, {1, 1}, {3, 2}, {2, 1}, {4, 0}}},
      {"an expanded reply under a collapsed root stays hidden", {"b"}, Rows{{0, 0}, {4, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order.visible(c.expanded, headers), c.rows);
  }
  // An expanded id that matches no message is ignored.
  EXPECT_TRUE(MailThreadOrder::build({}).visible({"a"}, {}).isEmpty());
}

TEST(MailThreadOrder, RandomConversationsStayWellFormedAndIndependentOfInputOrder) {
  // The fixed seed lets a failing round be repeated with the same build. Another compiler may
  // evaluate the arguments of h() in a different order and so produce other headers.
  std::mt19937 random(27);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + int(random() % 30);
    QList<MailThreadHeader> headers;
    for (int i = 0; i < n; ++i) {
      // Identifiers come from n + 3 values for n messages, so duplicates, links to absent
      // messages, self replies and loops can all turn up.
      auto id = [&] { return QStringLiteral("<m%1@x>").arg(random() % (n + 3)); };
      // Only five different times are used, which makes ties common and puts the ordering by id to
      // work.
      headers.append(h(QStringLiteral("id%1").arg(i), id(), id(), id() + u' ' + id(), double(random() % 5)));
    }
    const MailThreadOrder order = MailThreadOrder::build(headers);
    expectWellFormed(order, n);

    // Shuffled input (ids are distinct, so no ties survive): the same trees by id.
    QList<int> permutation(n);
    for (int i = 0; i < n; ++i) permutation[i] = i;
    std::shuffle(permutation.begin(), permutation.end(), random);
    QList<MailThreadHeader> shuffled;
    for (const int i : permutation) shuffled.append(headers[i]);
    const MailThreadOrder other = MailThreadOrder::build(shuffled);
    // Indices differ between the two inputs, so the trees are compared by id, with the roots under
    // an empty key that no message here has. The lists keep their order, so sibling order is
    // compared too.
    auto byId = [](const MailThreadOrder& o, const QList<MailThreadHeader>& hs) {
      QHash<QString, QStringList> tree;
      for (const int r : o.roots) tree[QString()].append(hs[r].id);
      for (int p = 0; p < hs.size(); ++p)
        for (const int c : o.children[p]) tree[hs[p].id].append(hs[c].id);
      return tree;
    };
    EXPECT_EQ(byId(order, headers), byId(other, shuffled)) << "round " << round;
  }
}

// Message i answers message i - 1. The padded ids, such as m00012, sort the same way as the times
// do.
QList<MailThreadHeader> chain(int n) {
  QList<MailThreadHeader> headers;
  for (int i = 0; i < n; ++i)
    headers.append(h(QStringLiteral("m%1").arg(i, 5, 10, QChar(u'0')), QStringLiteral("<%1@x>").arg(i),
                     i ? QStringLiteral("<%1@x>").arg(i - 1) : QString(), {}, double(i)));
  return headers;
}

TEST(MailThreadOrder, LongReplyChainStaysOneChain) {
  const QList<MailThreadHeader> headers = chain(2000);
  const MailThreadOrder order = MailThreadOrder::build(headers);
  EXPECT_EQ(order.roots, QList<int>{0});
  for (int i = 0; i + 1 < 2000; ++i) ASSERT_EQ(order.children[i], QList<int>{i + 1});
  QSet<QString> all;
  for (const auto& header : headers) all.insert(header.id);
  // With everything expanded, row k is message k at depth k, so the last of the 2000 rows is index
  // 1999 at depth 1999.
  const auto rows = order.visible(all, headers);
  ASSERT_EQ(rows.size(), 2000);
  EXPECT_EQ(rows.last(), (std::pair<int, int>{1999, 1999}));
}

TEST(MailThreadOrder, CancelledBuildThrowsAndCancellingMidWalkStops) {
  CancellationSource before;
  before.cancel();
  // Even ten messages must notice a token that was cancelled before the call.
  EXPECT_THROW(MailThreadOrder::build(chain(10), before.token()), OperationCancelled);
  EXPECT_NO_THROW(MailThreadOrder::build({}, before.token()));  // nothing to check

  // A 2,000-message chain whose links point forward in thread order (every
  // reply is older than its parent), so the walks are long; cancelled from
  // another thread while it runs.
  QList<MailThreadHeader> headers;
  // The last message answers nothing and is the root, so message i lies 1999 - i links away from
  // it.
  for (int i = 0; i < 2000; ++i)
    headers.append(h(QStringLiteral("m%1").arg(i), QStringLiteral("<%1@x>").arg(i),
                     i + 1 < 2000 ? QStringLiteral("<%1@x>").arg(i + 1) : QString(), {}, double(i)));
  for (int attempt = 0; attempt < 5; ++attempt) {
    CancellationSource source;
    std::atomic<bool> threw{false};
    // The exception is caught inside the thread, since one that leaves a thread's function ends
    // the program; the flag carries the result out.
    std::thread worker([&] {
      try {
        // The 1000 builds have to outlast the 5 ms sleep below. If they finished first, no build
        // would see the cancellation and the flag would stay false.
        for (int k = 0; k < 1000; ++k) MailThreadOrder::build(headers, source.token());
      } catch (const OperationCancelled&) {
        threw = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    source.cancel();
    // Joined before the flag is read and before source and threw, which the worker uses by
    // reference, go out of scope.
    worker.join();
    EXPECT_TRUE(threw);
  }
}

}  // namespace

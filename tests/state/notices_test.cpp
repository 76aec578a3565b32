// The notice model: who owns a notice, where it shows, and which report of
// its owner ends it while the others' stay.
#include "state/notices.h"

#include <gtest/gtest.h>

#include <functional>

namespace sylvarin {
namespace notices_test {

// The tests work on a bare Notices object, with no application state around it. raise() files a
// text under an owner and a cause, the clear calls and dismiss() end notices and return whether
// any ended, and banner(), text() and all() read what still stands. The table tests build a new
// object for every row, so no row sees another's notices. This list is what "every page" means to
// the banner test, so a page missing here goes unchecked.
const QList<Page> everyPage = {Page::Graph, Page::Tasks,    Page::Mail, Page::Calendar,
                               Page::LinkedIn, Page::Settings, Page::Chat};

// The banner shows the whole program's notices on every page, a page's on
// that page alone, and a run's nowhere: its conversation tells it.
TEST(Notices, TheBannerShowsTheWholeProgramsNoticesAndTheOpenPagesOnly) {
  struct Row {
    const char* name;
    NoticeOwner owner;
    // Empty for a run, which is expected on none of the seven pages.
    QList<Page> shownOn;
  };
  const Row rows[] = {
      {"the executor's queue", NoticeOwner::queue(), everyPage},
      {"the agent's connection", NoticeOwner::connection(), everyPage},
      {"the desktop worker", NoticeOwner::worker(), everyPage},
      {"the session", NoticeOwner::session(), everyPage},
      {"the program", NoticeOwner::program(), everyPage},
      {"the Tasks page", NoticeOwner::onPage(Page::Tasks), {Page::Tasks}},
      {"the Chat page", NoticeOwner::onPage(Page::Chat), {Page::Chat}},
      {"a run", NoticeOwner::ofRun(QStringLiteral("r1")), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Notices notices;
    notices.raise(row.owner, QStringLiteral("Told."));
    for (const Page page : everyPage)
      EXPECT_EQ(notices.banner(page).size(), row.shownOn.contains(page) ? 1 : 0) << int(page);
    // With no page open, only the notices of the whole program are left to show.
    EXPECT_EQ(notices.banner(std::nullopt).size(), row.owner.wholeProgram() ? 1 : 0);
    // A notice the banner hides still stands: the run's counts 0 on every page, yet its text is
    // found through its owner.
    EXPECT_EQ(notices.text(row.owner), QStringLiteral("Told."));
  }
}

// Each clearing event ends the notices it answers and no other: a notice of
// the same owner under another cause, of another page or another run stays.
TEST(Notices, EachOwnersReportEndsItsOwnNoticeAndNoOther) {
  const NoticeOwner tasks = NoticeOwner::onPage(Page::Tasks);
  const NoticeOwner settings = NoticeOwner::onPage(Page::Settings);
  const NoticeOwner run = NoticeOwner::ofRun(QStringLiteral("r1"));
  const NoticeOwner otherRun = NoticeOwner::ofRun(QStringLiteral("r2"));
  struct Standing {
    NoticeOwner owner;
    QString cause;
    QString text;
  };
  // Chosen so that a clear that reaches too far shows: the queue has two causes, and there are two
  // pages and two runs. The texts must all differ, because a row names the notices it ends by
  // their text.
  const QList<Standing> standing = {
      {NoticeOwner::queue(), QStringLiteral("claim"), QStringLiteral("The previous local execution is still open.")},
      {NoticeOwner::queue(), QStringLiteral("held"), QStringLiteral("Sylvarin is checking again.")},
      {NoticeOwner::worker(), QStringLiteral("unanswered"), QStringLiteral("The service is not answering.")},
      {NoticeOwner::connection(), {}, QStringLiteral("The service URL could not be reached.")},
      {NoticeOwner::session(), {}, QStringLiteral("Your session expired. Sign in again.")},
      {tasks, {}, QStringLiteral("This task changed. Reload it.")},
      {settings, {}, QStringLiteral("Connect the workspace before opening it.")},
      {run, {}, QStringLiteral("The run failed.")},
      {otherRun, {}, QStringLiteral("Another run failed.")},
  };
  struct Row {
    const char* name;
    // Returns what the clear call returned, which is checked against whether the row ends
    // anything.
    std::function<bool(Notices&)> event;
    QStringList ended;
  };
  // "A report of an older state" is the row that ends nothing: clearText() finds other words under
  // the settings page, leaves them and returns false. "Every run" ends two of the nine and leaves
  // seven.
  const Row rows[] = {
      {"the queue claims again", [](Notices& n) { return n.clear(NoticeOwner::queue(), QStringLiteral("claim")); },
       {QStringLiteral("The previous local execution is still open.")}},
      {"the held run is settled", [](Notices& n) { return n.clear(NoticeOwner::queue(), QStringLiteral("held")); },
       {QStringLiteral("Sylvarin is checking again.")}},
      {"the service answers", [](Notices& n) { return n.clear(NoticeOwner::worker(), QStringLiteral("unanswered")); },
       {QStringLiteral("The service is not answering.")}},
      {"the connection is made", [](Notices& n) { return n.clear(NoticeOwner::connection()); },
       {QStringLiteral("The service URL could not be reached.")}},
      {"the Tasks page is left", [&](Notices& n) { return n.clear(tasks); },
       {QStringLiteral("This task changed. Reload it.")}},
      {"one run's conversation is done with it", [&](Notices& n) { return n.clear(run); },
       {QStringLiteral("The run failed.")}},
      {"a report of a state that stands no more",
       [&](Notices& n) { return n.clearText(settings, QStringLiteral("Connect the workspace before opening it.")); },
       {QStringLiteral("Connect the workspace before opening it.")}},
      {"a report of an older state", [&](Notices& n) { return n.clearText(settings, QStringLiteral("Older.")); },
       {}},
      {"every run", [](Notices& n) { return n.clearKind(NoticeOwner::Kind::Run); },
       {QStringLiteral("The run failed."), QStringLiteral("Another run failed.")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Notices notices;
    for (const Standing& s : standing) notices.raise(s.owner, s.text, s.cause);
    // All nine stand side by side, so neither a shared owner nor a shared empty cause made one
    // replace another.
    ASSERT_EQ(notices.all().size(), standing.size());
    EXPECT_EQ(row.event(notices), !row.ended.isEmpty());
    // Goes through all the standing notices, not just the ended ones. After the queue's "claim" is
    // cleared, its "held" must still give its own text.
    for (const Standing& s : standing) {
      const bool ended = row.ended.contains(s.text);
      EXPECT_EQ(notices.text(s.owner, s.cause), ended ? QString() : s.text) << s.text.toStdString();
    }
  }
}

TEST(Notices, ANewerReportOfTheSameStateReplacesItsWordsAndAnEmptyOneEndsIt) {
  Notices notices;
  notices.raise(NoticeOwner::queue(), QStringLiteral("Refused (409)."), QStringLiteral("claim"));
  notices.raise(NoticeOwner::queue(), QStringLiteral("Held."), QStringLiteral("held"));
  // Same owner and cause as the first, so three calls leave two notices. The replaced one keeps
  // its place: "Held." still counts as the queue's newest, although "claim" was reported last.
  notices.raise(NoticeOwner::queue(), QStringLiteral("Refused (401)."), QStringLiteral("claim"));
  ASSERT_EQ(notices.all().size(), 2);
  EXPECT_EQ(notices.text(NoticeOwner::queue(), QStringLiteral("claim")), QStringLiteral("Refused (401)."));
  // The newest of the owner's notices.
  EXPECT_EQ(notices.text(NoticeOwner::queue()), QStringLiteral("Held."));
  // An empty text ends the notice under that cause instead of storing a blank one. The owner's
  // text then falls back to the "claim" notice that remains.
  notices.raise(NoticeOwner::queue(), QString(), QStringLiteral("held"));
  EXPECT_EQ(notices.all().size(), 1);
  EXPECT_EQ(notices.text(NoticeOwner::queue()), QStringLiteral("Refused (401)."));
}

// Dismiss ends what the banner showed, not what was raised after it was
// drawn nor what another page holds; one text said twice shows once.
TEST(Notices, DismissEndsOnlyWhatTheBannerShowed) {
  Notices notices;
  notices.raise(NoticeOwner::worker(), QStringLiteral("Not heard."));
  notices.raise(NoticeOwner::onPage(Page::Chat), QStringLiteral("Not heard."));
  notices.raise(NoticeOwner::onPage(Page::Tasks), QStringLiteral("Tasks' own."));
  // Taken before the session's notice is raised, as a banner already drawn would be. It holds the
  // worker's notice and the Chat page's, two owners with one text, which joined() gives once.
  const QList<Notice> shown = notices.banner(Page::Chat);
  EXPECT_EQ(Notices::joined(shown), QStringLiteral("Not heard."));
  notices.raise(NoticeOwner::session(), QStringLiteral("Raised since."));
  EXPECT_TRUE(notices.dismiss(shown));
  // Both notices behind the one shown line are gone, not just one of them. The two left come in
  // the order they were raised, one to a line.
  EXPECT_EQ(Notices::joined(notices.all()), QStringLiteral("Tasks' own.\nRaised since."));
  // The same list a second time finds nothing standing, so it returns false and leaves the others
  // alone.
  EXPECT_FALSE(notices.dismiss(shown));
}

}  // namespace notices_test
}  // namespace sylvarin

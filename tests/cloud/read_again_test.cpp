// A list read that failed, read again by itself: what the page says while
// the shared retry asks again, once it gives out, when a later round comes,
// and that a newer read or the page's end leaves the older one quiet.
#include "cloud/read_again.h"
#include "cloud/sylvarin_error.h"
#include "cloud/transport_error.h"
#include "platform/spawn.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sylvarin {
namespace read_again_test {

using namespace std::chrono_literals;

enum class Answer { ok, status500, lostReply, refused403 };

std::exception_ptr failureOf(Answer answer) {
  switch (answer) {
    case Answer::status500: return std::make_exception_ptr(SylvarinError::http(500, QStringLiteral("boom")));
    case Answer::lostReply:
      return std::make_exception_ptr(TransportError::fromNetwork(QNetworkReply::RemoteHostClosedError, {}));
    case Answer::refused403:
      return std::make_exception_ptr(SylvarinError::http(403, QStringLiteral("Calendar access was revoked.")));
    case Answer::ok: break;
  }
  return {};
}

// The service's answers, in the order the reads meet them (ok past the end).
struct Service {
  std::vector<Answer> answers;
  int asked = 0;
};

QCoro::Task<int> askOnce(std::shared_ptr<Service> service) {
  const std::size_t index = std::size_t(service->asked++);
  const Answer answer = index < service->answers.size() ? service->answers[index] : Answer::ok;
  if (answer != Answer::ok) std::rethrow_exception(failureOf(answer));
  co_return service->asked;
}

struct Page {
  ManualClock clock;
  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::unique_ptr<ReadAgain> read;
  std::vector<QString> said;  // every notice text, in order ("" for none)
  int loaded = 0;
  int failures = 0;
  int roundsStarted = 0;

  explicit Page(std::vector<Answer> answers, ReadAgain::Bound bound = {}) {
    service->answers = std::move(answers);
    read = std::make_unique<ReadAgain>(QStringLiteral("the calendar"), &clock, bound);
    read->onNotice([this](const ReadNotice& notice) { said.push_back(notice.text); });
  }
  ~Page() {
    read.reset();
    QCoreApplication::sendPostedEvents();
  }

  // One round, as the page starts it; its later round starts the next.
  static QCoro::Task<> round(Page* page) {
    ++page->roundsStarted;
    try {
      auto service = page->service;
      QCoro::Task<int> reading = page->read->read([service] { return askOnce(service); }, [page] { spawn(round(page)); });
      co_await std::move(reading);
      ++page->loaded;
    } catch (...) {
      ++page->failures;
    }
  }

  // Moves the clock 100 ms at a time for `span`.
  void pass(Clock::Duration span) {
    for (Clock::Duration gone{}; gone < span; gone += 100ms) {
      QCoreApplication::processEvents();
      clock.advance(100ms);
    }
    QCoreApplication::processEvents();
  }
};

const QString retrying = QStringLiteral("Could not load the calendar — retrying.");
const QString notAnsweringLater =
    QStringLiteral("Could not load the calendar: the Sylvarin service is not answering. Sylvarin asks again in 30 seconds.");

TEST(ReadAgain, ARoundSaysWhatItDoesAndGivesOutToALaterOne) {
  struct Row {
    const char* name;
    std::vector<Answer> answers;
    Clock::Duration after;
    int asked;
    int loaded;
    std::vector<QString> said;
    bool laterArmed;
  };
  const std::vector<Row> rows = {
      {"an answer at once says nothing", {}, 1s, 1, 1, {}, false},
      {"one 500 is asked again after a second", {Answer::status500}, 2s, 2, 1, {retrying, QString()}, false},
      {"a lost reply, then a 500: asked a third time",
       {Answer::lostReply, Answer::status500},
       4s,
       3,
       1,
       {retrying, QString()},
       false},
      {"a round of four faults gives out and arms a later round",
       {Answer::status500, Answer::status500, Answer::status500, Answer::status500},
       10s,
       4,
       0,
       {retrying, notAnsweringLater},
       true},
      {"the later round loads what the first could not",
       {Answer::status500, Answer::status500, Answer::status500, Answer::status500},
       45s,
       5,
       1,
       {retrying, notAnsweringLater, QString()},
       false},
      {"a refusal is said in its own words and not asked again",
       {Answer::refused403},
       40s,
       1,
       0,
       {QStringLiteral("Could not load the calendar: Calendar access was revoked.")},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Page page(row.answers);
    spawn(Page::round(&page));
    page.pass(row.after);
    EXPECT_EQ(page.service->asked, row.asked);
    EXPECT_EQ(page.loaded, row.loaded);
    EXPECT_EQ(page.said, row.said);
    EXPECT_EQ(page.read->laterRoundArmed(), row.laterArmed);
    EXPECT_EQ(page.read->notice().offersRetry(), !page.said.empty() && !page.said.back().isEmpty());
  }
}

// A service that never answers is asked a bounded number of rounds, then
// the page keeps its words and its Retry and asks nothing more by itself.
TEST(ReadAgain, LaterRoundsAreBounded) {
  ReadAgain::Bound bound;
  bound.round = RetryBound::times(2);
  bound.later = 10s;
  bound.laterRounds = 3;
  Page page(std::vector<Answer>(100, Answer::status500), bound);
  spawn(Page::round(&page));
  page.pass(5min);
  EXPECT_EQ(page.roundsStarted, 4);
  EXPECT_EQ(page.service->asked, 8);
  EXPECT_FALSE(page.read->laterRoundArmed());
  EXPECT_EQ(page.read->notice().kind, ReadNotice::Kind::failed);
  EXPECT_EQ(page.read->notice().text,
            QStringLiteral("Could not load the calendar: the Sylvarin service is not answering."));
  EXPECT_TRUE(page.read->notice().offersRetry());
  EXPECT_EQ(page.failures, 4);
}

// The owner's Retry (a new read) supersedes the waiting one, whose later
// answer says nothing; stop() ends every wait and forgets the words.
TEST(ReadAgain, ANewerReadOrTheEndOfThePageLeavesTheOlderQuiet) {
  {
    Page page({Answer::status500, Answer::status500, Answer::status500, Answer::status500});
    spawn(Page::round(&page));
    page.pass(10s);
    ASSERT_TRUE(page.read->laterRoundArmed());
    page.service->answers.clear();
    page.service->asked = 0;
    spawn(Page::round(&page));  // Retry
    page.pass(100ms);
    EXPECT_EQ(page.loaded, 1);
    EXPECT_EQ(page.read->notice().kind, ReadNotice::Kind::none);
    EXPECT_FALSE(page.read->laterRoundArmed());
    page.pass(40s);
    EXPECT_EQ(page.service->asked, 1) << "the superseded later round never ran";
  }
  {
    Page page({Answer::status500, Answer::status500});
    spawn(Page::round(&page));
    page.pass(200ms);
    ASSERT_EQ(page.read->notice().kind, ReadNotice::Kind::retrying);
    page.read->stop();
    page.pass(10s);
    EXPECT_EQ(page.service->asked, 1);
    EXPECT_EQ(page.failures, 1);
    EXPECT_EQ(page.read->notice().kind, ReadNotice::Kind::none);
  }
}

// The caller met the first fault already: the round goes on from its wait.
TEST(ReadAgain, AFirstFaultMetAlreadyStartsTheRoundAtItsWait) {
  Page page({});
  auto service = page.service;
  bool done = false;
  spawn([](Page* page, std::shared_ptr<Service> service, bool* done) -> QCoro::Task<> {
    QCoro::Task<int> reading = page->read->read([service] { return askOnce(service); }, {}, {},
                                                failureOf(Answer::status500));
    co_await std::move(reading);
    *done = true;
  }(&page, service, &done));
  QCoreApplication::processEvents();
  EXPECT_EQ(service->asked, 0);
  EXPECT_EQ(page.read->notice().text, retrying);
  page.pass(1100ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(service->asked, 1);
  EXPECT_EQ(page.read->notice().kind, ReadNotice::Kind::none);
}

// A list read page by page asks again for the page that met the fault, the
// pages before it kept, through one Round: "retrying" before each wait, the
// round's end told by its caller (a part shown is said to be only a part),
// and a newer round leaves the older one's end unsaid.
TEST(ReadAgain, ARoundAskedAgainPartByPartSaysHowTheListStands) {
  Page page({Answer::ok, Answer::lostReply, Answer::ok, Answer::ok, Answer::status500, Answer::status500});
  ReadAgain::Bound bound;
  bound.round = RetryBound::times(2);
  page.read = std::make_unique<ReadAgain>(QStringLiteral("the conversations"), &page.clock, bound);
  page.read->onNotice([&page](const ReadNotice& notice) { page.said.push_back(notice.text); });
  struct Read {
    int pages = 0;
    std::exception_ptr failure;
    bool ended = false;
  };
  const auto readPages = [](ReadAgain* read, std::shared_ptr<Service> service, Clock* clock, int wanted,
                            Read* into) -> QCoro::Task<> {
    const ReadAgain::Round round = read->begin();
    try {
      for (; into->pages < wanted; ++into->pages) {
        QCoro::Task<int> asking =
            retryPassingFaults([service] { return askOnce(service); }, clock, read->bound().round, round.road());
        co_await std::move(asking);
      }
      round.succeeded();
    } catch (...) {
      into->failure = std::current_exception();
      if (into->pages > 0)
        round.incomplete();
      else
        round.failed(into->failure);
    }
    into->ended = true;
  };

  // Pages one and two, the second asked again once: the whole list.
  Read first;
  spawn(readPages(page.read.get(), page.service, &page.clock, 2, &first));
  page.pass(2s);
  ASSERT_TRUE(first.ended);
  EXPECT_EQ(first.pages, 2);
  EXPECT_EQ(page.service->asked, 3);
  EXPECT_EQ(page.said, (std::vector<QString>{QStringLiteral("Could not load the conversations — retrying."), QString()}));

  // A page that gives out past the first: only a part is shown.
  page.said.clear();
  Read second;
  spawn(readPages(page.read.get(), page.service, &page.clock, 3, &second));
  page.pass(3s);
  ASSERT_TRUE(second.ended);
  EXPECT_EQ(second.pages, 1);
  EXPECT_EQ(page.read->notice().kind, ReadNotice::Kind::incomplete);
  EXPECT_EQ(page.read->notice().text,
            QStringLiteral("Could not load all of the conversations: only the newest are listed."));
  EXPECT_TRUE(page.read->notice().offersRetry());
  EXPECT_FALSE(page.read->laterRoundArmed());

  // A round overtaken while it waits ends quietly; the newer one speaks.
  page.service->answers = {Answer::status500};
  page.service->asked = 0;
  page.said.clear();
  Read overtaken;
  spawn(readPages(page.read.get(), page.service, &page.clock, 1, &overtaken));
  QCoreApplication::processEvents();
  ASSERT_EQ(page.read->notice().kind, ReadNotice::Kind::retrying);
  Read newer;
  spawn(readPages(page.read.get(), page.service, &page.clock, 1, &newer));
  page.pass(2s);
  EXPECT_TRUE(overtaken.ended);
  EXPECT_TRUE(overtaken.failure);
  EXPECT_TRUE(newer.ended);
  EXPECT_FALSE(newer.failure);
  EXPECT_EQ(page.read->notice().kind, ReadNotice::Kind::none);
  EXPECT_EQ(page.service->asked, 2);
}

}  // namespace read_again_test
}  // namespace sylvarin

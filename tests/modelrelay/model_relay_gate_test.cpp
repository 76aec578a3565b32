/*
 * Runs the relay gate and the frame queue through real coroutines and checks what their callers
 * end up with. A spawned coroutine writes its result into shared state, so a test can look at it
 * while the coroutine is still suspended. The gate rows check outcomes without running an event
 * loop in between, so they need spawn to start the coroutine at once and release, cancel and close
 * to resume waiters before returning.
 */
#include "cloud/voza_error.h"
#include "modelrelay/model_http_frames.h"
#include "modelrelay/model_relay_gate.h"
#include "platform/cancellation_token.h"
#include "platform/run_sync.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sylvarin {
namespace {

// Shared by the test and the coroutine, so the outcome stays readable whichever of them finishes
// first.
struct Waiter {
  QUuid id = QUuid::createUuid();
  QString outcome;  // empty while waiting
};

// The waiter is taken by value so that the suspended coroutine keeps it alive. The gate is only a
// raw pointer and has to outlive the wait. Any VozaError gives the same label; its code isn't
// looked at.
QCoro::Task<> acquireInto(ModelRelayGate* gate, std::shared_ptr<Waiter> waiter) {
  try {
    co_await gate->acquire(waiter->id);
    waiter->outcome = "held";
  } catch (const OperationCancelled&) {
    waiter->outcome = "cancelled";
  } catch (const VozaError&) {
    waiter->outcome = "invalidConnection";
  }
}

std::shared_ptr<Waiter> acquire(ModelRelayGate& gate) {
  auto waiter = std::make_shared<Waiter>();
  spawn(acquireInto(&gate, waiter));
  return waiter;
}

TEST(ModelRelayGate, Table) {
  struct Row {
    const char* name;
    std::function<void(ModelRelayGate&, std::vector<std::shared_ptr<Waiter>>&)> run;
    std::vector<QString> outcomes;  // of the waiters, in order of arrival
  };
  using W = std::vector<std::shared_ptr<Waiter>>;
  const auto several = [](ModelRelayGate& g, W& w, int n) {
    for (int i = 0; i < n; ++i) w.push_back(acquire(g));
  };
  // One holder and three waiters fit, so with five arrivals w[0] holds, w[1] to w[3] wait and w[4]
  // fails without waiting.
  const Row rows[] = {
      {"a new gate is free", [&](ModelRelayGate& g, W& w) { several(g, w, 1); }, {"held"}},
      {"holder and three waiters, the fifth fails at once", [&](ModelRelayGate& g, W& w) { several(g, w, 5); },
       {"held", "", "", "", "invalidConnection"}},
      {"after a withdrawal a newcomer waits again",
       [&](ModelRelayGate& g, W& w) {
         several(g, w, 4);
         // Frees one of the three waiting places, so the next arrival, w[4], waits instead of
         // failing.
         g.cancel(w[2]->id);
         several(g, w, 1);
       },
       {"held", "", "cancelled", "", ""}},
      {"waiters served in order, one per release",
       [&](ModelRelayGate& g, W& w) {
         several(g, w, 4);
         g.release(w[0]->id);
         EXPECT_EQ(w[1]->outcome, "held");
         EXPECT_EQ(w[2]->outcome, "");
         g.release(w[1]->id);
         // Passes the gate to w[3], which still holds it when the outcomes are compared.
         g.release(w[2]->id);
       },
       {"held", "held", "held", "held"}},
      {"release by another id changes nothing",
       [&](ModelRelayGate& g, W& w) {
         several(g, w, 2);
         g.release(QUuid::createUuid());
         // w[1] is only waiting: its release must neither free the gate nor cost it its place.
         g.release(w[1]->id);
         EXPECT_EQ(g.holder(), w[0]->id);
       },
       {"held", ""}},
      {"cancel of the holder changes nothing",
       [&](ModelRelayGate& g, W& w) {
         several(g, w, 2);
         g.cancel(w[0]->id);
         EXPECT_EQ(g.holder(), w[0]->id);
       },
       {"held", ""}},
      {"after close acquire fails and the holder's release resumes nobody",
       [&](ModelRelayGate& g, W& w) {
         several(g, w, 1);
         g.close();
         several(g, w, 1);
         g.release(w[0]->id);
         EXPECT_FALSE(g.holder());
       },
       {"held", "cancelled"}},
      {"close fails all waiters",
       [&](ModelRelayGate& g, W& w) {
         several(g, w, 4);
         g.close();
       },
       {"held", "cancelled", "cancelled", "cancelled"}},
  };
  for (const Row& row : rows) {
    ModelRelayGate gate;
    W waiters;
    row.run(gate, waiters);
    ASSERT_EQ(waiters.size(), row.outcomes.size()) << row.name;
    for (size_t i = 0; i < waiters.size(); ++i) EXPECT_EQ(waiters[i]->outcome, row.outcomes[i]) << row.name << " " << i;
    // Comes after the comparison because it turns the remaining empty outcomes into "cancelled".
    // It also resumes those coroutines while the gate still exists.
    gate.close();
  }
}

QCoro::Task<> sendInto(ModelHTTPFrames* frames, QByteArray data, std::shared_ptr<QString> outcome) {
  try {
    ModelRelayFrame frame = ModelRelayFrame::bytes(data);
    co_await frames->send(std::move(frame));
    *outcome = "sent";
  } catch (const OperationCancelled&) {
    *outcome = "cancelled";
  } catch (const VozaError&) {
    *outcome = "invalidResponse";
  }
}

TEST(ModelHTTPFrames, BoundedWithOneWaitingWriter) {
  ModelHTTPFrames frames;
  std::vector<std::shared_ptr<QString>> outcomes;
  for (int i = 0; i < 6; ++i) {
    outcomes.push_back(std::make_shared<QString>());
    spawn(sendInto(&frames, QByteArray::number(i), outcomes.back()));
  }
  // Writers 0 to 3 filled the queue, writer 4 is suspended with its frame, and writer 5 was
  // refused.
  EXPECT_EQ(frames.queued(), 4u);
  EXPECT_TRUE(frames.writerWaiting());
  EXPECT_EQ(*outcomes[4], "");
  EXPECT_EQ(*outcomes[5], "invalidResponse") << "a second waiting writer";
  // Taking "0" makes room for the waiting "4", so the count goes from 4 to 3 and back to 4.
  EXPECT_EQ(runSync(frames.next())->data, "0");
  EXPECT_EQ(*outcomes[4], "sent");
  EXPECT_EQ(frames.queued(), 4u);
  // An end without an error keeps what is queued: "1" to "4" still come out before the empty
  // result.
  frames.finish();
  for (const char* expected : {"1", "2", "3", "4"}) EXPECT_EQ(runSync(frames.next())->data, expected);
  EXPECT_FALSE(runSync(frames.next()));
  EXPECT_FALSE(runSync(frames.next())) << "the end repeats";
}

TEST(ModelHTTPFrames, ErrorEndDropsQueuedFramesAndWakesBoth) {
  ModelHTTPFrames frames;
  auto outcome = std::make_shared<QString>();
  // The five writers share one string. Four set it to "sent" and the fifth waits, so a later
  // change can only come from the fifth.
  for (int i = 0; i < 5; ++i) spawn(sendInto(&frames, "x", outcome));
  frames.finish(std::make_exception_ptr(VozaError::invalidResponse()));
  EXPECT_EQ(*outcome, "invalidResponse") << "the waiting writer gets the error";
  // Throws at once, although four frames had been accepted before the error.
  EXPECT_THROW(runSync(frames.next()), VozaError);
  EXPECT_THROW(runSync(frames.send(ModelRelayFrame::finished())), VozaError);

  // After a normal end a late writer sees a cancellation, not the VozaError that follows an error
  // end.
  ModelHTTPFrames normal;
  normal.finish();
  EXPECT_THROW(runSync(normal.send(ModelRelayFrame::finished())), OperationCancelled);
}

}  // namespace
}  // namespace sylvarin

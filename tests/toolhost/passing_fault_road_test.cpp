// The tool host's roads to the service meeting each kind of failure, against
// the stand-in service over TLS on loopback with its scripted faults: a read
// (the status check before every tool call, the connect's tool list) and a
// write that carries its own idempotency (the reply's save, under the
// execution's lease) are asked again after a passing fault, through the
// program's one retry; a refusal in words is not.
#include "../toolconnection/service_fixture.h"
#include "gateway_test_support.h"
#include "support/temporary_home.h"
#include "platform/strict_uuid.h"
#include "toolconnection/vezivud_connection.h"
#include "toolhost/vezivud_execution_assembly.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <gtest/gtest.h>

namespace sylvarin::testing {
namespace passing_fault_road {

using namespace std::chrono_literals;

// A network whose requests give up after a few seconds without a byte, so
// that a reply the service never sends ends in a time-out within the test.
class ImpatientNetwork : public QNetworkAccessManager {
 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data) override {
    QNetworkRequest impatient(request);
    impatient.setTransferTimeout(5000);
    return QNetworkAccessManager::createRequest(operation, impatient, data);
  }
};

enum class Road { statusCheck, replySave, toolList };
enum class Fault { error500, busy503, lostReply, hang, conflict409 };

QJsonObject actionOf(Fault fault) {
  switch (fault) {
    case Fault::error500:
      return {{"status", 500}, {"body", QJsonObject{{"error", "Down."}}}};
    case Fault::busy503:
      return {{"status", 503}, {"body", QJsonObject{{"error", "Busy."}}}};
    case Fault::lostReply:
      // The call is committed, then the connection closes without a reply.
      return {{"drop", true}};
    case Fault::hang:
      return {{"hang", true}};
    case Fault::conflict409:
      return {{"status", 409}, {"body", QJsonObject{{"error", "This execution changed."}}}};
  }
  return {};
}

// The fault, served once, on the request a road sends.
QJsonObject ruleFor(Road road, Fault fault) {
  QJsonObject match;
  if (road == Road::toolList) match.insert("rpc_method", "tools/list");
  else match.insert("tool_name", road == Road::statusCheck ? "vezivud_task_status" : "vezivud_update_task");
  return rule(QStringLiteral("/mcp"), actionOf(fault), match);
}

QString nameOf(Road road) {
  switch (road) {
    case Road::statusCheck:
      return QStringLiteral("the status check");
    case Road::replySave:
      return QStringLiteral("the reply's save");
    case Road::toolList:
      return QStringLiteral("the connect's tool list");
  }
  return {};
}

QString nameOf(Fault fault) {
  switch (fault) {
    case Fault::error500:
      return QStringLiteral("500");
    case Fault::busy503:
      return QStringLiteral("503");
    case Fault::lostReply:
      return QStringLiteral("a lost reply");
    case Fault::hang:
      return QStringLiteral("no reply past the time-out");
    case Fault::conflict409:
      return QStringLiteral("409 with a body");
  }
  return {};
}

QString serviceReasonOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const VezivudMCPError& refusal) {
    return refusal.serviceReason();
  } catch (...) {
  }
  return {};
}

class PassingFaultRoads : public ServiceTest {
 protected:
  void TearDown() override {
    gateway.reset();
    releaseConnection(connection);
    ServiceTest::TearDown();
  }

  void connectTools(bool impatient) {
    connection = std::make_unique<VezivudConnection>([this, impatient] {
      VezivudMCPClient::Connection c;
      c.origin = service->origin();
      c.trustedCertificates = service->authority();
      if (impatient) c.makeNetwork = [] { return new ImpatientNetwork; };
      return VezivudMCPClient::make(keyring.store(), c, leaseNamespace, [this] { return now; }, clock);
    });
    QCoro::Task<> connecting = connection->connect(ownerEmail, cloud.get(), installation, false, {});
    runMovingTheClock(std::move(connecting));
  }

  // A gateway for a fresh running execution, its reply folder empty.
  void assemble() {
    id = randomUuidString();
    service->control("PUT", QStringLiteral("/__control/executions/") + id,
                     QJsonObject{{"lease", executionLease}, {"state", "running"}});
    const QString folder = makePrivateDirectory(QStringLiteral("reply-") + id);
    gateway = executionGateway(*connection, id, executionLease, std::nullopt, std::nullopt,
                               VezivudExecutionPolicy::standard());
    gateway->setClock(clock);
    const QJsonObject catalog = runSync(connection->tool(QStringLiteral("vezivud_get_skills"), {}));
    gateway->configureSkills(catalog, QJsonObject{{"context", QJsonObject{{"skills", QJsonObject()}}}}, folder);
    gateway->enforceContext(guard, [] {});
  }

  // Runs `task` to its end while moving the manual clock on whenever a
  // retry waits on it; the time it moved is what the road waited.
  template <typename T>
  T runMovingTheClock(QCoro::Task<T> task) {
    QTimer mover;
    QObject::connect(&mover, &QTimer::timeout, [this] {
      if (clock.sleeperCount() > 0) clock.advance(500ms);
    });
    mover.start(5);
    return runSync(std::move(task), 60s);
  }

  QJsonObject call(const QString& tool, const QJsonObject& arguments) {
    const QJsonObject request{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", QJsonObject{{"name", tool}, {"arguments", arguments}}}};
    QCoro::Task<std::optional<QByteArray>> receiving = gateway->receive(QJsonDocument(request).toJson());
    const std::optional<QByteArray> answer = runMovingTheClock(std::move(receiving));
    return answer ? parse(*answer).value("result").toObject() : QJsonObject();
  }

  // How often the road's request reached the service.
  int sent(Road road) {
    int count = 0;
    for (const QJsonObject& entry : requests(QStringLiteral("/mcp"))) {
      const QJsonObject body = bodyOf(entry);
      if (road == Road::toolList) {
        count += body.value("method").toString() == QStringLiteral("tools/list");
        continue;
      }
      const QString tool = road == Road::statusCheck ? QStringLiteral("vezivud_task_status")
                                                     : QStringLiteral("vezivud_update_task");
      count += body.value("method").toString() == QStringLiteral("tools/call") &&
               body.value("params").toObject().value("name").toString() == tool;
    }
    return count;
  }

  // The arguments of each request of the road, in order.
  QList<QJsonObject> argumentsSent(Road road) {
    QList<QJsonObject> out;
    const QString tool = road == Road::statusCheck ? QStringLiteral("vezivud_task_status")
                                                   : QStringLiteral("vezivud_update_task");
    for (const QJsonObject& entry : requests(QStringLiteral("/mcp"))) {
      const QJsonObject params = bodyOf(entry).value("params").toObject();
      if (params.value("name").toString() == tool) out.append(params.value("arguments").toObject());
    }
    return out;
  }

  QJsonObject execution() { return service->control("GET", QStringLiteral("/__control/executions/") + id); }

  std::unique_ptr<VezivudConnection> connection;
  std::unique_ptr<VezivudExecutionGateway> gateway;
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  QString id;
};

TEST_F(PassingFaultRoads, EachRoadAsksAgainAfterAPassingFaultAndNeverAfterARefusal) {
  const Road roads[] = {Road::statusCheck, Road::replySave, Road::toolList};
  const Fault faults[] = {Fault::error500, Fault::busy503, Fault::lostReply, Fault::hang, Fault::conflict409};
  for (const Road road : roads) {
    for (const Fault fault : faults) {
      SCOPED_TRACE((nameOf(road) + QStringLiteral(" × ") + nameOf(fault)).toStdString());
      const bool refusal = fault == Fault::conflict409;
      const bool hang = fault == Fault::hang;
      std::exception_ptr error;
      const Clock::TimePoint started = clock.now();
      if (road == Road::toolList) {
        setFaults(QJsonArray{ruleFor(road, fault)});
        service->clearLog();
        try {
          connectTools(hang);
        } catch (...) {
          error = std::current_exception();
        }
      } else {
        connectTools(hang);
        assemble();
        setFaults(QJsonArray{ruleFor(road, fault)});
        service->clearLog();
        try {
          const QJsonObject answer =
              road == Road::statusCheck
                  ? call(QStringLiteral("sylvarin_call_tool"),
                         QJsonObject{{"name", "vezivud_task_status"},
                                     {"arguments", QJsonObject{{"id", id}, {"lease", executionLease}}}})
                  : call(QStringLiteral("sylvarin_reply"), QJsonObject{{"result", "The figures are in."}});
          EXPECT_FALSE(answer.value("isError").toBool()) << firstText(answer).toStdString();
          if (road == Road::statusCheck) {
            // The model reads the service's status as it came.
            EXPECT_EQ(parse(firstText(answer).toUtf8()).value("state").toString(), QStringLiteral("running"))
                << firstText(answer).toStdString();
          } else {
            EXPECT_TRUE(answer.value("structuredContent").toObject().value("saved").toBool());
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      const auto waited = std::chrono::duration_cast<Clock::Duration>(clock.now() - started);
      if (refusal) {
        // The service's words are the answer, at once.
        ASSERT_TRUE(error);
        EXPECT_EQ(mcpCase(error), VezivudMCPError::Case::rejected) << textOf(error).toStdString();
        EXPECT_EQ(serviceReasonOf(error), QStringLiteral("This execution changed."));
        EXPECT_EQ(sent(road), 1);
        EXPECT_EQ(waited, Clock::Duration::zero());
      } else {
        EXPECT_FALSE(error) << textOf(error).toStdString();
        // Once more, a second later; an impatient network may give up on a
        // slow answer once more, which the road asks again as well.
        if (hang) {
          EXPECT_GE(sent(road), 2);
        } else {
          EXPECT_EQ(sent(road), 2);
          EXPECT_EQ(waited, std::chrono::duration_cast<Clock::Duration>(1s));
        }
      }
      if (road != Road::toolList) {
        // Asked again, the request is the same one: the same execution and
        // lease, the same reply.
        const QList<QJsonObject> sentArguments = argumentsSent(road);
        ASSERT_FALSE(sentArguments.isEmpty());
        for (const QJsonObject& arguments : sentArguments) EXPECT_EQ(arguments, sentArguments.first());
      }
      if (road == Road::replySave) {
        // The same save, under the same lease, is kept once; a refused one
        // not at all.
        const QJsonArray results = execution().value("results").toArray();
        ASSERT_EQ(results.size(), refusal ? 0 : 1);
        if (!refusal) {
          EXPECT_EQ(results.first().toObject().value("lease").toString(), executionLease);
          EXPECT_EQ(execution().value("state").toString(), QStringLiteral("completed"));
        }
      }
      setFaults({});
      gateway.reset();
      releaseConnection(connection);
    }
  }
}

}  // namespace passing_fault_road
}  // namespace sylvarin::testing

#include "platform/spawn.h"
#include "platform/run_sync.h"
#include "platform/user_defaults.h"
#include "support/temporary_home.h"

#include <QCoroTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

using namespace sylvarin;

TEST(UserDefaults, KeepsValueTypesAcrossReopening) {
  const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/sub/preferences.json";
  {
    UserDefaults defaults(path);
    defaults.set("chat-sidebar-width", 300.5);
    defaults.set("forest", true);
    defaults.set("text-width", QStringLiteral("300"));
    defaults.set("model-provider:acct/with:odd=chars", QStringLiteral("Custom API"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  UserDefaults reopened(path);
  EXPECT_EQ(reopened.doubleValue("chat-sidebar-width"), 300.5);
  EXPECT_EQ(reopened.boolValue("forest"), true);
  EXPECT_FALSE(reopened.doubleValue("text-width").has_value());  // a text is not a number
  EXPECT_EQ(reopened.stringValue("text-width"), QStringLiteral("300"));
  EXPECT_FALSE(reopened.boolValue("chat-sidebar-width").has_value());
  EXPECT_EQ(reopened.stringValue("model-provider:acct/with:odd=chars"), QStringLiteral("Custom API"));
  EXPECT_FALSE(reopened.contains("missing"));

  reopened.remove("forest");
  reopened.flush();
  EXPECT_FALSE(UserDefaults(path).contains("forest"));
}

TEST(UserDefaults, AnUnreadableFileCountsAsEmpty) {
  const QString path = sylvarin::testing::makePrivateDirectory("defaults") + "/preferences.json";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{not json");
  file.close();
  UserDefaults defaults(path);
  EXPECT_FALSE(defaults.contains("forest"));
  defaults.set("forest", false);
  defaults.flush();
  EXPECT_EQ(UserDefaults(path).boolValue("forest"), false);
}

namespace {

QCoro::Task<> throwsLater(std::shared_ptr<int> step) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  *step = 1;
  throw std::runtime_error("lost?");
}

}  // namespace

TEST(Spawn, RunsUnawaitedTasksToTheEndAndReportsTheirErrors) {
  auto step = std::make_shared<int>(0);
  auto caught = std::make_shared<QString>();
  spawn(throwsLater(step), [caught](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      *caught = QString::fromUtf8(e.what());
    }
  });
  EXPECT_EQ(*step, 0);
  runSync(QCoro::sleepFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(*step, 1);
  EXPECT_EQ(*caught, "lost?");
  spawn(throwsLater(step));  // without a handler the error is dropped, not fatal
  runSync(QCoro::sleepFor(std::chrono::milliseconds(50)));
}

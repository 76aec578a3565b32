#include "cloud/local_runtime_lease.h"

#include "cloud/delivery_fence.h"
#include "cloud/sylvarin_error.h"
#include "support/temporary_home.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <optional>

using namespace sylvarin;

namespace {

const QString anotherWindow =
    QStringLiteral("This account already has a local agent running in another Sylvarin window.");
const QString stillClosing = QStringLiteral("The previous local agent is still closing. Try connecting again.");
const QString cannotLock = QStringLiteral("Could not lock this local agent workspace.");

// The lease's failure text, or "" with the lease kept in `out`.
QString lease(const QString& root, std::unique_ptr<LocalRuntimeLease>* out = nullptr) {
  try {
    auto made = std::make_unique<LocalRuntimeLease>(root);
    if (out) *out = std::move(made);
  } catch (const SylvarinError& error) {
    return error.description();
  }
  return {};
}

// Whether another open description of the file can take its lock now.
bool lockIsFree(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A real second process holding an exclusive flock until it is released.
class LockHolder {
 public:
  explicit LockHolder(const QString& path) {
    process_.start(sylvarin::testing::testChildProgram(), {QStringLiteral("hold-lock"), path});
    ok_ = process_.waitForStarted() && process_.waitForReadyRead(10000) && process_.readLine().trimmed() == "locked";
  }
  ~LockHolder() {
    process_.closeWriteChannel();
    process_.waitForFinished(10000);
  }
  bool ok() const { return ok_; }

 private:
  QProcess process_;
  bool ok_ = false;
};

}  // namespace

TEST(LocalRuntimeLease, OneLeasePerRootInOneProcess) {
  const QString root = sylvarin::testing::makePrivateDirectory(QStringLiteral("lease"));
  std::unique_ptr<LocalRuntimeLease> first;
  ASSERT_EQ(lease(root, &first), QString());
  EXPECT_GE(first->descriptor(), 0);
  EXPECT_EQ(lease(root), anotherWindow);
  // The refused attempt must not have released the first lease's lock.
  EXPECT_FALSE(lockIsFree(root + "/runtime.lock"));
  first.reset();
  EXPECT_TRUE(lockIsFree(root + "/runtime.lock"));
  EXPECT_EQ(lease(root), QString());
  // Both lock files stay, empty.
  EXPECT_EQ(QFile(root + "/runtime.lock").size(), 0);
  EXPECT_TRUE(QFile::exists(root + "/runtime-execution.lock"));
}

TEST(LocalRuntimeLease, LeasesOfDifferentRootsAreIndependent) {
  std::unique_ptr<LocalRuntimeLease> a, b;
  EXPECT_EQ(lease(sylvarin::testing::makePrivateDirectory(QStringLiteral("lease-a")), &a), QString());
  EXPECT_EQ(lease(sylvarin::testing::makePrivateDirectory(QStringLiteral("lease-b")), &b), QString());
}

TEST(LocalRuntimeLease, AnotherProcessHoldingTheLeaseRefusesIt) {
  const QString root = sylvarin::testing::makePrivateDirectory(QStringLiteral("lease"));
  {
    LockHolder holder(root + "/runtime.lock");
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(lease(root), anotherWindow);
  }
  EXPECT_EQ(lease(root), QString());  // the holder has gone: a stale file does not block
}

TEST(LocalRuntimeLease, ALiveRuntimeLauncherLeaseMeansStillClosing) {
  const QString root = sylvarin::testing::makePrivateDirectory(QStringLiteral("lease"));
  {
    LockHolder launcher(root + "/runtime-execution.lock");
    ASSERT_TRUE(launcher.ok());
    EXPECT_EQ(lease(root), stillClosing);
    EXPECT_TRUE(lockIsFree(root + "/runtime.lock"));
    EXPECT_EQ(lease(root), stillClosing);  // nothing was left registered either
    EXPECT_EQ(LocalRuntimeLease::tryTake(root), nullptr);
    EXPECT_TRUE(lockIsFree(root + "/runtime.lock"));
  }
  std::unique_ptr<LocalRuntimeLease> held;
  EXPECT_EQ(lease(root, &held), QString());
  // The probe only probes: the launcher of the next program can take it.
  EXPECT_TRUE(lockIsFree(root + "/runtime-execution.lock"));
}

TEST(LocalRuntimeLease, UnopenableLockFiles) {
  const QString root = sylvarin::testing::makePrivateDirectory(QStringLiteral("lease"));
  EXPECT_EQ(lease(root + "/missing"), cannotLock);

  const QString target = sylvarin::testing::makePrivateDirectory(QStringLiteral("elsewhere")) + "/lock";
  ASSERT_TRUE(QFile::link(target, root + "/runtime.lock"));
  EXPECT_EQ(lease(root), cannotLock);
  EXPECT_FALSE(QFile::exists(target));

  const QString other = sylvarin::testing::makePrivateDirectory(QStringLiteral("lease"));
  ASSERT_TRUE(QFile::link(target, other + "/runtime-execution.lock"));
  // A link in its place never "closes": waiting for it would only delay the
  // refusal.
  EXPECT_EQ(lease(other), cannotLock);
  EXPECT_THROW(LocalRuntimeLease::tryTake(other), SylvarinError) << "only a held lock is worth waiting for";
  EXPECT_TRUE(lockIsFree(other + "/runtime.lock"));
}

TEST(DeliveryFence, ComparesAndReplacesTheEpoch) {
  DeliveryFence fence;
  const QUuid captured = fence.value();
  EXPECT_FALSE(captured.isNull());
  EXPECT_TRUE(fence.matches(captured));
  fence.store(randomUuid());
  EXPECT_FALSE(fence.matches(captured));
  DeliveryFence other;
  EXPECT_NE(other.value(), fence.value());
}

#include "ui/resources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string lineFrom(QProcess& process) {
  while (!process.canReadLine())
    if (!process.waitForReadyRead(10000)) return "<no line>";
  return QString::fromLocal8Bit(process.readLine()).trimmed().toStdString();
}

}  // namespace

TEST(Resources, TheRootOutlivesAReplacedProgramFile) {
  // An installed tree (bin/ and Resources/ side by side) whose program file
  // is replaced while it runs, as an upgrade does: the program keeps finding
  // the resources beside the folder it was started from.
  QTemporaryDir tree;
  ASSERT_TRUE(tree.isValid());
  const QString base = QFileInfo(tree.path()).canonicalFilePath();
  const std::string resources = (base + QStringLiteral("/Resources")).toStdString();
  ASSERT_TRUE(QDir(base).mkpath(QStringLiteral("bin")));
  ASSERT_TRUE(QDir(base).mkpath(QStringLiteral("Resources")));
  const QString program = base + QStringLiteral("/bin/child");
  ASSERT_TRUE(QFile::copy(QStringLiteral(SYLVARIN_RESOURCES_CHILD_PATH), program));

  QProcess child;
  child.start(program, {});
  ASSERT_TRUE(child.waitForStarted());
  EXPECT_EQ(lineFrom(child), resources);

  const QString upgrade = base + QStringLiteral("/bin/child.new");
  ASSERT_TRUE(QFile::copy(QStringLiteral(SYLVARIN_RESOURCES_CHILD_PATH), upgrade));
  ASSERT_EQ(std::rename(QFile::encodeName(upgrade).constData(), QFile::encodeName(program).constData()), 0);
  child.write("again\n");
  EXPECT_EQ(lineFrom(child), resources);

  child.closeWriteChannel();
  EXPECT_TRUE(child.waitForFinished(10000));
}

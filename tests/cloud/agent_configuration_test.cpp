/*
 * Checks which agent settings are accepted, in which words a bad one is refused, and how settings
 * pass to and from JSON and onto disk. The rule tests start from good(), change one field and
 * compare the text failure() returns, so an unexpected result can only come from that field. The
 * folders are real ones, because the workspace rules look at the file system.
 */
#include "cloud/agent_configuration.h"

#include "cloud/sylvarin_error.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace sylvarin;

namespace {

const QString urlError = QStringLiteral("Use an HTTPS service URL, or a local service.");
const QString modelError = QStringLiteral("Choose a model.");
const QString protectedError = QStringLiteral("Choose a project folder outside Sylvarin and credential storage.");
const QString folderError = QStringLiteral("Choose an existing workspace folder.");

// The message validate() fails with, or "" when it passes.
QString failure(const AgentConfiguration& configuration) {
  try {
    configuration.validate();
  } catch (const SylvarinError& error) {
    // Only the program's own error type is turned into text; an exception of another type leaves
    // this helper and fails the test that called it.
    return error.description();
  }
  return {};
}

QString projectFolder() {
  // Made at the first call and shared by the later ones, so what one test leaves in the folder,
  // such as file.txt from WorkspaceRules, is there for the next.
  static const QString folder = sylvarin::testing::makePrivateDirectory(QStringLiteral("project"));
  return folder;
}

AgentConfiguration good() {
  // The order is service URL, model, workspace. All three must pass validate(), or the accepted
  // rows in the tables below would fail for the wrong reason.
  return {QStringLiteral("https://models.example.com/v1"), QStringLiteral("model-a"), projectFolder()};
}

}  // namespace

TEST(AgentConfiguration, ServiceURLRule) {
  struct Row {
    const char* url;
    bool accepted;
  };
  const Row rows[] = {
      {"https://models.example.com/v1", true},
      {"https://a", true},
      {"https://10.0.0.5:8443/deep/path/", true},
      {"https://[2001:db8::1]/v1", true},
      {"http://localhost:11434/v1", true},
      {"http://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080/v1", true},
      {"http://10.0.0.5/v1", false},
      {"http://192.168.1.2:8080", false},
      {"http://localhost.example.com", false},
      {"http://LOCALHOST:8080", false},
      {"HTTPS://models.example.com", false},
      {"Https://models.example.com", false},
      {"ftp://models.example.com", false},
      {"https://user@models.example.com", false},
      {"https://user:pw@models.example.com", false},
      {"http://user@localhost", false},
      {"https://models.example.com/v1?key=1", false},
      {"https://models.example.com/v1?", false},
      {"https://models.example.com/v1#frag", false},
      {"https://models.example.com/#", false},
      {"models.example.com/v1", false},
      {"https:", false},
      {"https://", false},
      {"https:///v1", false},
      {"https://:8080", false},
      {"", false},
      {"https://bad host/v1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    AgentConfiguration c = good();
    c.serviceURL = QString::fromUtf8(row.url);
    EXPECT_EQ(failure(c), row.accepted ? QString() : urlError);
  }
}

TEST(AgentConfiguration, ModelRule) {
  const QString e = QStringLiteral("e\u0301");  // one user-perceived character, two code points
  struct Row {
    const char* name;
    QString model;
    bool accepted;
  };
  // The limit counts user-perceived characters: 200 times e with its accent is 400 code units and
  // still passes, while 201 fails. A name of nothing but white space counts as empty, but spaces
  // around a real name are accepted.
  const Row rows[] = {
      {"200 characters", QString(200, u'm'), true},
      {"201 characters", QString(201, u'm'), false},
      {"200 combined characters", e.repeated(200), true},
      {"201 combined characters", e.repeated(201), false},
      {"spaces only", QStringLiteral("   "), false},
      {"newlines and tabs only", QStringLiteral("\n\t \r\n"), false},
      {"empty", QString(), false},
      {"padded name", QStringLiteral("  model-a \n"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentConfiguration c = good();
    c.model = row.model;
    EXPECT_EQ(failure(c), row.accepted ? QString() : modelError);
  }
}

TEST(AgentConfiguration, WorkspaceRules) {
  const QString file = projectFolder() + "/file.txt";
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  const QString link = sylvarin::testing::TemporaryHome::path() + "/project-link";
  // QFile::link does not replace an existing entry, so a link that is already there has to go
  // first.
  QFile::remove(link);
  ASSERT_TRUE(QFile::link(projectFolder(), link));

  struct Row {
    const char* name;
    QString workspace;
    QString expected;
  };
  // A symlink is judged by the folder it leads to. The folder inside ~/.ssh is not created here
  // and still gets the protected message, because that check comes before the one for existence.
  const Row rows[] = {
      {"existing folder", projectFolder(), QString()},
      {"symlink to a folder", link, QString()},
      {"missing folder", projectFolder() + "/missing", folderError},
      {"a file", file, folderError},
      {"the home folder", QDir::homePath(), protectedError},
      {"inside ~/.ssh", QDir::homePath() + "/.ssh/work", protectedError},
      {"the application's own data", QDir::homePath() + "/.local/share/Sylvarin", protectedError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentConfiguration c = good();
    c.workspace = row.workspace;
    EXPECT_EQ(failure(c), row.expected);
  }
}

TEST(AgentConfiguration, RelativeWorkspaceFailsAsNotAnExistingFolder) {
  const QString previous = QDir::currentPath();
  // Makes the path . lead to a folder that exists and would be accepted under its full path, so
  // the refusal can only come from the path being relative.
  ASSERT_TRUE(QDir::setCurrent(projectFolder()));
  AgentConfiguration c = good();
  c.workspace = QStringLiteral(".");  // exists, but is not an absolute path
  const QString relative = failure(c);
  c.workspace = QStringLiteral("sub");
  const QString missing = failure(c);
  // The working directory belongs to the whole process, so it is put back before the checks and
  // later tests do not run inside the project folder.
  QDir::setCurrent(previous);
  EXPECT_EQ(relative, folderError);
  EXPECT_EQ(missing, folderError);
}

TEST(AgentConfiguration, ChecksRunInOrderAndStopAtTheFirstFailure) {
  // All three fields are bad at first and are mended one at a time, so each step uncovers the next
  // check. The last folder lies outside the protected places but does not exist, which leaves only
  // the existence check to fail.
  AgentConfiguration c{QStringLiteral("http://10.0.0.5"), QStringLiteral(" "), QDir::homePath() + "/.ssh"};
  EXPECT_EQ(failure(c), urlError);
  c.serviceURL = QStringLiteral("https://ok.example.com");
  EXPECT_EQ(failure(c), modelError);
  c.model = QStringLiteral("m");
  EXPECT_EQ(failure(c), protectedError);
  c.workspace = QStringLiteral("/definitely/missing/folder");
  EXPECT_EQ(failure(c), folderError);
}

TEST(AgentConfiguration, JsonRoundTripAndDecodingRules) {
  // The quotes and the letter ä need escaping or encoding, so a careless writer or reader would
  // not give back an equal value.
  const AgentConfiguration c{QStringLiteral("https://m.example/v1"), QStringLiteral("gpt \"x\""),
                             QStringLiteral("/home/o/Projects/ä")};
  const QByteArray json = c.toJson();
  EXPECT_FALSE(json.contains('\n'));
  EXPECT_EQ(AgentConfiguration::fromJson(json), c);

  // A member that is not known is skipped, while the table below shows that each known one must be
  // there and be a string.
  EXPECT_EQ(AgentConfiguration::fromJson(R"({"serviceURL":"a","model":"b","workspace":"c","extra":1})"),
            (AgentConfiguration{"a", "b", "c"}));
  struct Row {
    const char* name;
    const char* json;
  };
  const Row refused[] = {
      {"missing member", R"({"serviceURL":"a","model":"b"})"},
      {"number member", R"({"serviceURL":"a","model":2,"workspace":"c"})"},
      {"null member", R"({"serviceURL":"a","model":"b","workspace":null})"},
      {"array", R"(["a","b","c"])"},
      {"not JSON", "serviceURL=a"},
      {"empty", ""},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(AgentConfiguration::fromJson(row.json).has_value());
  }
}

// A refused write names the file and what to check, not the local agent.
TEST(AgentConfiguration, ARefusedSettingsWriteNamesTheFile) {
  // The mode only chooses the branch below, zero or not; the permissions themselves are spelled
  // out as flags there.
  const struct {
    const char* name;
    unsigned mode;  // of the account folder; 0 = no folder
  } rows[] = {
      {"folder open to others", 0755},
      {"no folder", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QString root = sylvarin::testing::makePrivateDirectory(QStringLiteral("account"));
    if (row.mode == 0) {
      ASSERT_TRUE(QDir(root).removeRecursively());
    } else {
      ASSERT_TRUE(QFile::setPermissions(root, QFile::Permissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                 QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                                 QFileDevice::ExeOther)));
    }
    QString text;
    try {
      writeAgentSettings(good().toJson(), root);
    } catch (const SylvarinError& error) {
      // The text of any standard exception is kept too, so a raw system error shows up in the
      // comparison instead of ending the test early.
      text = error.description();
    } catch (const std::exception& error) {
      text = QString::fromUtf8(error.what());
    }
    EXPECT_EQ(text, QStringLiteral("Could not save the agent settings to %1/agent.json. Check that the account folder "
                                   "is yours alone and writable and that the disk has room, then try again.")
                        .arg(root));
    // A refused write must not leave a file behind, not even an empty one.
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/agent.json")));
  }
}

// The agent's instruction file and the core skills: manifest rules, the
// account file's states, write-once publishing and its crash safety.
#include "agent/native_agent_instructions.h"
#include "agent/native_core_skills.h"
#include "cloud/voza_error.h"
#include "support/setup_writes.h"
#include "support/temporary_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace sylvarin::testing {
namespace {

using NativeCoreSkills::digest;

// A file that cannot be opened reads as empty, so a comparison with expected bytes fails instead
// of stopping the test.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A core-skills folder written by the test: two skills by default.
struct Core {
  QString from = makePrivateDirectory(QStringLiteral("core"));
  QString guide = QStringLiteral("# Guide\n\nWork well.\n");
  // The slug makes up both the id and the folder; the two byte arrays are the contents of
  // instructions.md and SKILL.md.
  struct Skill {
    QString slug;
    QString name;
    QByteArray instructions;
    QByteArray skill;
  };
  std::vector<Skill> skills{{QStringLiteral("varrows-work"), QStringLiteral("Varrows"), "Do varrows.\n", "---\nname: v\n---\n"},
                            {QStringLiteral("codex-work"), QStringLiteral("Codex"), "Do local work.\n", "---\nname: c\n---\n"}};
  // Digests of guides shipped earlier. An account file that matches one is treated as not edited
  // by its owner.
  QJsonArray previous;

  // Sizes and digests are computed from the fields as they are now, so change skills, guide or
  // previous first. To get a manifest that contradicts the files, edit the returned object.
  QJsonObject manifest() const {
    QJsonArray entries;
    for (const Skill& skill : skills) {
      entries.append(QJsonObject{
          {QStringLiteral("kind"), QStringLiteral("builtin")},
          {QStringLiteral("id"), QStringLiteral("builtin:") + skill.slug},
          {QStringLiteral("name"), skill.name},
          {QStringLiteral("description"), QStringLiteral("d")},
          {QStringLiteral("revision"), QStringLiteral("1")},
          {QStringLiteral("path"), QStringLiteral("skills/%1/instructions.md").arg(skill.slug)},
          {QStringLiteral("size"), skill.instructions.size()},
          {QStringLiteral("sha256"), digest(skill.instructions)},
          {QStringLiteral("skill_path"), QStringLiteral("skills/%1/SKILL.md").arg(skill.slug)},
          {QStringLiteral("skill_size"), skill.skill.size()},
          {QStringLiteral("skill_sha256"), digest(skill.skill)}});
    }
    return QJsonObject{{QStringLiteral("format"), 1},
                       {QStringLiteral("agent_sha256"), digest(guide.toUtf8())},
                       {QStringLiteral("skills"), entries},
                       {QStringLiteral("previous_agent_defaults"), previous}};
  }
  // Writes the skill files from the fields but the manifest as given, so the two may disagree on
  // purpose. Files of a skill since removed from the list stay on disk.
  void write(const QJsonObject& manifest) const {
    for (const Skill& skill : skills) {
      QDir().mkpath(from + QStringLiteral("/skills/") + skill.slug);
      writeFile(from + QStringLiteral("/skills/%1/instructions.md").arg(skill.slug), skill.instructions);
      writeFile(from + QStringLiteral("/skills/%1/SKILL.md").arg(skill.slug), skill.skill);
    }
    writeFile(from + QStringLiteral("/manifest.json"), QJsonDocument(manifest).toJson(QJsonDocument::Compact));
  }
  void write() const { write(manifest()); }
};

// Qt's JSON containers are values: the changed skill must be put back into the array and the array
// into the manifest, or the edit would be lost. An undefined value removes the key.
QJsonObject withSkill(QJsonObject manifest, int index, const QString& key, const QJsonValue& value) {
  QJsonArray skills = manifest.value(QStringLiteral("skills")).toArray();
  QJsonObject skill = skills.at(index).toObject();
  if (value.isUndefined()) {
    skill.remove(key);
  } else {
    skill.insert(key, value);
  }
  skills[index] = skill;
  manifest.insert(QStringLiteral("skills"), skills);
  return manifest;
}

// True only for a VozaError of the kind invalidConnection. Work that succeeds or fails with
// another kind gives false, and exceptions of other types pass through to gtest.
bool refused(const std::function<void()>& work) {
  try {
    work();
  } catch (const VozaError& error) {
    return error.kind() == VozaError::Case::invalidConnection;
  }
  return false;
}

TEST(NativeCoreSkills, ManifestRules) {
  const SetupWrites writerUnderTest;
  // The order matters: `files` runs before the manifest is computed, so its changes stay
  // consistent with it, while `edit` runs afterwards and can make the manifest wrong.
  struct Row {
    const char* name;
    std::function<void(Core&)> files;              // changes before the manifest is made
    std::function<QJsonObject(QJsonObject)> edit;  // changes of the manifest
    bool accepted;
  };
  auto same = [](QJsonObject m) { return m; };
  auto none = [](Core&) {};
  // Replaces a top-level member, or removes it when the value is undefined.
  auto top = [](const QString& key, QJsonValue value) {
    return [key, value](QJsonObject m) {
      if (value.isUndefined()) {
        m.remove(key);
      } else {
        m.insert(key, value);
      }
      return m;
    };
  };
  auto skillKey = [](int i, const QString& key, QJsonValue value) {
    return [i, key, value](QJsonObject m) { return withSkill(m, i, key, value); };
  };
  auto previous = [](int count, const QString& digestText) {
    return [count, digestText](Core& core) {
      for (int i = 0; i < count; ++i) core.previous.append(digestText);
    };
  };
  // Adds a third skill beside the two defaults, so codex-work, which the manifest must list, is
  // still there and the slug alone decides.
  auto slug = [](const QString& s) {
    return [s](Core& core) { core.skills.push_back({s, QStringLiteral("Extra"), "x\n", "y\n"}); };
  };
  auto sized = [](qsizetype instructions) {
    return [instructions](Core& core) { core.skills[0].instructions = QByteArray(instructions, 'a'); };
  };
  const QString hex64 = QString(64, QLatin1Char('a'));
  // The bounds come in pairs, the last accepted value and the first refused one, such as 64 and 65
  // previous defaults. In "size off by one", the instructions "Do varrows." and a line break are
  // 12 bytes, so 13 is one too many.
  const std::vector<Row> rows = {
      {"valid", none, same, true},
      {"format 2", none, top(QStringLiteral("format"), 2), false},
      {"guide digest of another guide", none, top(QStringLiteral("agent_sha256"), digest("other")), false},
      {"no previous defaults", none, top(QStringLiteral("previous_agent_defaults"), QJsonValue::Undefined), false},
      {"empty previous defaults", none, same, true},
      {"64 previous defaults", previous(64, hex64), same, true},
      {"65 previous defaults", previous(65, hex64), same, false},
      {"uppercase previous default", previous(1, QString(64, QLatin1Char('A'))), same, true},
      {"previous default of 63", previous(1, QString(63, QLatin1Char('a'))), same, false},
      {"previous default of 65", previous(1, QString(65, QLatin1Char('a'))), same, false},
      {"previous default with g", previous(1, QString(63, QLatin1Char('a')) + QLatin1Char('g')), same, false},
      {"no skills", none, top(QStringLiteral("skills"), QJsonArray()), false},
      {"slug with digits and hyphens", slug(QStringLiteral("a-1-b")), same, true},
      {"slug of 80", slug(QString(80, QLatin1Char('s'))), same, true},
      {"slug of 81", slug(QString(81, QLatin1Char('s'))), same, false},
      {"slug with an uppercase letter", slug(QStringLiteral("Abc")), same, false},
      {"slug with an underscore", slug(QStringLiteral("a_b")), same, false},
      {"empty slug", slug(QString()), same, false},
      {"repeated id", [](Core& c) { c.skills.push_back(c.skills[0]); }, same, false},
      {"without codex-work", [](Core& c) { c.skills.pop_back(); }, same, false},
      {"kind other", none, skillKey(0, QStringLiteral("kind"), QStringLiteral("user")), false},
      {"empty name", none, skillKey(0, QStringLiteral("name"), QString()), false},
      {"no revision", none, skillKey(0, QStringLiteral("revision"), QJsonValue::Undefined), false},
      {"size off by one", none, skillKey(0, QStringLiteral("size"), 13), false},
      {"uppercase digest", none,
       [](QJsonObject m) {
         // The digest keeps its value and changes only its case. A skill's digest is refused in
         // uppercase, although a previous default is accepted that way.
         const QString upper = m.value(QStringLiteral("skills")).toArray().at(0).toObject().value(QStringLiteral("sha256")).toString().toUpper();
         return withSkill(m, 0, QStringLiteral("sha256"), upper);
       },
       false},
      {"path differs", none, skillKey(0, QStringLiteral("path"), QStringLiteral("skills/varrows-work/Instructions.md")), false},
      {"skill file of 524,288 bytes", sized(524288), same, true},
      {"skill file of 524,289 bytes", sized(524289), same, false},
      {"empty skill file", sized(0), same, false},
      {"not UTF-8", [](Core& c) { c.skills[0].instructions = "\xff\xfe"; }, same, false},
      {"total one byte over 4 MiB",
       [](Core& c) {
         // Seven fillers bring 7 x 524,288 = 3,670,016 bytes of instructions and 7 bytes of skill
         // files. The other three default files take 16 + 15 + 16 = 47 bytes, so the first
         // instructions get 524,234 bytes plus one. That is still below the bound for a single
         // file, which leaves the total as the only rule broken.
         for (int i = 0; i < 7; ++i) c.skills.push_back({QStringLiteral("big-%1").arg(i), QStringLiteral("B"), QByteArray(524288, 'b'), "s"});
         c.skills[0].instructions = QByteArray(4194304 - 7 * 524288 - 7 - c.skills[0].skill.size() -
                                                   c.skills[1].instructions.size() - c.skills[1].skill.size() + 1, 'a');
       },
       same, false},
      {"total exactly 4 MiB",
       [](Core& c) {
         // The same sum without the extra byte. That it is accepted shows that the total covers
         // the two files of each skill and not the guide or the manifest.
         for (int i = 0; i < 7; ++i) c.skills.push_back({QStringLiteral("big-%1").arg(i), QStringLiteral("B"), QByteArray(524288, 'b'), "s"});
         c.skills[0].instructions = QByteArray(4194304 - 7 * 524288 - 7 - c.skills[0].skill.size() -
                                                   c.skills[1].instructions.size() - c.skills[1].skill.size(), 'a');
       },
       same, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new core folder and a new account, so an earlier install cannot affect its
    // result.
    Core core;
    row.files(core);
    core.write(row.edit(core.manifest()));
    const QString root = makePrivateDirectory(QStringLiteral("account"));
    if (row.accepted) {
      const NativeCoreSkills::Installation installation = NativeCoreSkills::install(core.from, core.guide, root);
      // The install folder's name is the digest of the manifest file's exact bytes, so a change to
      // the manifest leads to another folder.
      EXPECT_EQ(installation.directory, root + QStringLiteral("/AgentCore/") + digest(readAll(core.from + QStringLiteral("/manifest.json"))));
    } else {
      EXPECT_TRUE(refused([&] { NativeCoreSkills::install(core.from, core.guide, root); }));
    }
  }
}

TEST(NativeCoreSkills, NamesAreSortedByTheWholeLine) {
  const SetupWrites writerUnderTest;
  Core core;
  // The longer id comes first because the whole line is compared: after "codex-work" one line goes
  // on with "-" and the other with ":", and "-" sorts lower. Sorting by id alone would put the
  // shorter one first.
  core.skills.push_back({QStringLiteral("codex-work-extra"), QStringLiteral("Zed"), "x\n", "y\n"});
  core.write();
  const auto installation = NativeCoreSkills::install(core.from, core.guide, makePrivateDirectory(QStringLiteral("account")));
  EXPECT_EQ(installation.names, (QStringList{QStringLiteral("- builtin:codex-work-extra: Zed"),
                                             QStringLiteral("- builtin:codex-work: Codex"),
                                             QStringLiteral("- builtin:varrows-work: Varrows")}));
}

TEST(NativeCoreSkills, SymbolicLinkedSkillFolderIsRefused) {
  Core core;
  core.write();
  const QString moved = core.from + QStringLiteral("/skills/real-codex");
  QDir().rename(core.from + QStringLiteral("/skills/codex-work"), moved);
  // The target is relative and resolves inside the skills folder, so the files can still be read
  // through the link with the bytes the manifest states.
  ASSERT_EQ(::symlink("real-codex", QFile::encodeName(core.from + QStringLiteral("/skills/codex-work")).constData()), 0);
  EXPECT_TRUE(refused([&] { NativeCoreSkills::install(core.from, core.guide, makePrivateDirectory(QStringLiteral("a"))); }));
}

TEST(NativeCoreSkills, SecondRunWritesNothingAndATamperedInstallIsRefused) {
  const SetupWrites writerUnderTest;
  Core core;
  core.write();
  const QString root = makePrivateDirectory(QStringLiteral("account"));
  const auto first = NativeCoreSkills::install(core.from, core.guide, root);
  const QString file = first.directory + QStringLiteral("/skills/varrows-work/instructions.md");
  struct stat before {};
  ::stat(QFile::encodeName(file).constData(), &before);
  const auto second = NativeCoreSkills::install(core.from, core.guide, root);
  EXPECT_EQ(second.directory, first.directory);
  struct stat after {};
  ::stat(QFile::encodeName(file).constData(), &after);
  // Replacing the file would give a new inode, and writing into it would move its modification
  // time; both must stay as they were.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // Another manifest gets its own folder; the old one stays.
  core.skills[0].instructions = "Changed.\n";
  core.write();
  const auto third = NativeCoreSkills::install(core.from, core.guide, root);
  EXPECT_NE(third.directory, first.directory);
  EXPECT_TRUE(QFileInfo(first.directory).isDir());

  writeFile(file, "edited by hand\n");
  // Going back to the first content gives the first manifest again, and so the first folder, where
  // the edited file no longer matches. The install refuses it and does not repair it.
  core.skills[0].instructions = "Do varrows.\n";
  core.write();
  EXPECT_TRUE(refused([&] { NativeCoreSkills::install(core.from, core.guide, root); }));
}

TEST(NativeCoreSkills, WriteThatFailsHalfwayLeavesNoFileUnderTheName) {
  const SetupWrites writerUnderTest;
  // The file-size limit cuts the write after a few bytes, as a full disk or a
  // crash would; the name must not appear with the cut bytes.
  const QString dir = makePrivateDirectory(QStringLiteral("publish"));
  const QString path = dir + QStringLiteral("/AGENTS.md");
  const QByteArray bytes(4096, 'g');
  {
    struct sigaction ignore {};
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error the code under test can handle.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    struct rlimit small = limit;
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Results are kept in variables and checked after the limit is restored, because gtest's own
    // output may go to a file and would be cut by the same limit.
    const bool refusal = refused([&] { NativeCoreSkills::writeOnce(bytes, path); });
    // publishIfAbsent() may report the failed write by returning false or by throwing; both count
    // as not seeded.
    const bool seeded = [&] {
      try {
        return NativeCoreSkills::publishIfAbsent(bytes, path);
      } catch (const VozaError&) {
        return false;
      }
    }();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_TRUE(refusal);
    EXPECT_FALSE(seeded);
  }
  EXPECT_FALSE(QFileInfo::exists(path));
  // Hidden entries are listed too, so a leftover temporary file would be found whatever its name.
  EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 0);
  // The next run succeeds, and then accepts only identical bytes.
  NativeCoreSkills::writeOnce(bytes, path);
  EXPECT_EQ(readAll(path), bytes);
  // Writing the same bytes again is accepted, while other bytes under an existing name are
  // refused.
  NativeCoreSkills::writeOnce(bytes, path);
  EXPECT_TRUE(refused([&] { NativeCoreSkills::writeOnce("other", path); }));
}

TEST(NativeCoreSkills, WithoutUnnamedFilesTheTemporaryStaysOutOfTheFolder) {
  const SetupWrites writerUnderTest;
  // The switch belongs to no object and outlasts this test, so the last line must turn it off for
  // later tests. The checks here are EXPECT, not ASSERT, so that a failed one does not skip that
  // line.
  NativeCoreSkills::refuseUnnamedFilesForTesting(true);
  // The target folder gets a parent of its own, so a temporary file left beside the folder would
  // show up as well as one left in it.
  const QString parent = makePrivateDirectory(QStringLiteral("parent"));
  const QString dir = parent + QStringLiteral("/RuntimeInstructions");
  NativeCoreSkills::directory(dir);
  const QString path = dir + QStringLiteral("/AGENTS.md");
  const QByteArray bytes(4096, 'g');
  auto entries = [](const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  };
  {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    struct rlimit small = limit;
    // As in the test before, a 4,096-byte write stops at 100 bytes, this time on the way that uses
    // a named temporary.
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const bool refusal = refused([&] { NativeCoreSkills::writeOnce(bytes, path); });
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_TRUE(refusal);
  }
  EXPECT_TRUE(entries(dir).isEmpty());
  // The folder itself must be the parent's one entry, so the failed write left nothing there
  // either.
  EXPECT_EQ(entries(parent), QStringList{QStringLiteral("RuntimeInstructions")});
  NativeCoreSkills::writeOnce(bytes, path);
  EXPECT_EQ(readAll(path), bytes);
  EXPECT_EQ(entries(dir), QStringList{QStringLiteral("AGENTS.md")});
  EXPECT_EQ(entries(parent), QStringList{QStringLiteral("RuntimeInstructions")});
  // The name is never replaced, also on this way.
  EXPECT_FALSE(NativeCoreSkills::publishIfAbsent("other", path));
  EXPECT_TRUE(refused([&] { NativeCoreSkills::writeOnce("other", path); }));
  // Neither refused call may have changed the bytes already published.
  EXPECT_EQ(readAll(path), bytes);
  NativeCoreSkills::refuseUnnamedFilesForTesting(false);
}

struct Account {
  QString root = makePrivateDirectory(QStringLiteral("account"));
  Core core;
  // The core is on disk from the start; a test that changes a field of `core` must call
  // core.write() again before prepare().
  Account() { core.write(); }
  QString accountFile() const { return root + QStringLiteral("/Instructions/AGENTS.md"); }
  // The guide is passed from memory while the manifest is read from disk, so a guide changed
  // without a new write would no longer match its digest.
  NativeAgentInstructions::Prepared prepare() const {
    return NativeAgentInstructions::prepare(core.guide, root, core.from);
  }
};

TEST(NativeAgentInstructions, AccountFileStates) {
  const SetupWrites writerUnderTest;
  // This tail follows the guide in each accepted case, with codex-work before varrows-work because
  // the names are sorted.
  const QString skillsPart = QStringLiteral(
      "\n\n## Installed core skills\n\n- builtin:codex-work: Codex\n- builtin:varrows-work: Varrows\n");
  const QString oldGuide = QStringLiteral("# Old guide\n");
  struct Row {
    const char* name;
    std::function<void(Account&)> setUp;  // before the call; the folder exists
    QString accountSection;               // empty: none
    bool refusedCall;
  };
  // An account file that is absent or holds a current or earlier guide adds nothing to the text.
  // An edited one is appended whole, and the remaining states are refused.
  const std::vector<Row> rows = {
      {"absent: seeded with the guide", [](Account&) {}, {}, false},
      {"holds the guide", [](Account& a) { writeFile(a.accountFile(), a.core.guide.toUtf8()); }, {}, false},
      {"holds the guide in another normal form",
       [](Account& a) {
         // The guide has the accented letter as one code point and the account file has it as "e"
         // with a combining accent. The bytes differ, but the file must still count as the guide
         // and add no account section.
         a.core.guide = QStringLiteral("Caf\u00e9\n");
         a.core.write();
         writeFile(a.accountFile(), QStringLiteral("Cafe\u0301\n").toUtf8());
       },
       {}, false},
      {"holds an earlier guide",
       [&](Account& a) {
         // Listing the old guide's digest marks the file as a former default. The text must then
         // hold the new guide and no account section; without the entry the file would look like
         // an owner's edit.
         a.core.previous.append(digest(oldGuide.toUtf8()));
         a.core.write();
         writeFile(a.accountFile(), oldGuide.toUtf8());
       },
       {}, false},
      {"edited by the owner",
       [](Account& a) { writeFile(a.accountFile(), a.core.guide.toUtf8() + "Always answer in French.\n"); },
       QStringLiteral("# Guide\n\nWork well.\nAlways answer in French.\n"), false},
      {"emptied", [](Account& a) { writeFile(a.accountFile(), QByteArray()); }, {}, true},
      {"a symbolic link",
       [](Account& a) {
         // The target is an ordinary file with valid text, so the link is what sets this row
         // apart.
         writeFile(a.root + QStringLiteral("/elsewhere.md"), "x\n");
         ::symlink("../elsewhere.md", QFile::encodeName(a.accountFile()).constData());
       },
       {}, true},
      {"a hard link",
       [](Account& a) {
         // The second name raises the file's link count to 2 while its content stays valid.
         writeFile(a.accountFile(), "x\n");
         ::link(QFile::encodeName(a.accountFile()).constData(), QFile::encodeName(a.root + QStringLiteral("/twin.md")).constData());
       },
       {}, true},
      {"an extra hidden file", [](Account& a) { writeFile(a.root + QStringLiteral("/Instructions/.AGENTS.md.swp"), "x"); }, {}, true},
      {"open to the group", [](Account& a) { writeFile(a.accountFile(), "x\n", 0640); }, {}, true},
      {"not UTF-8", [](Account& a) { writeFile(a.accountFile(), "\xff\n"); }, {}, true},
      {"edited, starting with a byte-order mark",
       [](Account& a) { writeFile(a.accountFile(), "\xef\xbb\xbfMine.\n"); },
       QStringLiteral("\ufeffMine.\n"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Account account;
    // The mode is set explicitly because mkpath() follows the umask, and several rows need the
    // folder before prepare() is called.
    QDir().mkpath(account.root + QStringLiteral("/Instructions"));
    ::chmod(QFile::encodeName(account.root + QStringLiteral("/Instructions")).constData(), 0700);
    row.setUp(account);
    if (row.refusedCall) {
      EXPECT_TRUE(refused([&] { account.prepare(); }));
      continue;
    }
    const auto prepared = account.prepare();
    QString expected = account.core.guide + skillsPart;
    if (!row.accountSection.isEmpty()) {
      expected += QStringLiteral("\n## Account instructions within Vezivud scope\n\n") + row.accountSection;
    }
    EXPECT_EQ(prepared.text, expected);
    // The runtime folder is named by the digest of the composed text, so a different guide, skill
    // list or account section gets a folder of its own.
    EXPECT_EQ(prepared.directory, account.root + QStringLiteral("/RuntimeInstructions/") + digest(expected.toUtf8()));
    EXPECT_EQ(readAll(prepared.directory + QStringLiteral("/AGENTS.md")), expected.toUtf8());
    struct stat info {};
    ::stat(QFile::encodeName(account.accountFile()).constData(), &info);
    // The mode is checked in each accepted state, both for the file prepare() seeds and for those
    // the rows wrote.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST(NativeAgentInstructions, FirstRunSeedsTheGuideAndASecondRunWritesNothing) {
  const SetupWrites writerUnderTest;
  Account account;
  const auto first = account.prepare();
  EXPECT_EQ(readAll(account.accountFile()), account.core.guide.toUtf8());
  struct stat before {};
  ::stat(QFile::encodeName(first.directory + QStringLiteral("/AGENTS.md")).constData(), &before);
  const auto second = account.prepare();
  EXPECT_EQ(second.directory, first.directory);
  EXPECT_EQ(second.text, first.text);
  struct stat after {};
  ::stat(QFile::encodeName(first.directory + QStringLiteral("/AGENTS.md")).constData(), &after);
  // The same inode shows that the second run did not put a new file in the place of the first.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Deleted by the owner: seeded again.
  QFile::remove(account.accountFile());
  // Seeding gives the account the same guide as before, so the composed text and the folder named
  // after it are the same too.
  EXPECT_EQ(account.prepare().directory, first.directory);
  EXPECT_EQ(readAll(account.accountFile()), account.core.guide.toUtf8());

  // Without a core folder: the account folder and its text.
  const auto plain = NativeAgentInstructions::prepare(account.core.guide, account.root, std::nullopt);
  EXPECT_EQ(plain.directory, account.root + QStringLiteral("/Instructions"));
  EXPECT_EQ(plain.text, account.core.guide);
}

TEST(NativeAgentInstructions, ComposedTextBound) {
  const SetupWrites writerUnderTest;
  // The composed text is the guide plus a fixed tail; size the guide so the
  // text lands exactly on the bound, then one byte over.
  const QString tail = QStringLiteral(
      "\n\n## Installed core skills\n\n- builtin:codex-work: Codex\n- builtin:varrows-work: Varrows\n");
  for (const int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Account account;
    // The tail is 88 bytes, so the guide has 65,448 letters for a text of exactly 65,536 bytes and
    // 65,449 for one byte over. With ASCII letters, characters and bytes are the same count.
    account.core.guide = QString(65536 - tail.size() + extra, QLatin1Char('g'));
    // The manifest states the guide's digest and has to be written again; otherwise the call could
    // fail for that reason and not for the bound.
    account.core.write();
    if (extra == 0) {
      EXPECT_EQ(account.prepare().text.toUtf8().size(), 65536);
    } else {
      EXPECT_TRUE(refused([&] { account.prepare(); }));
    }
  }
}

TEST(NativeAgentInstructions, CutRuntimeFileFromAnEarlierCrashCannotExistUnderItsName) {
  const SetupWrites writerUnderTest;
  // The runtime file is only ever linked in complete: a stray partial copy
  // (as an interrupted plain write would leave) is refused, never used; with
  // publishing, nothing but complete files appear, which this run proves by
  // finding exactly one complete entry.
  Account account;
  const auto prepared = account.prepare();
  const QStringList entries = QDir(prepared.directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  EXPECT_EQ(entries, QStringList{QStringLiteral("AGENTS.md")});
  // The inputs are unchanged, so the next prepare() composes the same text and reaches this same
  // folder, where it finds only the first 10 bytes.
  writeFile(prepared.directory + QStringLiteral("/AGENTS.md"), prepared.text.toUtf8().left(10));
  EXPECT_TRUE(refused([&] { account.prepare(); }));
}

TEST(NativeAgentInstructions, ShippedResourcesInstall) {
  const SetupWrites writerUnderTest;
  // The guide and skills the application ships, with their generated manifest.
  const QString resources = QStringLiteral(SYLVARIN_RESOURCES_PATH);
  const QString guide = QString::fromUtf8(readAll(resources + QStringLiteral("/AGENTS.md")));
  const auto prepared =
      NativeAgentInstructions::prepare(guide, makePrivateDirectory(QStringLiteral("account")), resources + QStringLiteral("/VezivudCore"));
  // Only the start of each line is checked, so a skill's display name can change without breaking
  // this test.
  EXPECT_TRUE(prepared.text.contains(QStringLiteral("- builtin:varrows-work: ")));
  EXPECT_TRUE(prepared.text.contains(QStringLiteral("- builtin:codex-work: ")));
}

}  // namespace
}  // namespace sylvarin::testing

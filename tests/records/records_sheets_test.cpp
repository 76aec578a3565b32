// The entity sheet and its tabs over a signed-in AppState and the stand-in
// service, offscreen.
#include "organisation_fixture.h"

#include "ui/file_dialog_picker.h"
#include "ui/long_text.h"
#include "ui/plain_button.h"
#include "ui/sheet_overlay.h"
#include "calendar/views/meetings_page.h"
#include "platform/spawn.h"
#include "records/views/communication_page.h"
#include "records/views/dossier_page.h"
#include "records/views/entity_files_page.h"
#include "records/views/entity_page.h"
#include "mailboxes/views/entity_mails_page.h"
#include "records/views/related_page.h"
#include "records/views/removed_entities_page.h"
#include "tasks/views/day_field.h"
#include "ui/outside_text.h"
#include "ui/text_entry_list.h"
#include "ui/wrapped_text.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <QTest>

namespace sylvarin::testing {
namespace {

// Answers every panel with the paths it was given, or cancels.
class ScriptedPicker : public FilePicker {
 public:
  std::optional<QStringList> answer;
  int opened = 0;
  void openFiles(const OpenRequest&, Done done) override {
    ++opened;
    done(answer);
  }
  void saveFile(const SaveRequest&, Done done) override {
    ++opened;
    done(answer);
  }
};

class RecordSheets : public OrganisationFixture {
 protected:
  static void waitFor(const std::function<bool()>& condition) { ASSERT_TRUE(QTest::qWaitFor(condition, 10000)); }
  void waitForRequest(const QString& method, const QString& prefix) {
    waitFor([&] { return !requests(method, prefix).isEmpty(); });
  }
  CloudRecord record(int n) { return *entity(entityID(n)); }
  // Serves a dossier of these sections for entity 1 and opens `sheet` (an
  // entity page over it) on its Dossier tab, ready to be shown.
  DossierPage* dossierTab(EntityPage& sheet, const QJsonObject& data) {
    fault("GET", "/api/clients/" + entityID(1) + "/dossier",
          {{"status", 200}, {"body", QJsonObject{{"data", data}, {"followup", QJsonObject{}}}}});
    sheet.resize(1100, 800);
    sheet.show();
    waitFor([&] { return !sheet.editor()->loading(); });
    sheet.selectTab(QStringLiteral("Dossier"));
    return sheet.dossierPage();
  }
};

TEST_F(RecordSheets, AddEntityShowsNoTabsStartsOnTheVarrowAndSavesUnderItsId) {
  state().setNewEntityVarrow(varrowB);
  EntityPage page(state(), std::nullopt);
  bool dismissed = false;
  QObject::connect(&page, &EntityPage::dismissed, [&] { dismissed = true; });
  page.show();
  waitFor([&] { return !page.editor()->loading(); });
  EXPECT_EQ(page.titleLabel()->text(), QStringLiteral("Add entity"));
  EXPECT_FALSE(page.tabBar()->isVisible());
  EXPECT_FALSE(page.removeButton()->isVisible());
  EXPECT_TRUE(page.removedButton()->isVisible());
  EXPECT_EQ(page.varrowPicker()->currentData().toString(), varrowB);
  page.field("name")->lineEdit()->setText(QStringLiteral("Quarry Ltd"));
  emit page.field("name")->valueChanged(QStringLiteral("Quarry Ltd"));
  const int bg = page.countryPicker()->findData(QStringLiteral("BG"));
  ASSERT_GT(bg, 0);
  EXPECT_EQ(page.countryPicker()->itemText(bg), QStringLiteral("Bulgaria"));
  page.countryPicker()->setCurrentIndex(bg);
  emit page.countryPicker()->activated(bg);
  runSync(page.save());
  EXPECT_TRUE(dismissed);
  const QString id = page.editor()->identity();
  const QJsonObject stored = runSync(state().sessionCloud()->json("/api/clients/" + id)).value("client").toObject();
  EXPECT_EQ(stored.value("name").toString(), QStringLiteral("Quarry Ltd"));
  EXPECT_EQ(stored.value("country").toString(), QStringLiteral("BG"));
  EXPECT_EQ(stored.value("varrow").toString(), varrowB);
  // The reload brought it into the workspace.
  EXPECT_NE(entity(id), nullptr);
}

TEST_F(RecordSheets, WithoutAStartingVarrowThePickerShowsNoVarrow) {
  state().setNewEntityVarrow(QString());
  EntityPage page(state(), std::nullopt);
  page.show();
  waitFor([&] { return !page.editor()->loading(); });
  EXPECT_EQ(page.varrowPicker()->currentText(), QStringLiteral("No varrow"));
}

TEST_F(RecordSheets, AFailedReloadStillClosesAndClosingMidSaveDismissesNothing) {
  {
    EntityPage page(state(), record(1));
    bool dismissed = false;
    QObject::connect(&page, &EntityPage::dismissed, [&] { dismissed = true; });
    page.show();
    waitFor([&] { return !page.editor()->loading(); });
    EXPECT_TRUE(page.tabBar()->isVisible());
    service.setFaults(QJsonArray{QJsonObject{{"method", "GET"}, {"path", "/api/clients"}, {"times", 5},
                                             {"action", QJsonObject{{"status", 500}}}}});
    runSync(page.save());
    EXPECT_TRUE(dismissed);
    service.setFaults({});
  }
  EntityPage page(state(), record(2));
  bool dismissed = false;
  QObject::connect(&page, &EntityPage::dismissed, [&] { dismissed = true; });
  page.show();
  waitFor([&] { return !page.editor()->loading(); });
  fault("PATCH", "/api/clients/" + entityID(2), {{"hold", true}});
  service.clearLog();
  auto save = page.save();
  waitForRequest("PATCH", "/api/clients/" + entityID(2));
  page.hide();
  service.control("POST", "/__control/release");
  runSync(std::move(save));
  EXPECT_FALSE(dismissed);
  // The save completed and the workspace was read again.
  EXPECT_EQ(page.editor()->saved()->fields.value("revision"), QJsonValue(2));
  EXPECT_FALSE(requests("GET", "/api/clients").isEmpty());
}

TEST_F(RecordSheets, RemovalAsksFirstAndRemoveThenRestore) {
  EntityPage page(state(), record(3));
  bool dismissed = false;
  QObject::connect(&page, &EntityPage::dismissed, [&] { dismissed = true; });
  page.show();
  waitFor([&] { return !page.editor()->loading(); });
  page.askRemove();
  QMessageBox* question = page.removalQuestion();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->text(), QStringLiteral("Remove this entity?"));
  EXPECT_EQ(question->informativeText(), QStringLiteral("You can restore it from Removed."));
  question->escapeButton()->click();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(dismissed);
  EXPECT_TRUE(requests("DELETE", "/api/clients/").isEmpty());
  page.askRemove();
  for (QAbstractButton* button : page.removalQuestion()->buttons())
    if (button->text() == QStringLiteral("Remove")) button->click();
  waitFor([&] { return dismissed; });
  EXPECT_EQ(entity(entityID(3)), nullptr);

  // Restore from "Removed": a double press sends one request.
  RemovedEntitiesPage removed(state());
  removed.show();
  waitFor([&] { return !removed.loading(); });
  const auto found = std::find_if(removed.rows().begin(), removed.rows().end(),
                                  [](const CloudRecord& r) { return r.id() == entityID(3); });
  ASSERT_NE(found, removed.rows().end());
  const CloudRecord row = *found;
  service.clearLog();
  auto first = removed.restore(row);
  auto second = removed.restore(row);
  runSync(std::move(second));
  runSync(std::move(first));
  EXPECT_EQ(requests("POST", "/api/clients/" + entityID(3) + "/restore").size(), 1);
  EXPECT_NE(entity(entityID(3)), nullptr);
  EXPECT_TRUE(std::none_of(removed.rows().begin(), removed.rows().end(),
                           [](const CloudRecord& r) { return r.id() == entityID(3); }));
}

TEST_F(RecordSheets, RemovedListRepliesAndClosingMidRestoreStillReloads) {
  {
    fault("GET", "/api/clients", {{"status", 200}, {"body", QJsonArray{}}});
    RemovedEntitiesPage page(state());
    page.show();
    waitFor([&] { return !page.loading(); });
    EXPECT_EQ(page.error(), QStringLiteral("Invalid cloud response."));
    EXPECT_TRUE(page.emptyLabel()->isVisible());
  }
  runSync(state().sessionCloud()->json("/api/clients/" + entityID(4), "DELETE"));
  runSync(state().reload());
  RemovedEntitiesPage page(state());
  page.show();
  waitFor([&] { return !page.loading(); });
  CloudRecord row;
  for (const CloudRecord& r : page.rows())
    if (r.id() == entityID(4)) row = r;
  ASSERT_EQ(row.id(), entityID(4));
  // Another id in the reply: nothing changes, no reload.
  fault("POST", "/api/clients/" + entityID(4) + "/restore", {{"status", 200}, {"body", QJsonObject{{"client", QJsonObject{{"id", entityID(1)}}}}}});
  service.clearLog();
  runSync(page.restore(row));
  EXPECT_TRUE(requests("GET", "/api/clients").isEmpty());
  EXPECT_EQ(page.error(), QString());
  EXPECT_FALSE(page.busy());
  // Closing while the restore runs still refreshes the workspace. The log
  // still holds the restore above: cleared, the wait below sees this one
  // arrive (else the release could come before it is held).
  fault("POST", "/api/clients/" + entityID(4) + "/restore", {{"hold", true}});
  service.clearLog();
  auto restore = page.restore(row);
  waitForRequest("POST", "/api/clients/" + entityID(4) + "/restore");
  page.hide();
  service.control("POST", "/__control/release");
  runSync(std::move(restore));
  EXPECT_NE(entity(entityID(4)), nullptr);
}

// "Removed" and a file's preview stand on the entity's sheet; when the shell
// closes that sheet (sign-out, another account) they must not stay behind
// showing the account's records.
TEST_F(RecordSheets, SheetsStackedOnTheEntitySheetCloseWithIt) {
  QWidget window;
  window.resize(1400, 900);
  auto* sheets = new SheetHost(&window);
  window.show();
  auto* page = new EntityPage(state(), record(1));
  QPointer<SheetOverlay> entitySheet = sheets->present(page);
  waitFor([&] { return !page->editor()->loading(); });
  page->showRemoved();
  QPointer<QWidget> removed = page->removedSheet();
  ASSERT_TRUE(removed);
  page->selectTab(QStringLiteral("Files"));
  auto* files = qobject_cast<EntityFilesPage*>(page->tabPage());
  ASSERT_NE(files, nullptr);
  files->preview(CloudRecord(QJsonObject{{"id", "ffffffff-0000-4000-8000-000000000001"}, {"name", "plan.pdf"},
                                         {"kind", "pdf"}}));
  QPointer<QWidget> preview = files->previewSheet();
  ASSERT_TRUE(preview);
  ASSERT_EQ(sheets->sheets().size(), 3);
  sheets->close(entitySheet);
  EXPECT_TRUE(sheets->sheets().isEmpty());
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(removed);
  EXPECT_FALSE(preview);
}

// A file's name comes from the service: an ampersand in it is shown as
// written, never taken as a keyboard mnemonic.
TEST_F(RecordSheets, AnAmpersandInAFilesNameIsShownAsWritten) {
  service.control("PUT", "/__control/records/files",
                  QJsonObject{{"entity", entityID(1)},
                              {"record", QJsonObject{{"id", "ffffffff-0000-4000-8000-00000000000a"},
                                                     {"name", "Q&A notes.txt"},
                                                     {"size", 2},
                                                     {"kind", "text"},
                                                     {"created_at", 1767225600}}},
                              {"content_base64", "aGk="}});
  EntityFilesPage page(state().sessionCloud(), entityID(1), std::make_shared<ScriptedPicker>());
  page.show();
  const QString id = "ffffffff-0000-4000-8000-00000000000a";
  auto row = [&]() -> const EntityFilesPage::Row* {
    for (const EntityFilesPage::Row& r : page.rows())
      if (r.id == id) return &r;
    return nullptr;
  };
  waitFor([&] { return row() != nullptr; });
  const QString text = row()->name->text();
  EXPECT_TRUE(QKeySequence::mnemonic(text).isEmpty()) << text.toStdString();
  EXPECT_EQ(text, "Q&&A notes.txt");
}

// A file's name comes from the service; as the save dialog's proposal it is
// a name only and never moves the dialog to a folder of its choosing.
TEST_F(RecordSheets, TheSaveDialogProposesOnlyTheLastComponentOfAFilesName) {
  QTemporaryDir elsewhere;
  ASSERT_TRUE(elsewhere.isValid());
  FileDialogPicker picker;
  bool answered = false;
  picker.saveFile({QStringLiteral("Save file"), elsewhere.filePath(QStringLiteral("notes.txt"))},
                  [&](std::optional<QStringList>) { answered = true; });
  QFileDialog* dialog = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible()) dialog = found;
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(dialog->directory().absolutePath(), QDir(elsewhere.path()).absolutePath());
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), QStringLiteral("notes.txt"));
  dialog->reject();
  EXPECT_TRUE(answered);
}

TEST_F(RecordSheets, DossierUpdatedReplacesTheFormAndASecondGoalSaveCarriesTheNewRevision) {
  EntityPage page(state(), record(1));
  page.show();
  waitFor([&] { return !page.editor()->loading(); });
  page.editor()->setText("name", QStringLiteral("Unsaved edit"));
  page.selectTab(QStringLiteral("Dossier"));
  DossierPage* dossier = page.dossierPage();
  ASSERT_NE(dossier, nullptr);
  dossier->show();
  waitFor([&] { return !dossier->data().isEmpty(); });
  EXPECT_EQ(dossier->statusLabel()->text(), QStringLiteral("Awaiting reply"));
  EXPECT_EQ(dossier->dueLabel()->text(), QStringLiteral("Follow-up 1 due 2026-01-20"));
  // Only the non-empty outreach members, each as a labelled value.
  QStringList outreach;
  for (QWidget* row : dossier->outreachBox()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (!row->objectName().isEmpty()) outreach.append(row->objectName());
  EXPECT_EQ(outreach, (QStringList{"Reason", "Initial letter sent"}));
  EXPECT_EQ(dossier->shownValue("Organization"), QStringLiteral("Birch is a family business with three sites."));
  dossier->editGoal();
  dossier->setGoal(QString(1000, u'g'));
  EXPECT_TRUE(dossier->saveButton()->isEnabled());
  dossier->setGoal(QString(1001, u'g'));
  EXPECT_FALSE(dossier->saveButton()->isEnabled());
  // Graphemes, not code units: 1000 flags of two code points each.
  QString flags;
  for (int i = 0; i < 1000; ++i) flags += QString::fromUtf8("\U0001F1E7\U0001F1EC");
  dossier->setGoal(flags);
  EXPECT_TRUE(dossier->saveButton()->isEnabled());
  dossier->setGoal(QStringLiteral("Win the pilot"));
  service.clearLog();
  auto one = dossier->saveGoal();
  auto two = dossier->saveGoal();
  runSync(std::move(two));
  runSync(std::move(one));
  EXPECT_EQ(requests("PATCH", "/api/clients/" + entityID(1)).size(), 1);
  EXPECT_EQ(page.editor()->text("goal"), QStringLiteral("Win the pilot"));
  EXPECT_EQ(page.editor()->text("name"), QStringLiteral("Birch"));
  EXPECT_FALSE(dossier->editingGoal());
  EXPECT_EQ(dossier->record().fields.value("revision"), QJsonValue(2));
  dossier->editGoal();
  dossier->setGoal(QStringLiteral("Win the pilot twice"));
  runSync(dossier->saveGoal());
  EXPECT_EQ(dossier->error(), QString());
  EXPECT_EQ(page.editor()->saved()->fields.value("revision"), QJsonValue(3));
}

// A logged conversation and a dossier section of megabytes give their
// labels a start, the whole one "Show all" away: a label lays its whole text
// out for every width asked and every paint.
TEST_F(RecordSheets, LongCommunicationsAndDossierSectionsShowTheirStart) {
  const QString huge = QStringLiteral("Notes of the call, line by line.\n").repeated(40'000);  // 1.3 M characters
  const QString dossierPath = "/api/clients/" + entityID(1) + "/dossier";
  const QString logPath = "/api/clients/" + entityID(1) + "/communications";
  // Opens the view over a reply that holds `huge`; returns the label that shows it.
  const struct {
    const char* name;
    QString path;
    QJsonObject reply;
  } cases[] = {
      {"communication", logPath,
       QJsonObject{{"communications", QJsonArray{QJsonObject{{"id", "c1"}, {"happened_on", "2026-01-02"},
                                                             {"channel", huge}, {"body", huge}}}}}},
      {"dossier", dossierPath, QJsonObject{{"data", QJsonObject{{"organization", huge}}}, {"followup", QJsonObject{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("GET", c.path, {{"status", 200}, {"body", c.reply}});
    std::unique_ptr<QWidget> view;
    QLabel* shown = nullptr;
    // The log draws its rows (what a row shows is the model's), the Dossier
    // its sections.
    std::optional<QString> rowShown;
    if (c.path == logPath) {
      auto* log = new CommunicationPage(state().sessionCloud(), entityID(1), nullptr);
      view.reset(log);
      log->show();
      waitFor([&] { return log->entries().size() == 1; });
      ASSERT_EQ(log->log()->entries().rowCount(), 1);
      const TextEntryModel::Row& row = log->log()->entries().row(0);
      EXPECT_LE(row.heading.size(), LongText::labelCharacters + 1);
      EXPECT_LE(row.shown.size(), LongText::labelCharacters);
      rowShown = row.shown;
    } else {
      auto* page = new EntityPage(state(), record(1));
      view.reset(page);
      page->show();
      waitFor([&] { return !page->editor()->loading(); });
      page->selectTab(QStringLiteral("Dossier"));
      DossierPage* dossier = page->dossierPage();
      ASSERT_NE(dossier, nullptr);
      dossier->show();
      waitFor([&] { return !dossier->data().isEmpty(); });
      // The sections are wrapped texts laid out once per width.
      for (WrappedText* text : dossier->findChildren<WrappedText*>()) {
        EXPECT_LE(text->text().size(), LongText::labelCharacters + 1);
        if (text->text() == dossier->shownValue("Organization")) rowShown = text->text();
      }
    }
    ASSERT_TRUE(shown || rowShown);
    for (QLabel* label : view->findChildren<QLabel*>())
      EXPECT_LE(label->text().size(), LongText::labelCharacters + 1) << label->text().left(60).toStdString();
    const QString start = shown ? shown->text() : *rowShown;
    EXPECT_TRUE(huge.startsWith(start));
    EXPECT_FALSE(start.isEmpty());
    // Rows put in a layout are shown on the next turn of the event loop.
    PlainButton* all = nullptr;
    waitFor([&] {
      for (PlainButton* button : view->findChildren<PlainButton*>("showAll"))
        if (button->isVisibleTo(view.get())) all = button;
      return all != nullptr;
    });
    ASSERT_TRUE(all);
    EXPECT_EQ(all->title(), LongText::showAllText(huge));
    all->click();
    auto* whole = view->findChild<LongTextWhole*>("longTextWhole");
    ASSERT_TRUE(whole);
    waitFor([&] { return !whole->loading(); });
    EXPECT_EQ(whole->whole(), huge);
    delete whole->window();
  }
}

TEST_F(RecordSheets, ABookingAfterTheAccountChangedDoesNothing) {
  EntityPage page(state(), record(1));
  bool dismissed = false;
  QObject::connect(&page, &EntityPage::dismissed, [&] { dismissed = true; });
  runSync(state().signOut(std::nullopt));
  page.onBooked(QStringLiteral("0b7e5d8c-55aa-4c2e-9d7f-0a1b2c3d4e5f"));
  EXPECT_FALSE(dismissed);
  EXPECT_FALSE(state().selectedChatID());
}

TEST_F(RecordSheets, CommunicationDayReceiptAndLimits) {
  ManualClock wall;
  // 23:30 UTC on 14 January is already the 15th in Sofia.
  wall.setWall(Clock::WallTimePoint{} + std::chrono::seconds(1768433400));
  CommunicationPage page(state().sessionCloud(), entityID(1), &wall);
  EXPECT_EQ(page.day(), QStringLiteral("2026-01-15"));
  EXPECT_EQ(page.channel(), QStringLiteral("note"));
  page.show();
  waitFor([&] { return !page.entries().isEmpty() || !page.error().isEmpty(); });
  EXPECT_EQ(page.error(), QString());
  EXPECT_EQ(page.entries().size(), 3);
  EXPECT_EQ(page.shownHeaders().size(), 3);
  EXPECT_EQ(page.error(), QString());
  // The service's order, not the days'.
  EXPECT_EQ(page.shownHeaders()[2], QString::fromUtf8("2025-11-02 \u00b7 Meeting"));
  page.setNote(QStringLiteral("  \n "));
  EXPECT_FALSE(page.canAdd());
  page.setNote(QString(20000, u'n'));
  EXPECT_TRUE(page.canAdd());
  page.setNote(QString(20001, u'n'));
  EXPECT_FALSE(page.canAdd());
  page.setNote(QStringLiteral(" Called about the pilot "));
  page.setDay(QString());
  EXPECT_FALSE(page.canAdd());
  page.setDay(QStringLiteral("2026-01-15"));
  page.setChannel(QStringLiteral("call"));
  const QString receipt = page.receipt();
  fault("POST", "/api/clients/" + entityID(1) + "/communications", {{"status", 503}, {"body", QJsonObject{{"error", "Try later."}}}});
  runSync(page.add());
  EXPECT_EQ(page.error(), QStringLiteral("Try later."));
  EXPECT_EQ(page.receipt(), receipt);
  EXPECT_EQ(page.note(), QStringLiteral(" Called about the pilot "));
  service.clearLog();
  runSync(page.add());
  const QJsonArray posts = requests("POST", "/api/clients/" + entityID(1) + "/communications");
  ASSERT_EQ(posts.size(), 1);
  const QJsonObject body = bodyOf(posts[0]);
  EXPECT_EQ(body, (QJsonObject{{"id", receipt}, {"body", " Called about the pilot "}, {"channel", "call"}, {"happened_on", "2026-01-15"}}));
  EXPECT_NE(page.receipt(), receipt);
  EXPECT_EQ(page.note(), QString());
  EXPECT_EQ(page.error(), QString());
  EXPECT_EQ(page.shownHeaders().size(), 4);
}

// Typing changes the form and the candidates only: the rows built from the
// loaded records stay as they are.
TEST_F(RecordSheets, TypingKeepsTheRowsOfTheRelatedAndCommunicationLists) {
  auto deferredDeletes = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); };
  RelatedPage related(state(), record(1));
  related.show();
  waitFor([&] { return related.loaded(); });
  related.setTarget(entityID(3));
  runSync(related.connectTarget());
  ASSERT_EQ(related.mine().size(), 1);
  QPointer<QPushButton> disconnect;
  for (QPushButton* button : related.findChildren<QPushButton*>())
    if (button->text() == "Disconnect") disconnect = button;
  ASSERT_TRUE(disconnect);
  for (const char* typed : {"a", "al", "ald"}) related.setQuery(typed);
  deferredDeletes();
  EXPECT_TRUE(disconnect);
  EXPECT_EQ(related.countLine(), "1 matches");
  EXPECT_EQ(related.picker()->count(), 2);

  CommunicationPage log(state().sessionCloud(), entityID(1), nullptr);
  log.show();
  waitFor([&] { return log.entries().size() == 3; });
  EXPECT_TRUE(log.shownHeaders().contains(QString::fromUtf8("2025-11-02 \u00b7 Meeting")));
  int rowChanges = 0;
  TextEntryModel* rows = &log.log()->entries();
  QObject::connect(rows, &QAbstractItemModel::modelReset, [&] { ++rowChanges; });
  QObject::connect(rows, &QAbstractItemModel::layoutChanged, [&] { ++rowChanges; });
  QObject::connect(rows, &QAbstractItemModel::rowsInserted, [&] { ++rowChanges; });
  QObject::connect(rows, &QAbstractItemModel::rowsRemoved, [&] { ++rowChanges; });
  QObject::connect(rows, &QAbstractItemModel::dataChanged, [&] { ++rowChanges; });
  for (const char* typed : {"C", "Ca", "Cal"}) log.setNote(typed);
  deferredDeletes();
  EXPECT_EQ(rowChanges, 0);
  EXPECT_TRUE(log.shownHeaders().contains(QString::fromUtf8("2025-11-02 \u00b7 Meeting")));
  EXPECT_TRUE(log.canAdd());
}

// A dossier of long sections is laid out once for its width: typing a goal
// or opening and closing its editor lays none of its sections out again.
TEST_F(RecordSheets, TypingAGoalLeavesTheDossierSectionsAsTheyAre) {
  const QString section = QStringLiteral("A line of the research, as written.\n").repeated(2000);
  EntityPage sheet(state(), record(1));
  DossierPage* dossier = dossierTab(sheet, QJsonObject{{"organization", section}, {"people", section}});
  ASSERT_NE(dossier, nullptr);
  dossier->show();
  waitFor([&] { return !dossier->data().isEmpty(); });
  sheet.repaint();
  QCoreApplication::processEvents();
  const QList<WrappedText*> texts = dossier->findChildren<WrappedText*>();
  ASSERT_FALSE(texts.isEmpty());
  auto layouts = [&] {
    int made = 0;
    for (WrappedText* text : texts) made += text->layoutsMade();
    return made;
  };
  const int before = layouts();
  EXPECT_TRUE(section.startsWith(dossier->shownValue("Organization")));
  dossier->editGoal();
  for (const char* typed : {"W", "Wi", "Win", "Win the pilot"}) dossier->setGoal(typed);
  dossier->cancelGoal();
  sheet.repaint();
  QCoreApplication::processEvents();
  EXPECT_EQ(layouts(), before);
  EXPECT_TRUE(section.startsWith(dossier->shownValue("Organization")));
}

// Long sections come in one per turn of the event loop: each frame painted
// on the way has the page's body as tall as its sections, so no section is
// squeezed to grow again (a screenful of text painted twice) a turn later.
TEST_F(RecordSheets, EachFrameOfALongDossierHasItsSectionsAtTheirHeight) {
  const QString section = QStringLiteral("A line of the research, as written down by the agent.\n").repeated(2000);
  EntityPage sheet(state(), record(1));
  DossierPage* dossier = dossierTab(
      sheet, QJsonObject{{"organization", section}, {"people", section}, {"fit", section}, {"approach", section}});
  ASSERT_NE(dossier, nullptr);
  // At each paint of a section: its height against the height it asks for,
  // and its page's body against the height the body's layout asks for.
  struct Frames : QObject {
    int paints = 0;
    int squeezed = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() != QEvent::Paint) return false;
      auto* text = static_cast<WrappedText*>(watched);
      QWidget* body = text->parentWidget();
      ++paints;
      if (text->height() < text->heightForWidth(text->width()) ||
          body->height() < body->heightForWidth(body->width()))
        ++squeezed;
      return false;
    }
  } frames;
  const QList<WrappedText*> texts = dossier->findChildren<WrappedText*>();
  ASSERT_FALSE(texts.isEmpty());
  for (WrappedText* text : texts) text->installEventFilter(&frames);
  dossier->show();
  waitFor([&] { return !dossier->data().isEmpty(); });
  sheet.repaint();
  QCoreApplication::processEvents();
  EXPECT_GT(frames.paints, 0);
  EXPECT_EQ(frames.squeezed, 0) << "of " << frames.paints << " paints";
  EXPECT_TRUE(section.startsWith(dossier->shownValue("Organization")));
  EXPECT_TRUE(section.startsWith(dossier->shownValue("Approach")));
}

// "Add entry" reads the log again, as it must to show whether the entry
// arrived; the rows follow the entries by id, so the new entry is one row
// inserted and the rows already laid out stay as they are.
TEST_F(RecordSheets, AnAddedCommunicationIsInsertedAsOneRow) {
  int modelWarnings = 0;
  static int* warnings = nullptr;
  warnings = &modelWarnings;
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                                              const QString& message) {
    if (type == QtWarningMsg && QLatin1String(context.category) == QLatin1String("qt.modeltest")) {
      ++*warnings;
      ADD_FAILURE() << message.toStdString();
    }
  });
  CommunicationPage page(state().sessionCloud(), entityID(1), nullptr);
  page.resize(700, 600);
  page.show();
  waitFor([&] { return page.entries().size() == 3; });
  TextEntryList* log = page.log();
  log->repaint();
  QAbstractItemModelTester tester(&log->entries(), QAbstractItemModelTester::FailureReportingMode::Warning);
  const QStringList before = page.shownHeaders();
  int inserted = 0;
  int removed = 0;
  int resets = 0;
  int changed = 0;
  QString insertedId;
  QObject::connect(&log->entries(), &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
    inserted += last - first + 1;
    insertedId = log->entries().row(first).entry.id;
  });
  QObject::connect(&log->entries(), &QAbstractItemModel::rowsRemoved,
                   [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
  QObject::connect(&log->entries(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&log->entries(), &QAbstractItemModel::dataChanged, [&] { ++changed; });
  const int layouts = log->entryDelegate().layoutsMade();
  const QString receipt = page.receipt();
  page.setNote(QStringLiteral("Sent the offer."));
  page.setChannel(QStringLiteral("email"));
  runSync(page.add());
  EXPECT_EQ(page.error(), QString());
  ASSERT_EQ(page.entries().size(), 4);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(insertedId, receipt);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(changed, 0);
  QStringList without = page.shownHeaders();
  without.removeAt(log->entries().rowOf(receipt));
  EXPECT_EQ(without, before);
  log->repaint();
  EXPECT_LE(log->entryDelegate().layoutsMade() - layouts, 1);
  qInstallMessageHandler(previous);
  EXPECT_EQ(modelWarnings, 0);
}

// A right-to-left override (U+202E) would draw "gnp.exe" as "exe.png" and
// run on into what follows: what the Dossier and the log show of the
// service's texts, and the whole text "Show all" opens, keep their
// directional controls to themselves.
TEST_F(RecordSheets, OutsideTextIsConfinedInTheDossierAndTheLog) {
  const QString forged = QString::fromUtf8("invoice-\u202Egnp.exe");
  const QString longForged = forged + u'\n' + QStringLiteral("A line of the research, as written.\n").repeated(300);
  ASSERT_NE(confinedText(forged), forged);
  fault("GET", "/api/clients/" + entityID(1) + "/dossier",
        {{"status", 200},
         {"body", QJsonObject{{"data", QJsonObject{{"organization", forged}, {"people", longForged}}},
                              {"followup", QJsonObject{{"outreach", QJsonObject{{"reason", forged}}}}}}}});
  EntityPage sheet(state(), record(1));
  sheet.show();
  waitFor([&] { return !sheet.editor()->loading(); });
  sheet.selectTab(QStringLiteral("Dossier"));
  DossierPage* dossier = sheet.dossierPage();
  ASSERT_NE(dossier, nullptr);
  dossier->show();
  waitFor([&] { return !dossier->data().isEmpty(); });
  service.setFaults(QJsonArray());
  fault("GET", "/api/clients/" + entityID(1) + "/communications",
        {{"status", 200},
         {"body", QJsonObject{{"communications",
                               QJsonArray{QJsonObject{{"id", "c1"}, {"happened_on", forged}, {"channel", "call"}, {"body", forged}},
                                          QJsonObject{{"id", "c2"}, {"happened_on", "2026-01-02"}, {"channel", "note"},
                                                      {"body", longForged}}}}}}});
  CommunicationPage log(state().sessionCloud(), entityID(1), nullptr);
  log.resize(700, 600);
  log.show();
  waitFor([&] { return log.entries().size() == 2; });
  log.log()->repaint();

  QLabel* reason = nullptr;
  for (QLabel* label : dossier->outreachBox()->findChildren<QLabel*>())
    if (label->text() != QStringLiteral("Reason")) reason = label;
  ASSERT_TRUE(reason);
  const TextEntryModel& rows = log.log()->entries();
  const struct {
    const char* name;
    QString shown;
    QString expected;
  } places[] = {
      {"a dossier section", dossier->shownValue("Organization"), confinedText(forged)},
      {"the start of a long section", dossier->shownValue("People"),
       confinedText(LongText::start(longForged, LongText::labelCharacters, LongText::labelLines).text)},
      {"an outreach row", reason->text(), confinedText(forged)},
      {"an entry's header", rows.row(0).heading, confinedText(forged + QString::fromUtf8(" \u00b7 Call"))},
      {"an entry's body", rows.row(0).shown, confinedText(forged)},
      {"the start of a long entry", rows.row(1).shown,
       confinedText(LongText::start(longForged, LongText::labelCharacters, LongText::labelLines).text)},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    EXPECT_EQ(place.shown, place.expected);
    EXPECT_FALSE(place.shown.contains(QChar(0x202E)));
  }
  // "Show all" on each page opens the whole, confined too.
  const struct {
    const char* name;
    QWidget* page;
  } wholes[] = {{"dossier", dossier}, {"log", &log}};
  for (const auto& w : wholes) {
    SCOPED_TRACE(w.name);
    PlainButton* all = nullptr;
    waitFor([&] {
      for (PlainButton* button : w.page->findChildren<PlainButton*>("showAll"))
        if (button->isVisibleTo(w.page)) all = button;
      return all != nullptr;
    });
    ASSERT_TRUE(all);
    all->click();
    LongTextWhole* whole = nullptr;
    waitFor([&] {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = top->findChild<LongTextWhole*>("longTextWhole")) whole = found;
      return whole && !whole->loading();
    });
    EXPECT_EQ(whole->whole(), confinedText(longForged));
    EXPECT_FALSE(whole->whole().contains(QChar(0x202E)));
    delete whole->window();
  }
}

TEST_F(RecordSheets, RelatedConnectRetryUndoAndGroup) {
  RelatedPage page(state(), record(1));
  page.show();
  waitFor([&] { return page.loaded(); });
  EXPECT_EQ(page.mine().size(), 0);
  EXPECT_EQ(page.countLine(), QStringLiteral("4 available"));
  page.setQuery(QStringLiteral("   "));
  EXPECT_EQ(page.countLine(), QStringLiteral("4 matches"));
  page.setQuery(QString());
  page.setTarget(entityID(3));
  fault("POST", "/api/entity-connections", {{"status", 200}, {"body", QJsonObject{{"connection", QJsonObject{{"id", "not-a-uuid"}, {"revision", 1}}}}}});
  service.clearLog();
  runSync(page.connectTarget());
  EXPECT_EQ(page.error(), RelatedPage::unconfirmedConnection);
  EXPECT_TRUE(page.mine().isEmpty());
  const QString id = page.pendingID();
  runSync(page.connectTarget());
  const QJsonArray posts = requests("POST", "/api/entity-connections");
  ASSERT_EQ(posts.size(), 2);
  EXPECT_EQ(bodyOf(posts[0]).value("id").toString(), id);
  EXPECT_EQ(bodyOf(posts[1]).value("id").toString(), id);
  EXPECT_EQ(bodyOf(posts[1]), (QJsonObject{{"id", id}, {"source_id", entityID(1)}, {"target_id", entityID(3)}}));
  ASSERT_EQ(page.mine().size(), 1);
  EXPECT_NE(page.pendingID(), id);
  EXPECT_EQ(page.target(), QString());
  // B–C as well: the group from A is {A, B, C}.
  RelatedPage other(state(), record(3));
  other.show();
  waitFor([&] { return other.loaded(); });
  other.setTarget(entityID(4));
  runSync(other.connectTarget());
  ASSERT_EQ(other.mine().size(), 2);

  // Disconnect, then undo with the disconnect's revision.
  const CloudRecord connection = page.mine()[0];
  runSync(page.mutate(connection, true));
  ASSERT_TRUE(page.removed());
  EXPECT_TRUE(page.mine().isEmpty());
  service.clearLog();
  runSync(page.mutate(*page.removed(), false));
  const QJsonArray patches = requests("PATCH", "/api/entity-connections/" + connection.id());
  ASSERT_EQ(patches.size(), 1);
  EXPECT_EQ(bodyOf(patches[0]), (QJsonObject{{"revision", 2}, {"deleted", false}}));
  EXPECT_FALSE(page.removed());
  ASSERT_EQ(page.mine().size(), 1);

  runSync(page.load());
  state().mutateWorkspace([](WorkspaceSnapshot& w) { w.layout.insert("collapsed", QJsonArray{varrowA, varrowC, "other"}); });
  page.showGroup();
  EXPECT_EQ(state().workspace()->layout.value("group_by").toString(), QStringLiteral("connections"));
  EXPECT_EQ(state().workspace()->layout.value("collapsed").toArray(), (QJsonArray{"other"}));
  EXPECT_EQ(state().page(), Page::Graph);
}

}  // namespace
TEST_F(RecordSheets, TheMailsTabReadsTheEntitysMailHistoryAndStopsWhenLeft) {
  EntityPage page(state(), record(1));
  page.show();
  waitFor([&] { return !page.editor()->loading(); });
  page.selectTab(QStringLiteral("Mails"));
  auto* mails = qobject_cast<EntityMailsPage*>(page.tabPage());
  ASSERT_NE(mails, nullptr);
  waitForRequest("GET", "/api/clients/" + entityID(1) + "/mail-conversations");
  waitFor([&] { return !mails->reader().listLoading(); });
  EXPECT_EQ(mails->reader().error(), QString());
  QPointer<EntityMailsPage> gone(mails);
  page.selectTab(QStringLiteral("Details"));
  waitFor([&] { return gone.isNull(); });
}

TEST_F(RecordSheets, TheMeetingsTabListsTheEntitysMeetings) {
  EntityPage page(state(), record(1));
  page.show();
  waitFor([&] { return !page.editor()->loading(); });
  page.selectTab(QStringLiteral("Meetings"));
  auto* meetings = qobject_cast<MeetingsPage*>(page.tabPage());
  ASSERT_NE(meetings, nullptr);
  waitForRequest("GET", "/api/clients/" + entityID(1) + "/meetings");
  EXPECT_EQ(meetings->organizeButton()->text(), "Organize a meeting");
  QPointer<MeetingsPage> gone(meetings);
  page.selectTab(QStringLiteral("Details"));
  waitFor([&] { return gone.isNull(); });
}

}  // namespace sylvarin::testing

#pragma once

#include "settings/skills_library.h"
#include "settings/skills_listing.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace sylvarin {

class GroupDisclosure;
class LongTextWhole;
class NamedField;

// The Skills tab: a searchable list of the library's core and custom skills
// in collapsible groups beside an editor for the open skill. The view holds
// no skill data: every value lives in the library, every change goes through
// its operations. It adds the search, which groups are open, the question
// that protects unsaved edits, the restore question and the enabling rules.
// Built afresh each time the tab is chosen; the first read starts when it is
// shown and runs to its end in the library, which outlives the view.
class SkillsSettings : public QWidget {
  Q_OBJECT

 public:
  // Answers a confirmation: title, the destructive button's text; true for
  // the destructive choice. Tests replace it.
  using Question = std::function<bool(QWidget* parent, const QString& title, const QString& destructive)>;

  explicit SkillsSettings(std::shared_ptr<SkillsLibrary> library, QWidget* parent = nullptr);

  const std::shared_ptr<SkillsLibrary>& library() const { return library_; }
  const QString& search() const { return search_; }
  const QSet<QString>& searchCollapsed() const { return searchCollapsed_; }

  static Question& question();

  // Parts, for tests and accessibility checks.
  QPushButton* reloadButton() const { return reload_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* restoreButton() const { return restore_; }
  QAction* saveAction() const { return saveAction_; }
  QLineEdit* searchField() const { return searchField_; }
  QLabel* headerError() const { return headerError_; }
  QLabel* editorError() const { return editorError_; }
  QLabel* noticeLabel() const { return notice_; }
  QProgressBar* headerProgress() const { return headerProgress_; }
  QProgressBar* editorProgress() const { return editorProgress_; }
  QWidget* editor() const { return editor_; }
  NamedField* nameField() const { return name_; }
  QPlainTextEdit* descriptionField() const { return description_; }
  NamedField* groupField() const { return group_; }
  QPlainTextEdit* instructionsField() const { return instructions_; }
  // Instructions longer than editableInstructions (far more than any skill
  // may be saved with) are shown here, read-only, in place of the editor: a
  // wrapped line of a megabyte is laid out again on every cursor move.
  static constexpr qsizetype editableInstructions = 256 * 1024;
  LongTextWhole* instructionsView() const { return instructionsView_; }
  // The section headings and the groups and rows now listed.
  QList<QLabel*> sectionHeadings() const;
  QList<GroupDisclosure*> groups() const;
  QList<QPushButton*> rows() const;
  // The list's groups and rows are still being made (or the widgets of a
  // list replaced let go), a step per turn of the event loop.
  bool listBuilding() const { return building_; }
  // The work of one step, in rows made or widgets let go: about a frame's
  // work, whatever the list's shape (a list of thousands of one-skill groups
  // as much as one of a few long groups). A group is shown and laid out as
  // it is made, at about the cost of two rows.
  static constexpr int stepWork = 64;
  static constexpr int groupWork = 2;

  // The row actions, as a click on them does.
  void openRow(const LibrarySkill& skill);
  void addSkill();
  void reloadSkills();
  void restoreDefault();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void setSearch(const QString& text);
  void refresh();
  void rebuildList();
  void buildList();
  void makeListContent();
  // Makes or lets go `budget` widgets' worth.
  void buildStep(int budget);
  void filterList();
  bool groupOpen(const QString& key) const;
  void setGroupOpen(const QString& key, bool open);
  void askDiscard(std::optional<LibrarySkill> pending, bool pendingNew);

  std::shared_ptr<SkillsLibrary> library_;
  QString search_;
  QSet<QString> searchCollapsed_;
  bool shownOnce_ = false;
  // The rows the list's widgets were made for, and those widgets: changed
  // only where the rows change (a Reload keeps the rest); a search, a group opened or closed, a
  // selection or a write only shows, hides and marks them. The two section
  // headings are made at once, the groups and rows a step at a time in the
  // list's order, an open group's rows with it and the closed groups' rows
  // after all groups: a list of thousands would otherwise hold the window
  // for as long as it takes to make them all.
  QList<LibrarySkill> builtRows_;
  struct ListedRow {
    LibrarySkill skill;
    QPushButton* button = nullptr;  // null until its step
  };
  struct ListedGroup {
    QString key;
    QString name;
    int section = 0;
    GroupDisclosure* disclosure = nullptr;  // null until its step
    QWidget* rowBox = nullptr;
    QList<LibrarySkill> skills;  // every row of the group
    QList<ListedRow> rows;       // one per skill, in order, made or not yet
    qsizetype unmade = 0;        // how many rows wait for their step
    qsizetype firstUnmade = 0;   // no row before it waits
  };
  // A group as listed before its step: every row waiting for its widget.
  static ListedGroup freshGroup(const SkillsGroup& group, int section);
  void makeGroup(qsizetype index);
  void makeRow(ListedGroup& group, qsizetype index);
  // A Reload keeps the groups and rows of the list shown: a group whose
  // rows did not change keeps its widgets as they are, a changed one keeps
  // its rows by skill id, and only new rows wait for a step. Returns the
  // work it did, in the steps' measure; `markedBefore` is the id of the row
  // marked open until now.
  int keepList(const QList<SkillsSection>& sections, const QString& markedBefore);
  // Lets a widget of the list go in the steps, out of sight at once.
  void retire(QWidget* widget);
  QList<ListedGroup> listed_;
  QList<QLabel*> headings_;
  QString markedID_;
  bool building_ = false;
  bool retireTurn_ = false;
  // A Reload came while steps still ran: the list's keyboard order is set
  // afresh once they are done.
  bool chainStale_ = false;
  quint64 buildGeneration_ = 0;
  // The widgets of a list replaced, hidden, let go a step at a time.
  QList<QPointer<QWidget>> retiring_;
  QWidget* listInner_ = nullptr;

  QPushButton* reload_;
  QPushButton* add_;
  QProgressBar* headerProgress_;
  QLabel* headerError_;
  QLineEdit* searchField_;
  QScrollArea* listScroll_;
  QWidget* listContent_ = nullptr;
  QWidget* editor_;
  QWidget* editorSpacer_;
  NamedField* name_;
  QPlainTextEdit* description_;
  NamedField* group_;
  QPlainTextEdit* instructions_;
  LongTextWhole* instructionsView_ = nullptr;
  QLabel* editorError_;
  QPushButton* restore_;
  QLabel* notice_;
  QProgressBar* editorProgress_;
  QPushButton* save_;
  QAction* saveAction_;
};

}  // namespace sylvarin

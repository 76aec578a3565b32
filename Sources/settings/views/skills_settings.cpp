#include "settings/views/skills_settings.h"

#include "ui/control_cursor.h"
#include "ui/group_disclosure.h"
#include "ui/long_text.h"
#include "ui/mnemonic_text.h"
#include "ui/named_field.h"
#include "ui/palette.h"
#include "ui/type_scale.h"
#include "platform/spawn.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <QHash>
#include <QSet>

#include <algorithm>
#include <utility>

namespace sylvarin {

namespace {

QProgressBar* smallProgress(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(48, 6);
  bar->setAccessibleName(QStringLiteral("Loading"));
  return bar;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

void colour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

void accentButton(QPushButton* button) {
  button->setDefault(false);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 5px 12px; }"
                                       "QPushButton:disabled { background: %2; color: %3; }")
                            .arg(Palette::accent().name(), Palette::border().name(), Palette::muted().name()));
}

// The style draws a disabled plain button much like an enabled one: its
// text and frame take the muted colour instead, so "Restore default" on an
// unchanged skill reads as unavailable.
void dimmedWhenDisabled(QPushButton* button) {
  QPalette palette = button->palette();
  QColor muted = Palette::muted();
  muted.setAlphaF(0.7);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, muted);
  QColor face = palette.color(QPalette::Active, QPalette::Button);
  face.setAlphaF(0.4);
  palette.setColor(QPalette::Disabled, QPalette::Button, face);
  button->setPalette(palette);
}

// A plain text field that keeps its text when the model echoes it back.
void showText(QPlainTextEdit* edit, const QString& text) {
  if (edit->toPlainText() != text) edit->setPlainText(text);
}

}  // namespace

SkillsSettings::Question& SkillsSettings::question() {
  static Question ask = [](QWidget* parent, const QString& title, const QString& destructive) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(title);
    box.setWindowTitle(title);
    QPushButton* yes = box.addButton(destructive, QMessageBox::DestructiveRole);
    QPushButton* no = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
  };
  return ask;
}

SkillsSettings::SkillsSettings(std::shared_ptr<SkillsLibrary> library, QWidget* parent)
    : QWidget(parent), library_(std::move(library)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(20);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Skills"), this);
  title->setFont(TypeScale::native(17.5, QFont::DemiBold));
  header->addWidget(title);
  header->addStretch(1);
  headerProgress_ = smallProgress(this);
  header->addWidget(headerProgress_);
  reload_ = new QPushButton(QStringLiteral("Reload"), this);
  add_ = new QPushButton(QStringLiteral("Add custom skill"), this);
  accentButton(add_);
  for (QPushButton* button : {reload_, add_}) {
    ControlCursor::apply(button, Qt::PointingHandCursor, false);
    header->addWidget(button);
  }
  column->addLayout(header);

  headerError_ = plainLabel(QString(), this);
  headerError_->setWordWrap(true);
  colour(headerError_, Palette::accent());
  column->addWidget(headerError_);

  auto* body = new QHBoxLayout;
  body->setSpacing(24);
  auto* list = new QWidget(this);
  list->setFixedWidth(240);
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(16);
  searchField_ = new QLineEdit(list);
  searchField_->setPlaceholderText(QStringLiteral("Search"));
  searchField_->setAccessibleName(QStringLiteral("Search skills"));
  listColumn->addWidget(searchField_);
  listScroll_ = new QScrollArea(list);
  listScroll_->setWidgetResizable(true);
  listScroll_->setFrameShape(QFrame::NoFrame);
  listScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  listColumn->addWidget(listScroll_, 1);
  body->addWidget(list);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  body->addWidget(divider);

  editor_ = new QWidget(this);
  auto* editorColumn = new QVBoxLayout(editor_);
  editorColumn->setContentsMargins(0, 0, 0, 0);
  editorColumn->setSpacing(16);
  auto* fieldsScroll = new QScrollArea(editor_);
  fieldsScroll->setWidgetResizable(true);
  fieldsScroll->setFrameShape(QFrame::NoFrame);
  auto* fields = new QWidget;
  auto* fieldColumn = new QVBoxLayout(fields);
  fieldColumn->setContentsMargins(0, 0, 4, 0);
  fieldColumn->setSpacing(16);
  name_ = new NamedField(QStringLiteral("Name"), false, false, fields);
  fieldColumn->addWidget(name_);
  auto* whenLabel = new QLabel(QStringLiteral("When to use"), fields);
  whenLabel->setFont(TypeScale::native(14, QFont::Normal));
  description_ = new QPlainTextEdit(fields);
  description_->setAccessibleName(QStringLiteral("When to use"));
  description_->setTabChangesFocus(true);
  const int line = description_->fontMetrics().lineSpacing();
  description_->setMinimumHeight(2 * line + 12);
  description_->setMaximumHeight(4 * line + 12);
  auto* when = new QVBoxLayout;
  when->setSpacing(8);
  when->addWidget(whenLabel);
  when->addWidget(description_);
  fieldColumn->addLayout(when);
  group_ = new NamedField(QStringLiteral("Group"), false, false, fields);
  fieldColumn->addWidget(group_);
  auto* instructionsBlock = new QWidget(fields);
  instructionsBlock->setFixedHeight(280);
  auto* instructionsColumn = new QVBoxLayout(instructionsBlock);
  instructionsColumn->setContentsMargins(0, 0, 0, 0);
  instructionsColumn->setSpacing(8);
  auto* instructionsLabel = new QLabel(QStringLiteral("Instructions"), instructionsBlock);
  instructionsLabel->setFont(TypeScale::native(14, QFont::Normal));
  instructions_ = new QPlainTextEdit(instructionsBlock);
  instructions_->setFont(TypeScale::native(14, QFont::Normal));
  instructions_->setAccessibleName(QStringLiteral("Skill instructions"));
  instructions_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 8px; padding: 8px; }").arg(Palette::border().name()));
  instructionsView_ = new LongTextWhole(instructionsBlock);
  instructionsView_->setObjectName(QStringLiteral("instructionsView"));
  instructionsView_->setFont(TypeScale::native(14, QFont::Normal));
  instructionsView_->setAccessibleName(QStringLiteral("Skill instructions"));
  instructionsView_->setStyleSheet(instructions_->styleSheet());
  instructionsView_->hide();
  instructionsColumn->addWidget(instructionsLabel);
  instructionsColumn->addWidget(instructions_, 1);
  instructionsColumn->addWidget(instructionsView_, 1);
  fieldColumn->addWidget(instructionsBlock);
  fieldColumn->addStretch(1);
  fieldsScroll->setWidget(fields);
  editorColumn->addWidget(fieldsScroll, 1);
  // Outside the scrolled fields, just above Save: a failed save or restore
  // says so where the owner pressed, whatever the window's height.
  editorError_ = plainLabel(QString(), editor_);
  editorError_->setObjectName(QStringLiteral("editorError"));
  editorError_->setWordWrap(true);
  editorError_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  colour(editorError_, Palette::accent());
  editorColumn->addWidget(editorError_);

  auto* actions = new QHBoxLayout;
  restore_ = new QPushButton(QStringLiteral("Restore default"), editor_);
  ControlCursor::apply(restore_, Qt::PointingHandCursor, false);
  dimmedWhenDisabled(restore_);
  actions->addWidget(restore_);
  notice_ = plainLabel(QString(), editor_);
  colour(notice_, Palette::muted());
  actions->addWidget(notice_);
  actions->addStretch(1);
  editorProgress_ = smallProgress(editor_);
  actions->addWidget(editorProgress_);
  save_ = new QPushButton(QStringLiteral("Save"), editor_);
  accentButton(save_);
  ControlCursor::apply(save_, Qt::PointingHandCursor, false);
  actions->addWidget(save_);
  editorColumn->addLayout(actions);
  body->addWidget(editor_, 1);
  editorSpacer_ = new QWidget(this);
  editorSpacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  body->addWidget(editorSpacer_, 1);
  column->addLayout(body, 1);

  // Ctrl+S follows the Save button: disabled with it.
  saveAction_ = new QAction(QStringLiteral("Save"), this);
  saveAction_->setShortcut(QKeySequence::Save);
  saveAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  addAction(saveAction_);

  SkillsLibrary* model = library_.get();
  connect(searchField_, &QLineEdit::textEdited, this, &SkillsSettings::setSearch);
  connect(name_, &NamedField::valueChanged, model, &SkillsLibrary::setName);
  connect(group_, &NamedField::valueChanged, model, &SkillsLibrary::setGroup);
  connect(description_, &QPlainTextEdit::textChanged, this, [this] { library_->setDescription(description_->toPlainText()); });
  connect(instructions_, &QPlainTextEdit::textChanged, this,
          [this] { library_->setInstructions(instructions_->toPlainText()); });
  connect(reload_, &QPushButton::clicked, this, &SkillsSettings::reloadSkills);
  connect(add_, &QPushButton::clicked, this, &SkillsSettings::addSkill);
  connect(restore_, &QPushButton::clicked, this, &SkillsSettings::restoreDefault);
  auto saveNow = [this] {
    if (!save_->isEnabled()) return;
    spawn(library_->save());
  };
  connect(save_, &QPushButton::clicked, this, saveNow);
  connect(saveAction_, &QAction::triggered, this, saveNow);
  connect(model, &SkillsLibrary::changed, this, &SkillsSettings::refresh);
  refresh();
}

void SkillsSettings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  // The read runs to its end in the library; the library ignores it while
  // another read or a write is outstanding.
  spawn(library_->load());
}

void SkillsSettings::setSearch(const QString& text) {
  if (text == search_) return;
  search_ = text;
  if (!search_.isEmpty()) searchCollapsed_.clear();
  filterList();
}

bool SkillsSettings::groupOpen(const QString& key) const {
  if (search_.isEmpty()) return library_->expandedGroups().contains(key);
  return !searchCollapsed_.contains(key);
}

void SkillsSettings::setGroupOpen(const QString& key, bool open) {
  if (search_.isEmpty()) {
    if (open)
      library_->expandedGroups().insert(key);
    else
      library_->expandedGroups().remove(key);
  } else if (open) {
    searchCollapsed_.remove(key);
  } else {
    searchCollapsed_.insert(key);
  }
  filterList();
}

void SkillsSettings::openRow(const LibrarySkill& skill) {
  if (library_->busy()) return;
  if (library_->dirty()) {
    askDiscard(skill, false);
    return;
  }
  library_->select(skill);
}

void SkillsSettings::addSkill() {
  if (library_->busy() || library_->loading()) return;
  if (library_->dirty()) {
    askDiscard(std::nullopt, true);
    return;
  }
  library_->select(std::nullopt);
}

void SkillsSettings::reloadSkills() {
  if (library_->busy() || library_->loading()) return;
  if (library_->dirty()) {
    askDiscard(library_->selected(), false);
    return;
  }
  spawn(library_->load());
}

void SkillsSettings::askDiscard(std::optional<LibrarySkill> pending, bool pendingNew) {
  QPointer<SkillsSettings> self(this);
  const bool discard = question()(this, QStringLiteral("Discard unsaved changes?"), QStringLiteral("Discard changes"));
  if (!self || !discard) return;
  library_->select(pendingNew ? std::nullopt : pending);
  if (!pendingNew) spawn(library_->load());
}

void SkillsSettings::restoreDefault() {
  if (!restore_->isEnabled()) return;
  QPointer<SkillsSettings> self(this);
  const bool restore = question()(this, QStringLiteral("Restore the original core skill?"), QStringLiteral("Restore default"));
  if (!self || !restore) return;
  spawn(library_->reset());
}

SkillsSettings::ListedGroup SkillsSettings::freshGroup(const SkillsGroup& group, int section) {
  ListedGroup listed;
  listed.key = group.key;
  listed.name = group.name;
  listed.section = section;
  listed.skills = group.skills;
  listed.rows.resize(group.skills.size());
  for (qsizetype i = 0; i < group.skills.size(); ++i) listed.rows[i].skill = group.skills[i];
  listed.unmade = group.skills.size();
  return listed;
}

void SkillsSettings::refresh() {
  const SkillsLibrary& m = *library_;
  const bool idle = !m.busy() && !m.loading();
  const bool editing = m.selected() || m.creating();
  headerProgress_->setVisible(m.loading());
  reload_->setEnabled(idle);
  add_->setEnabled(idle);
  // An error may carry the service's words and a notice the library's: a
  // label gets their start.
  headerError_->setText(LongText::labelText(m.error()));
  headerError_->setVisible(!m.error().isEmpty() && !editing);

  editor_->setVisible(editing);
  editorSpacer_->setVisible(!editing);
  editor_->setEnabled(!m.busy());
  name_->setValue(m.name());
  group_->setValue(m.group());
  showText(description_, m.description());
  // The editor is left as it is while the view stands in for it: emptying
  // it would reach the library as an edit.
  const bool viewOnly = m.instructions().size() > editableInstructions;
  if (viewOnly) {
    if (instructionsView_->whole() != m.instructions()) instructionsView_->setWhole(m.instructions());
  } else {
    showText(instructions_, m.instructions());
    if (!instructionsView_->whole().isEmpty()) instructionsView_->setWhole(QString());
  }
  instructions_->setVisible(!viewOnly);
  instructionsView_->setVisible(viewOnly);
  // A change that cannot be saved says why beside the disabled Save.
  const QString editorText = !m.error().isEmpty() ? m.error() : m.dirty() ? m.invalidReason(!viewOnly) : QString();
  editorError_->setText(LongText::labelText(editorText));
  editorError_->setVisible(!editorText.isEmpty());
  const bool core = m.selected() && m.selected()->core();
  restore_->setVisible(core);
  restore_->setEnabled(core && m.selected()->customized() && idle);
  const QString notice = LongText::labelText(m.notice());
  if (notice_->text() != notice) {
    notice_->setText(notice);
    notice_->setAccessibleName(notice);
  }
  editorProgress_->setVisible(m.busy());
  const bool canSave = m.valid() && m.dirty() && idle;
  save_->setEnabled(canSave);
  saveAction_->setEnabled(canSave);
  rebuildList();
}

void SkillsSettings::rebuildList() {
  // Lists of the same rows share their data: comparing them is a pointer
  // test, not a walk over every skill, on each refresh.
  if (!listInner_ || library_->rows() != builtRows_) buildList();
  filterList();
}

void SkillsSettings::makeListContent() {
  listContent_ = new QWidget;
  // One style sheet for every row, so a row is not a style of its own.
  QColor marked = Palette::border();
  marked.setAlphaF(0.75);
  listContent_->setStyleSheet(
      QStringLiteral("QPushButton#skillRow { text-align: left; padding: 9px 10px; border: none; border-radius: 8px; "
                     "background: transparent; }"
                     "QPushButton#skillRow[current=\"true\"] { background: %1; }")
          .arg(marked.name(QColor::HexArgb)));
  auto* outer = new QVBoxLayout(listContent_);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  listScroll_->setWidget(listContent_);
}

void SkillsSettings::buildList() {
  builtRows_ = library_->rows();
  ++buildGeneration_;
  retireTurn_ = false;
  const QString markedBefore = markedID_;
  markedID_ = library_->selected() ? library_->selected()->id() : QString();
  // Sorted and grouped with the read, away from the main thread.
  const QList<SkillsSection>& sections = library_->listing();
  bool anyGroup = false;
  for (const ListedGroup& group : std::as_const(listed_)) anyGroup = anyGroup || group.disclosure;
  if (anyGroup) {
    buildStep(stepWork - std::min(keepList(sections, markedBefore), stepWork));
    return;
  }
  // Nothing to keep (the first read): a list of its own, which its layout
  // shows on the next turn, so that the first step's groups are not each
  // shown and laid out as they are made.
  if (listInner_) {
    retire(listInner_);
    listInner_ = nullptr;
    listed_.clear();
    headings_.clear();
  }
  if (!listContent_) makeListContent();
  auto* outer = static_cast<QVBoxLayout*>(listContent_->layout());

  auto* inner = new QWidget(listContent_);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  for (const SkillsSection& section : sections) {
    auto* heading = new QLabel(section.core ? QStringLiteral("Core skills") : QStringLiteral("Custom skills"), inner);
    heading->setObjectName(QStringLiteral("sectionHeading"));
    heading->setFont(TypeScale::native(14.875, QFont::DemiBold));
    heading->setContentsMargins(0, 12, 0, 8);
    column->addWidget(heading);
    headings_.append(heading);
    const int index = int(headings_.size() - 1);
    for (const SkillsGroup& group : section.groups) listed_.append(freshGroup(group, index));
  }
  column->addStretch(1);
  outer->addWidget(inner);
  listInner_ = inner;
  // The first step at once: a short list is whole before its first paint.
  buildStep(stepWork);
}

namespace {

// Puts the widgets `order` of `layout` (among others it holds) in that
// order after `anchor` (or first), moving as few as it can: a Reload after a
// rename moves that one row, not the rest. Returns the widgets moved.
QList<QWidget*> keepOrder(QBoxLayout* layout, const QList<QWidget*>& order, QWidget* anchor) {
  const QSet<QWidget*> wanted(order.begin(), order.end());
  QList<QWidget*> current;
  current.reserve(order.size());
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* widget = layout->itemAt(i)->widget(); widget && wanted.contains(widget)) current.append(widget);
  QSet<QWidget*> moving;
  QList<QWidget*> moved;
  qsizetype at = 0;
  QWidget* before = anchor;
  for (QWidget* widget : order) {
    while (at < current.size() && moving.contains(current[at])) ++at;
    if (at < current.size() && current[at] == widget) {
      ++at;
    } else if (at + 1 < current.size() && current[at + 1] == widget) {
      // The one in its place went elsewhere: it moves when its turn comes.
      moving.insert(current[at]);
      at += 2;
    } else {
      moving.insert(widget);
      layout->removeWidget(widget);
      layout->insertWidget(before ? layout->indexOf(before) + 1 : 0, widget);
      moved.append(widget);
    }
    before = widget;
  }
  return moved;
}

}  // namespace

void SkillsSettings::retire(QWidget* widget) {
  // Left in its layout, hidden, until its step: taking it out of a long
  // layout is a walk over that layout, and deleting it does that anyway.
  widget->hide();
  retiring_.append(widget);
}

int SkillsSettings::keepList(const QList<SkillsSection>& sections, const QString& markedBefore) {
  int work = 0;
  // Kept rows take their places in the keyboard's order one by one below;
  // rows and groups made in later steps among kept ones can land out of it,
  // so then the order is set afresh once the steps are done.
  chainStale_ = chainStale_ || building_;
  QHash<QString, qsizetype> oldAt;
  oldAt.reserve(listed_.size());
  for (qsizetype i = 0; i < listed_.size(); ++i) oldAt.insert(listed_[i].key, i);
  QList<bool> kept(listed_.size(), false);
  QList<ListedGroup> next;
  bool reordered = false;
  qsizetype lastKept = -1;
  for (qsizetype s = 0; s < sections.size(); ++s)
    for (const SkillsGroup& group : sections[s].groups) {
      const qsizetype at = oldAt.value(group.key, -1);
      if (at < 0 || !listed_[at].disclosure || listed_[at].section != s || kept[at]) {
        next.append(freshGroup(group, int(s)));
        continue;
      }
      kept[at] = true;
      reordered = reordered || at < lastKept;
      lastKept = at;
      next.append(std::move(listed_[at]));
      ListedGroup& listed = next.last();
      // Lists of two reads share no data: an unchanged group is told by its
      // skills' values.
      if (listed.skills == group.skills) continue;
      if (listed.name != group.name) {
        listed.name = group.name;
        listed.disclosure->setTitle(LongText::labelText(group.name));
      }
      QHash<QString, qsizetype> rowAt;
      rowAt.reserve(listed.rows.size());
      for (qsizetype i = 0; i < listed.rows.size(); ++i)
        if (listed.rows[i].button) rowAt.insert(listed.rows[i].skill.id(), i);
      QList<ListedRow> rows(group.skills.size());
      qsizetype unmade = 0;
      for (qsizetype i = 0; i < group.skills.size(); ++i) {
        const LibrarySkill& skill = group.skills[i];
        rows[i].skill = skill;
        const auto found = rowAt.constFind(skill.id());
        // A row changed in place costs about what making it does: past a
        // step's work, the rest are made again in the steps.
        if (found == rowAt.cend() || (listed.rows[*found].skill != skill && work >= stepWork)) {
          ++unmade;
          continue;
        }
        const qsizetype was = *found;
        rowAt.erase(found);
        QPushButton* button = std::exchange(listed.rows[was].button, nullptr);
        rows[i].button = button;
        if (listed.rows[was].skill == skill) continue;
        // The same skill changed at the service: its row shows it in place.
        const QString text = withoutMnemonics(LongText::labelText(skill.name()));
        if (button->text() != text) button->setText(text);
        disconnect(button, &QPushButton::clicked, this, nullptr);
        connect(button, &QPushButton::clicked, this, [this, skill] { openRow(skill); });
        ++work;
      }
      for (const ListedRow& gone : std::as_const(listed.rows))
        if (gone.button) {
          work += gone.button->isVisible();
          retire(gone.button);
        }
      // The rows kept in their new order, in the layout and the keyboard's
      // order; a row made later takes its place beside them.
      QList<QWidget*> order;
      order.reserve(rows.size());
      for (const ListedRow& row : std::as_const(rows))
        if (row.button) order.append(row.button);
      const QList<QWidget*> moved = keepOrder(static_cast<QBoxLayout*>(listed.rowBox->layout()), order, nullptr);
      if (!moved.isEmpty()) {
        const QSet<QWidget*> movedSet(moved.begin(), moved.end());
        QWidget* before = listed.disclosure->header();
        for (QWidget* row : std::as_const(order)) {
          if (movedSet.contains(row)) QWidget::setTabOrder(before, row);
          before = row;
        }
        work += int(moved.size());
      }
      listed.skills = group.skills;
      listed.rows = std::move(rows);
      listed.unmade = unmade;
      listed.firstUnmade = 0;
    }
  // Groups gone leave the sight with their rows and go in the steps, their
  // rows first.
  QList<QWidget*> goneGroups;
  for (qsizetype i = 0; i < listed_.size(); ++i) {
    if (kept[i]) continue;
    for (const ListedRow& row : std::as_const(listed_[i].rows))
      if (row.button) retiring_.append(row.button);
    if (listed_[i].disclosure) {
      work += listed_[i].disclosure->isVisible() ? groupWork : 0;
      listed_[i].disclosure->hide();
      goneGroups.append(listed_[i].disclosure);
    }
  }
  for (QWidget* group : std::as_const(goneGroups)) retiring_.append(group);
  listed_ = std::move(next);
  // Groups kept out of their new order move to it, with their rows in the
  // keyboard's order.
  if (reordered) {
    auto* column = static_cast<QVBoxLayout*>(listInner_->layout());
    for (qsizetype s = 0; s < headings_.size(); ++s) {
      QList<QWidget*> order;
      for (const ListedGroup& group : std::as_const(listed_))
        if (group.section == s && group.disclosure) order.append(group.disclosure);
      const QList<QWidget*> moved = keepOrder(column, order, headings_[s]);
      work += groupWork * int(moved.size());
    }
    QWidget* before = searchField_;
    for (const ListedGroup& group : std::as_const(listed_)) {
      if (!group.disclosure) continue;
      QWidget::setTabOrder(before, group.disclosure->header());
      before = group.disclosure->header();
      for (const ListedRow& row : std::as_const(group.rows))
        if (row.button) {
          QWidget::setTabOrder(before, row.button);
          before = row.button;
        }
    }
  }
  // The row of the skill now open is marked afresh; a new row is marked as
  // it is made.
  if (markedBefore != markedID_) {
    for (const ListedGroup& group : std::as_const(listed_))
      for (const ListedRow& row : group.rows) {
        if (!row.button) continue;
        const QString id = row.skill.id();
        if (id.isEmpty() || (id != markedBefore && id != markedID_)) continue;
        row.button->setProperty("current", id == markedID_);
        row.button->style()->unpolish(row.button);
        row.button->style()->polish(row.button);
      }
  }
  // With nothing kept (the first read, or every group new), the list is
  // made in order as afresh.
  if (std::find(kept.cbegin(), kept.cend(), true) != kept.cend())
    for (const ListedGroup& group : std::as_const(listed_))
      chainStale_ = chainStale_ || !group.disclosure || group.unmade > 0;
  return work;
}

void SkillsSettings::makeGroup(qsizetype index) {
  ListedGroup& group = listed_[index];
  auto* disclosure = new GroupDisclosure(LongText::labelText(group.name), listInner_);
  disclosure->setObjectName(group.key);
  auto* rows = new QWidget;
  auto* rowColumn = new QVBoxLayout(rows);
  rowColumn->setContentsMargins(0, 0, 0, 0);
  rowColumn->setSpacing(2);
  disclosure->setContent(rows);
  const QString key = group.key;
  connect(disclosure, &GroupDisclosure::expandedChanged, this, [this, key](bool expanded) { setGroupOpen(key, expanded); });
  // After the group made before it in its section (in a list made afresh,
  // the one just before), else right after the section's heading.
  auto* column = static_cast<QVBoxLayout*>(listInner_->layout());
  // A group made among groups a Reload kept takes its place in the
  // keyboard's order when the steps are done; in a list made afresh, it
  // has it by being made in order.
  QWidget* after = headings_[group.section];
  for (qsizetype i = index - 1; i >= 0 && listed_[i].section == group.section; --i)
    if (listed_[i].disclosure) {
      after = listed_[i].disclosure;
      break;
    }
  // Made in order, the group goes just before the stretch that ends the
  // column; looking it up would walk the column for each of thousands.
  const int count = column->count();
  column->insertWidget(count > 1 && column->itemAt(count - 2)->widget() == after ? count - 1 : column->indexOf(after) + 1,
                       disclosure);
  group.disclosure = disclosure;
  group.rowBox = rows;
  bool any = false;
  for (const LibrarySkill& skill : std::as_const(group.skills))
    if ((any = skillMatches(skill, search_))) break;
  disclosure->setExpanded(groupOpen(group.key));
  disclosure->setVisible(any);
}

void SkillsSettings::makeRow(ListedGroup& group, qsizetype index) {
  const LibrarySkill& skill = group.rows[index].skill;
  // A name from the service: the row lays out its start (the editor's field
  // is where it is read and changed).
  auto* row = new QPushButton(withoutMnemonics(LongText::labelText(skill.name())), group.rowBox);
  row->setObjectName(QStringLiteral("skillRow"));
  row->setProperty("skillID", skill.id());
  row->setProperty("current", !markedID_.isEmpty() && skill.id() == markedID_);
  row->setFlat(true);
  row->setEnabled(!library_->busy());
  ControlCursor::apply(row, Qt::PointingHandCursor, true);
  connect(row, &QPushButton::clicked, this, [this, skill] { openRow(skill); });
  // Made out of the list's order (the open groups' first, or beside rows a
  // Reload kept), a row takes its place in the layout and the keyboard's
  // order: after its header or the row made before it.
  QWidget* before = group.disclosure->header();
  auto* rowColumn = static_cast<QVBoxLayout*>(group.rowBox->layout());
  int position = 0;
  for (qsizetype i = index - 1; i >= 0; --i)
    if (group.rows[i].button) {
      before = group.rows[i].button;
      const int count = rowColumn->count();
      position = count > 0 && rowColumn->itemAt(count - 1)->widget() == before ? count : rowColumn->indexOf(before) + 1;
      break;
    }
  rowColumn->insertWidget(position, row);
  QWidget::setTabOrder(before, row);
  // Styled as it is made, so that the first search that opens every group
  // does not polish thousands of rows at once.
  row->ensurePolished();
  row->setVisible(skillMatches(skill, search_));
  group.rows[index].button = row;
  --group.unmade;
}

void SkillsSettings::buildStep(int budget) {
  bool making = false;
  for (const ListedGroup& group : std::as_const(listed_))
    making = making || !group.disclosure || group.unmade > 0;
  // While a list is made and another let go, turns alternate between the
  // two, the making first: the allocator gathers up the memory of widgets
  // let go on its next large request, which thousands at once turn into a
  // stall of its own on the next paint.
  const bool retiring = !retiring_.isEmpty() && (!making || retireTurn_);
  // A step left no work to do hands the next turn to the making still.
  retireTurn_ = !retiring && budget > 0;
  const auto makeRows = [this, &budget](ListedGroup& group) {
    while (budget > 0 && group.unmade > 0) {
      while (group.rows[group.firstUnmade].button) ++group.firstUnmade;
      makeRow(group, group.firstUnmade);
      --budget;
    }
  };
  if (retiring) {
    while (budget > 0 && !retiring_.isEmpty()) {
      const QPointer<QWidget> widget = retiring_.takeFirst();
      if (!widget) continue;
      delete widget.data();
      --budget;
    }
  } else {
    // What is in sight first: the groups from the top, each open one shown
    // with its rows; then the closed groups' rows.
    for (qsizetype i = 0; i < listed_.size(); ++i) {
      if (budget == 0) break;
      if (!listed_[i].disclosure) {
        makeGroup(i);
        budget = std::max(0, budget - groupWork);
      }
      ListedGroup& group = listed_[i];
      if (group.disclosure->isHidden() || !groupOpen(group.key)) continue;
      makeRows(group);
    }
    for (ListedGroup& group : listed_) {
      if (budget == 0) break;
      makeRows(group);
    }
  }
  bool more = !retiring_.isEmpty();
  for (const ListedGroup& group : std::as_const(listed_))
    more = more || !group.disclosure || group.unmade > 0;
  building_ = more;
  if (!more && chainStale_) {
    chainStale_ = false;
    QWidget* before = nullptr;
    for (const ListedGroup& group : std::as_const(listed_)) {
      if (before) QWidget::setTabOrder(before, group.disclosure->header());
      before = group.disclosure->header();
      for (const ListedRow& row : std::as_const(group.rows)) {
        QWidget::setTabOrder(before, row.button);
        before = row.button;
      }
    }
  }
  if (!more) return;
  const quint64 generation = buildGeneration_;
  QTimer::singleShot(0, this, [this, generation] {
    if (generation == buildGeneration_) buildStep(stepWork);
  });
}

void SkillsSettings::filterList() {
  const bool busy = library_->busy();
  const QString selectedID = library_->selected() ? library_->selected()->id() : QString();
  // Whether a section shows any skill: a search that finds skills of one
  // section only leaves no empty heading over the other's place.
  QList<bool> sectionShows(headings_.size(), false);
  for (ListedGroup& group : listed_) {
    // A group not made yet takes the search and its state when it is; its
    // skills still count for its section's heading.
    if (!group.disclosure) {
      if (group.section < sectionShows.size() && !sectionShows[group.section])
        for (const ListedRow& row : std::as_const(group.rows))
          if (skillMatches(row.skill, search_)) {
            sectionShows[group.section] = true;
            break;
          }
      continue;
    }
    bool any = false;
    // Every row of the group counts, made or not yet.
    for (const ListedRow& row : std::as_const(group.rows)) {
      QPushButton* button = row.button;
      if (!button && any) continue;
      const bool match = skillMatches(row.skill, search_);
      any = any || match;
      if (!button) continue;
      if (button->isHidden() == match) button->setVisible(match);
      if (button->isEnabled() == busy) button->setEnabled(!busy);
    }
    if (group.disclosure->isHidden() == any) group.disclosure->setVisible(any);
    if (any && group.section < sectionShows.size()) sectionShows[group.section] = true;
    const bool open = groupOpen(group.key);
    if (group.disclosure->isExpanded() != open) group.disclosure->setExpanded(open);
  }
  // Without a search, or with one that finds nothing at all, both headings
  // stand (an empty section is still the place its skills will go).
  const bool searching = !search_.trimmed().isEmpty();
  const bool found = std::find(sectionShows.cbegin(), sectionShows.cend(), true) != sectionShows.cend();
  for (qsizetype s = 0; s < headings_.size(); ++s) {
    const bool shown = !searching || !found || sectionShows[s];
    if (headings_[s]->isHidden() == shown) headings_[s]->setVisible(shown);
  }
  if (markedID_ != selectedID) {
    for (const ListedGroup& group : std::as_const(listed_))
      for (const ListedRow& row : group.rows) {
        if (!row.button) continue;
        const QString id = row.skill.id();
        if ((!markedID_.isEmpty() && id == markedID_) || (!selectedID.isEmpty() && id == selectedID)) {
          row.button->setProperty("current", !selectedID.isEmpty() && id == selectedID);
          row.button->style()->unpolish(row.button);
          row.button->style()->polish(row.button);
          row.button->update();
        }
      }
    markedID_ = selectedID;
  }
}

QList<QLabel*> SkillsSettings::sectionHeadings() const { return headings_; }

QList<GroupDisclosure*> SkillsSettings::groups() const {
  QList<GroupDisclosure*> out;
  for (const ListedGroup& group : listed_)
    if (group.disclosure && !group.disclosure->isHidden()) out.append(group.disclosure);
  return out;
}

QList<QPushButton*> SkillsSettings::rows() const {
  QList<QPushButton*> out;
  for (const ListedGroup& group : listed_) {
    if (!group.disclosure || group.disclosure->isHidden() || !group.disclosure->isExpanded()) continue;
    for (const ListedRow& row : group.rows)
      if (row.button && !row.button->isHidden()) out.append(row.button);
  }
  return out;
}

}  // namespace sylvarin

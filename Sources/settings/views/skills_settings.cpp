#include "settings/views/skills_settings.h"

#include "ui/control_cursor.h"
#include "ui/group_disclosure.h"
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
#include <QVBoxLayout>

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
  instructionsColumn->addWidget(instructionsLabel);
  instructionsColumn->addWidget(instructions_, 1);
  fieldColumn->addWidget(instructionsBlock);
  editorError_ = plainLabel(QString(), fields);
  editorError_->setWordWrap(true);
  editorError_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  colour(editorError_, Palette::accent());
  fieldColumn->addWidget(editorError_);
  fieldColumn->addStretch(1);
  fieldsScroll->setWidget(fields);
  editorColumn->addWidget(fieldsScroll, 1);

  auto* actions = new QHBoxLayout;
  restore_ = new QPushButton(QStringLiteral("Restore default"), editor_);
  ControlCursor::apply(restore_, Qt::PointingHandCursor, false);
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
  rebuildList();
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
  rebuildList();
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

void SkillsSettings::refresh() {
  const SkillsLibrary& m = *library_;
  const bool idle = !m.busy() && !m.loading();
  const bool editing = m.selected() || m.creating();
  headerProgress_->setVisible(m.loading());
  reload_->setEnabled(idle);
  add_->setEnabled(idle);
  headerError_->setText(m.error());
  headerError_->setVisible(!m.error().isEmpty() && !editing);

  editor_->setVisible(editing);
  editorSpacer_->setVisible(!editing);
  editor_->setEnabled(!m.busy());
  name_->setValue(m.name());
  group_->setValue(m.group());
  showText(description_, m.description());
  showText(instructions_, m.instructions());
  editorError_->setText(m.error());
  editorError_->setVisible(!m.error().isEmpty());
  const bool core = m.selected() && m.selected()->core();
  restore_->setVisible(core);
  restore_->setEnabled(core && m.selected()->customized() && idle);
  if (notice_->text() != m.notice()) {
    notice_->setText(m.notice());
    notice_->setAccessibleName(m.notice());
  }
  editorProgress_->setVisible(m.busy());
  const bool canSave = m.valid() && m.dirty() && idle;
  save_->setEnabled(canSave);
  saveAction_->setEnabled(canSave);
  rebuildList();
}

void SkillsSettings::rebuildList() {
  const QList<SkillsSection> sections = skillsListing(library_->rows(), search_);
  // Rebuild only when what the list shows changed, not on every keystroke in
  // the editor.
  QString signature = search_ + QLatin1Char('\x1f') + (library_->busy() ? u'b' : u'-');
  const QString selectedID = library_->selected() ? library_->selected()->id() : QString();
  signature += selectedID;
  for (const SkillsSection& section : sections)
    for (const SkillsGroup& group : section.groups) {
      const bool open = groupOpen(group.key);
      signature += QLatin1Char('\x1e') + group.key + (open ? u'+' : u'-');
      if (open)
        for (const LibrarySkill& skill : group.skills) signature += QLatin1Char('\x1f') + skill.id() + QLatin1Char('=') + skill.name();
    }
  if (listContent_ && signature == listSignature_) return;
  listSignature_ = signature;

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  for (const SkillsSection& section : sections) {
    auto* heading = new QLabel(section.core ? QStringLiteral("Core skills") : QStringLiteral("Custom skills"), content);
    heading->setObjectName(QStringLiteral("sectionHeading"));
    heading->setFont(TypeScale::native(14.875, QFont::DemiBold));
    heading->setContentsMargins(0, 12, 0, 8);
    column->addWidget(heading);
    for (const SkillsGroup& group : section.groups) {
      auto* disclosure = new GroupDisclosure(group.name, content);
      disclosure->setObjectName(group.key);
      const bool open = groupOpen(group.key);
      disclosure->setExpanded(open);
      // Rows exist only for open groups.
      if (open) {
        auto* rows = new QWidget;
        auto* rowColumn = new QVBoxLayout(rows);
        rowColumn->setContentsMargins(0, 0, 0, 0);
        rowColumn->setSpacing(2);
        for (const LibrarySkill& skill : group.skills) {
          auto* row = new QPushButton(withoutMnemonics(skill.name()), rows);
          row->setObjectName(QStringLiteral("skillRow"));
          row->setProperty("skillID", skill.id());
          row->setFlat(true);
          row->setEnabled(!library_->busy());
          const bool current = !selectedID.isEmpty() && skill.id() == selectedID;
          QColor marked = Palette::border();
          marked.setAlphaF(0.75);
          row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 9px 10px; border: none; border-radius: 8px; background: %1; }")
                                 .arg(current ? marked.name(QColor::HexArgb) : QStringLiteral("transparent")));
          ControlCursor::apply(row, Qt::PointingHandCursor, true);
          connect(row, &QPushButton::clicked, this, [this, skill] { openRow(skill); });
          rowColumn->addWidget(row);
        }
        disclosure->setContent(rows);
      }
      const QString key = group.key;
      connect(disclosure, &GroupDisclosure::expandedChanged, this, [this, key](bool expanded) {
        // The list is rebuilt under the disclosure; let its signal return first.
        QMetaObject::invokeMethod(this, [this, key, expanded] { setGroupOpen(key, expanded); }, Qt::QueuedConnection);
      });
      column->addWidget(disclosure);
    }
  }
  column->addStretch(1);
  listScroll_->setWidget(content);  // deletes the previous content
  listContent_ = content;
}

QList<QLabel*> SkillsSettings::sectionHeadings() const {
  return listContent_ ? listContent_->findChildren<QLabel*>(QStringLiteral("sectionHeading")) : QList<QLabel*>();
}

QList<GroupDisclosure*> SkillsSettings::groups() const {
  return listContent_ ? listContent_->findChildren<GroupDisclosure*>() : QList<GroupDisclosure*>();
}

QList<QPushButton*> SkillsSettings::rows() const {
  return listContent_ ? listContent_->findChildren<QPushButton*>(QStringLiteral("skillRow")) : QList<QPushButton*>();
}

}  // namespace sylvarin

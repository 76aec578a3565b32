#include "organisation/views/find_entities_page.h"

#include "ui/long_text.h"
#include "ui/type_scale.h"
#include "organisation/views/sheet_support.h"
#include "platform/plain_name_order.h"

#include <QVBoxLayout>

namespace sylvarin {

namespace {

QStringList wordsOf(const QString& query) {
  QStringList words;
  const QString lower = query.toLower();
  qsizetype start = -1;
  for (qsizetype i = 0; i <= lower.size(); ++i) {
    const bool space = i == lower.size() || lower[i].isSpace();
    if (space && start >= 0) {
      words.append(plainNameKey(lower.mid(start, i - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = i;
    }
  }
  return words;
}

}  // namespace

FindEntitiesPage::FindEntitiesPage(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setFixedSize(620, 520);
  setFont(TypeScale::native(14, QFont::Normal));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(16);
  // The search is made first, so that it comes first for the keyboard,
  // before "Close": the sheet gives its first control the focus, and a space
  // typed into "Close" would close the sheet, the next letters reaching the
  // graph's shortcuts.
  search_ = new QLineEdit(this);
  search_->setPlaceholderText(QStringLiteral("Search entities"));
  // A placeholder is gone once the owner types and is not a name: screen
  // readers need the field named for itself.
  search_->setAccessibleName(QStringLiteral("Search entities"));
  QLabel* title = nullptr;
  QPushButton* close = nullptr;
  layout->addWidget(OrganisationSheet::header(title, close, QStringLiteral("Find entities")));
  connect(close, &QPushButton::clicked, this, [this] { OrganisationSheet::dismiss(this); });
  layout->addWidget(search_);
  list_ = new QListWidget;
  list_->setFrameShape(QFrame::NoFrame);
  list_->setUniformItemSizes(true);
  layout->addWidget(list_, 1);
  connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(list_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { choose(item->data(Qt::UserRole).toString()); });
  connect(list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { choose(item->data(Qt::UserRole).toString()); });
  connect(&state_, &AppState::settled, this, [this](const QSet<AppState::Field>& fields) {
    if (fields.contains(AppState::Field::Workspace) || fields.contains(AppState::Field::FindVarrow)) refresh();
  });
  refresh();
}

QList<CloudRecord> FindEntitiesPage::results(const std::optional<WorkspaceSnapshot>& workspace, const QString& scope,
                                             const QString& query) {
  if (!workspace) return {};
  const QStringList words = wordsOf(query);
  QSet<QString> within{scope};
  for (bool added = true; added;) {
    added = false;
    for (const CloudRecord& varrow : workspace->vezivud) {
      QString parent = varrow[QStringLiteral("parent_id")];
      if (parent.isEmpty()) parent = WorkspaceSnapshot::rootId;
      if (within.contains(parent) && !within.contains(varrow.id())) {
        within.insert(varrow.id());
        added = true;
      }
    }
  }
  const bool everything = scope == WorkspaceSnapshot::rootId;
  QList<CloudRecord> found;
  for (const CloudRecord& entity : workspace->entities) {
    if (!everything && !within.contains(entity[QStringLiteral("varrow")])) continue;
    if (!words.isEmpty()) {
      const QString name = plainNameKey(entity.name().toLower());
      bool all = true;
      for (const QString& word : words)
        if (!name.contains(word)) {
          all = false;
          break;
        }
      if (!all) continue;
    }
    found.append(entity);
  }
  sortByPlainName(found, [](const CloudRecord& r) { return r.name(); });
  return found;
}

QList<CloudRecord> FindEntitiesPage::results() const {
  return results(state_.workspace(), state_.findVarrow(), search_->text());
}

void FindEntitiesPage::refresh() {
  const QList<CloudRecord> found = results();
  list_->setUpdatesEnabled(false);
  list_->clear();
  for (const CloudRecord& entity : found) {
    // Elided on every paint, so measured whole: a name of megabytes gives its start.
    auto* item = new QListWidgetItem(LongText::labelText(entity.name()));
    item->setData(Qt::UserRole, entity.id());
    list_->addItem(item);
  }
  list_->setUpdatesEnabled(true);
}

void FindEntitiesPage::choose(const QString& id) {
  // A click and the activation that follows it in a double-click (or on a
  // style that activates on one click) both land here: the sheet ends with
  // the first choice.
  if (chosen_) return;
  chosen_ = true;
  state_.scene().focus(QSet<QString>{id}, std::nullopt);
  OrganisationSheet::dismiss(this);
}

}  // namespace sylvarin

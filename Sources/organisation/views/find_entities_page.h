#pragma once

#include "state/app_state.h"

#include <QLineEdit>
#include <QListWidget>
#include <QWidget>

namespace sylvarin {

// The sheet "Find entities": entities of a varrow's subtree (or of the whole
// workspace for the root's scope) whose name holds every word of the query,
// in name order; choosing one frames its card and closes the sheet. It works
// on the loaded workspace alone and sends nothing.
class FindEntitiesPage : public QWidget {
  Q_OBJECT

 public:
  explicit FindEntitiesPage(AppState& state, QWidget* parent = nullptr);

  // The matching entities in display order. `scope` is a varrow id, the
  // root's id for the whole workspace, or "" for the entities without one.
  static QList<CloudRecord> results(const std::optional<WorkspaceSnapshot>& workspace, const QString& scope,
                                    const QString& query);
  QList<CloudRecord> results() const;

  QLineEdit* searchField() const { return search_; }
  QListWidget* resultList() const { return list_; }

  // Frames the entity's card and closes the sheet; once only.
  void choose(const QString& id);

 private:
  void refresh();

  AppState& state_;
  QLineEdit* search_;
  QListWidget* list_;
  bool chosen_ = false;
};

}  // namespace sylvarin

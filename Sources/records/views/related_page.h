/*
 * Declares a page whose widgets are drawn from its own state, so that a load, a change or a
 * keystroke updates fields first and the display after. load() fills rows_, and connectTarget()
 * and mutate() change it through one shared coroutine. busy_ keeps two changes from running at
 * once. The accessors expose state and widgets for reading and do not start work.
 */
#pragma once

#include "state/app_state.h"
#include "ui/once_loaded_view.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace sylvarin {

// The Related tab: the entity's connections (each other entity's name opens
// its sheet; "Disconnect" with a one-step undo), connecting it to another
// entity of the workspace, and showing its connected group on the graph.
class RelatedPage : public OnceLoadedView {
  Q_OBJECT

 public:
  // Shown when a reply does not prove what was saved, and when a connection's id cannot be put
  // into a request path.
  static inline const QString unconfirmedConnection =
      QStringLiteral("Could not confirm the saved connection. Reload connections.");

  RelatedPage(AppState& state, CloudRecord record, QWidget* parent = nullptr);

  QCoro::Task<> load();
  QCoro::Task<> connectTarget();
  // `deleted` true removes the connection and false brings it back.
  QCoro::Task<> mutate(CloudRecord connection, bool deleted);
  void showGroup();

  void setQuery(const QString& query);
  void setTarget(const QString& target);

  bool ownerIsCurrent() const;
  QList<CloudRecord> mine() const;
  QList<CloudRecord> candidates() const;
  const QList<CloudRecord>& rows() const { return rows_; }
  const QString& error() const { return error_; }
  const QString& query() const { return query_; }
  const QString& target() const { return target_; }
  bool busy() const { return busy_; }
  bool loaded() const { return loaded_; }
  const std::optional<CloudRecord>& removed() const { return removed_; }
  const QString& pendingID() const { return pendingID_; }
  QString countLine() const;

  QComboBox* picker() const { return picker_; }
  QPushButton* connectButton() const { return connect_; }
  QPushButton* groupButton() const { return group_; }
  QLabel* countLabel() const { return count_; }
  QLabel* errorLabel() const { return errorLine_; }

 protected:
  void startLoad() override;

 private:
  static QCoro::Task<> loadTask(QPointer<RelatedPage> self);
  static QCoro::Task<> changeTask(QPointer<RelatedPage> self, QString path, QString method, QJsonObject payload,
                                  bool deleting);
  // True while the page, its owner and the account are still those a request started with; test it
  // after each wait before writing results.
  bool currencyHolds(const QUuid& generation, const QString& account) const;
  void refresh();
  void showConnections();
  void showCandidates(const QList<CloudRecord>& list);
  void showTarget();
  QString countLine(qsizetype count) const;
  std::optional<CloudRecord> entityById(const QString& id) const;

  AppState& state_;
  // Turns null when the AppState is destroyed; check it before using state_, which cannot tell.
  QPointer<AppState> guard_;
  std::shared_ptr<Cloud> cloud_;
  CloudRecord record_;
  QList<CloudRecord> rows_;
  QString error_;
  QString query_;
  QString target_;
  bool busy_ = false;
  bool loaded_ = false;
  // The last removal as the service returned it, and what Undo sends back.
  std::optional<CloudRecord> removed_;
  // The id for the next new connection, kept across failed tries for pendingTarget_.
  QString pendingID_;
  QString pendingTarget_;
  bool refreshing_ = false;

  QLabel* errorLine_;
  QPushButton* reload_;
  QWidget* loadedBox_;
  // Holds emptyLine_, then the connection rows, then a stretch.
  QVBoxLayout* list_;
  QLabel* emptyLine_;
  QWidget* undoRow_;
  QPushButton* undo_;
  QLineEdit* search_;
  QLabel* count_;
  QComboBox* picker_;
  QPushButton* connect_;
  QPushButton* group_;
  QProgressBar* progress_;
};

}  // namespace sylvarin

#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace sylvarin {

// The state and operations behind an entity's Files tab: the paged list,
// uploads one after another under ids fixed when the files were picked (a
// failed one is retried under the same id), and downloads written only after
// their length and digest match the record.
//
// Main thread only. Each operation notes `generation` before its first wait
// and drops its result once the tab has left the screen (leave()).
class EntityFiles : public QObject {
  Q_OBJECT

 public:
  struct Upload {
    QString id;    // a lowercase UUID made when the file was picked
    QString path;  // the picked file
  };

  static constexpr qint64 maximumFileBytes = 52'428'800;
  static inline const QString pendingRefusal = QStringLiteral("Retry the pending files before choosing more.");
  static inline const QString nameRefusal = QStringLiteral("Choose a filename without control characters or quotes.");
  static inline const QString sizeRefusal = QStringLiteral("Choose files smaller than 50 MB.");

  EntityFiles(std::shared_ptr<Cloud> cloud, QString entity, QObject* parent = nullptr);

  const QString& entity() const { return entity_; }
  const QList<CloudRecord>& files() const { return files_; }
  const QString& error() const { return error_; }
  bool busy() const { return busy_; }
  const std::optional<qint64>& next() const { return next_; }
  const QList<Upload>& pending() const { return pending_; }
  const QUuid& generation() const { return generation_; }

  // The tab left the screen: every result still in flight is dropped.
  void leave();

  // Before the open panel: false (with the refusal shown) while files are
  // pending.
  bool mayChoose();
  // The panel's choice, in its order, each under a fresh upload id.
  void choose(const QStringList& paths);

  QCoro::Task<> load(bool more);
  QCoro::Task<> upload();
  QCoro::Task<> download(CloudRecord record, QString destination);

  // A name that may stand in the upload's header: not empty, no double
  // quote, no backslash (a quoted name ending in one breaks the header), no
  // character below U+0020.
  static bool acceptableName(const QString& name);
  // The multipart body of one file: at most 52,428,801 bytes are read, on a
  // worker thread. Throws the size refusal or the platform's description.
  static QCoro::Task<QByteArray> uploadBody(QString path, QString uploadId);

 signals:
  void changed();

 private:
  static QCoro::Task<> loadTask(QPointer<EntityFiles> self, bool more);
  static QCoro::Task<> uploadTask(QPointer<EntityFiles> self);
  static QCoro::Task<> downloadTask(QPointer<EntityFiles> self, CloudRecord record, QString destination);
  void fail(const QString& text, const QUuid& generation);
  QString filesPath() const;

  std::shared_ptr<Cloud> cloud_;
  QString entity_;
  QList<CloudRecord> files_;
  QString error_;
  bool busy_ = false;
  std::optional<qint64> next_;
  QList<Upload> pending_;
  QUuid generation_;
};

}  // namespace sylvarin

#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_record.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace sylvarin {

// The model behind an entity's Details form: reads one entity (or prepares a
// blank one), holds the values being edited, keeps a chosen logo, creates or
// updates the entity and uploads its logo, and removes it.
//
// Main thread only. The sheet holds it through a shared_ptr and so do the
// tasks it starts, so a save begun before the sheet closed runs to its end;
// `isCurrent` decides after every wait whether a result is still applied.
class EntityEditor : public QObject, public std::enable_shared_from_this<EntityEditor> {
  Q_OBJECT

 public:
  using CurrentCheck = std::function<bool()>;

  // The fifteen text keys, always in this order.
  static const QStringList& textKeys();
  static constexpr qsizetype maximumLogoBytes = 2'097'152;
  static inline const QString logoRefusal = QStringLiteral("Choose a PNG, JPEG or WebP logo smaller than 2 MB.");
  static inline const QString unconfirmedSave =
      QStringLiteral("Could not confirm the saved entity. Reload it before trying again.");
  static inline const QString unconfirmedLogo = QStringLiteral("The entity was saved. Reload it to verify its logo.");

  // `record` none: a new entity under a fresh lowercase UUID.
  EntityEditor(std::shared_ptr<Cloud> cloud, std::optional<CloudRecord> record, QString startingVarrow,
               CurrentCheck isCurrent);

  const QString& identity() const { return identity_; }
  const std::optional<CloudRecord>& saved() const { return saved_; }
  const QJsonObject& fields() const { return fields_; }
  const std::optional<QImage>& preview() const { return preview_; }
  bool busy() const { return busy_; }
  bool loading() const { return loading_; }
  const QString& error() const { return error_; }
  const std::optional<QByteArray>& logo() const { return logo_; }
  const QString& startingVarrow() const { return startingVarrow_; }
  // False for an existing entity until a load has filled the form: a save
  // then would blank every text the service keeps.
  bool filled() const { return filled_; }
  bool canSave() const { return !busy_ && !loading_ && filled_; }

  // The form's binding of one key: the text, or "" for anything else.
  QString text(const QString& key) const;
  void setText(const QString& key, const QString& value);
  // Replaces the saved record and the form (the Dossier's goal save).
  void replaceSaved(const CloudRecord& record);
  void setError(const QString& text);

  QCoro::Task<> load();
  // Throws SylvarinError(logoRefusal) and changes nothing for bytes over
  // 2 MiB, empty bytes, or anything but a PNG, JPEG or WebP picture.
  void chooseLogo(const QByteArray& bytes);
  QCoro::Task<bool> save();
  QCoro::Task<bool> remove();

  // The pieces of a save, exposed for tests.
  QJsonObject saveBody() const;
  static QJsonObject blankEntity(const QString& identity, const QString& varrow);
  // The picture when `bytes` are a PNG, JPEG or WebP (by content) that
  // decodes; none otherwise.
  static std::optional<QImage> decodeLogo(const QByteArray& bytes);
  // "SylvarinLogo" followed by a fresh upper-case UUID: 48 characters.
  static QString logoBoundary();

 signals:
  void savedChanged();
  void fieldsChanged();
  void previewChanged();
  void busyChanged();
  void loadingChanged();
  void errorChanged();

 private:
  void setSaved(std::optional<CloudRecord> record);
  void setFields(QJsonObject fields);
  void setPreview(std::optional<QImage> image);
  void setBusy(bool busy);
  void setLoading(bool loading);
  QString entityPath() const;

  std::shared_ptr<Cloud> cloud_;
  CurrentCheck isCurrent_;
  QString identity_;
  std::optional<CloudRecord> saved_;
  QJsonObject fields_;
  std::optional<QImage> preview_;
  bool busy_ = false;
  bool loading_ = true;
  QString error_;
  std::optional<QByteArray> logo_;
  QString startingVarrow_;
  bool filled_ = false;
};

}  // namespace sylvarin
